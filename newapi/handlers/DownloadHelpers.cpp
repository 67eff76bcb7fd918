/*
 * Names files for download, brings them into the download directory through the host's shell and
 * builds their URLs. publishExportFile first reduces a produced path to a name inside that
 * directory, then hands over to publishDownloadFile, which sanitises the name, checks the target
 * and moves the file. Nothing is kept between calls: each helper asks the context for its service
 * again, and a missing one ends in an empty text, false or -1, which the publishing functions
 * treat as failure.
 */
#include "newapi/handlers/DownloadHelpers.h"

#include <cstdio>
#include <vector>

#include "newapi/HostServices.h"

namespace {

const int32_t kDownloadDirSize = 512;
const int32_t kHostTextSize = 128;
const std::size_t kUrlSize = 512;

bool isSafeNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

int32_t runHostCommand(HostContext* context, const std::string& command) {
    ISystemService* system = context ? context->system() : nullptr;
    // The -1 differs from the 0 that publishDownloadFile takes as success, so a missing service
    // counts as a failed command.
    return system ? system->runCommand(command) : -1;
}

bool hostFileExists(HostContext* context, const std::string& path) {
    IFileService* files = context ? context->files() : nullptr;
    return files && files->exists(path);
}

// A single-quoted shell word cannot contain a quote, so each one closes the word, adds an escaped
// quote and opens the word again: it's becomes 'it'\''s'. An empty text still gives a word, ''.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

bool isDotName(const std::string& text) {
    return text == "." || text == "..";
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string baseName(const std::string& text) {
    // The query goes first because it may hold slashes itself: "/a/log.txt?p=/x" gives "log.txt",
    // while cutting at the last slash first would give "x". Without a "?" the whole text is kept,
    // and a path ending in "/" gives "".
    const std::string path = text.substr(0, text.find('?'));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on bytes, not characters, so a two-byte UTF-8 letter becomes two underscores. For example,
// "/tmp/my log.txt?x=1" is first cut to "my log.txt" and then becomes "my_log.txt".
std::string sanitizeFileName(const std::string& text) {
    std::string name = baseName(text);
    for (char& c : name)
        if (!isSafeNameByte(static_cast<unsigned char>(c))) c = '_';
    // Dots pass the byte filter, so these two names have to be caught here: joined to a directory
    // they would mean that directory or its parent.
    if (name.empty() || isDotName(name)) return std::string();
    return name;
}

std::string logFileName(const std::string& type, const std::string& requestedName,
                        const std::string& fallbackName) {
    if (type == "kmsg") return "kmsg.txt";
    if (type == "log_debug") return "log_debug.tar.gz";
    if (type == "binary") {
        // Falling back on the sanitised name, not the raw one, also gives a
        // requested name such as ".." a usable download name.
        const std::string name = sanitizeFileName(requestedName);
        return name.empty() ? sanitizeFileName(fallbackName) : name;
    }
    return "log.txt";
}

std::string exportFileName(const std::string& type, HostContext* context) {
    if (type == "template") return "autop_config_template.cfg";
    if (type == "config" || type == "data") {
        const std::string device = deviceName(context);
        // An unknown model name gives no file name at all rather than "config_.tgz"; with the
        // model "X 1" the result is "config_X_1.tgz".
        return device.empty() ? std::string() : type + "_" + device + ".tgz";
    }
    if (type == "systemlog") return "PhoneLog.tgz";
    if (type == "debuglog") return "PhoneLogDebug.tgz";
    if (type == "pcap") return "phone.pcap";
    if (type == "unencryptedConfig") return "PhoneConfig.tgz";
    return std::string();
}

std::string downloadDir(HostContext* context) {
    ISettingsService* settings = context ? context->settings() : nullptr;
    if (!settings) return std::string();
    std::string dir = readHostText(kDownloadDirSize, [&](char* buffer, int32_t size) {
        settings->getDownloadDir(buffer, size);
    });
    if (dir.empty()) dir = context->settings()->defaultDownloadDir();
    return dir;
}

std::string deviceName(HostContext* context) {
    INetworkService* network = context ? context->network() : nullptr;
    if (!network) return std::string();
    // Sanitised because the model name becomes part of a download file name in exportFileName.
    return sanitizeFileName(
        readHostText(kHostTextSize, [&](char* buffer, int32_t size) { network->getModelName(buffer, size); }));
}

std::string deviceAddress(HostContext* context, const char* def) {
    ISettingsService* settings = context ? context->settings() : nullptr;
    if (!settings) return std::string();
    return readHostText(kHostTextSize, [&](char* buffer, int32_t size) { settings->getDeviceAddress(def, buffer, size); });
}

std::string downloadAddress(HostContext* context) {
    std::string address;
    if (INetworkService* network = context ? context->network() : nullptr)
        address =
            readHostText(kHostTextSize, [&](char* buffer, int32_t size) { network->getHostAddress(buffer, size); });
    // The fallback covers both a missing network service and one that reports an empty address.
    return address.empty() ? deviceAddress(context, "") : address;
}

std::string makeDownloadUrl(HostContext* context, const std::string& fileName) {
    const std::string address = downloadAddress(context);
    std::vector<char> url(kUrlSize, '\0');
    std::snprintf(url.data(), url.size(), "http://%s/download/%s", address.c_str(), fileName.c_str());
    return std::string(url.data());
}

bool publishDownloadFile(HostContext* context, const std::string& source, const std::string& downloadName,
                         std::string* target) {
    const std::string name = sanitizeFileName(downloadName);
    // Both are checked before any command is run, so an unusable name never reaches the shell.
    if (source.empty() || name.empty()) return false;
    const std::string dir = downloadDir(context);
    if (dir.empty()) return false;
    const std::string path = joinPath(dir, name);
    if (target) *target = path;

    // A file already in place must not go through the steps below: the rm would delete the target,
    // which here is the source itself.
    if (source == path) return hostFileExists(context, path);

    // Only a regular file (or nothing) at the target is replaced: "mv" would
    // move the file into a directory there, and "rm -f" would drop a link or
    // a device node.
    const std::string quoted = shellQuote(path);
    // The link test stands apart because -e and -f follow links: a dangling link would look like a
    // free name, and a link to a file like a regular file. The parentheses keep -o from splitting
    // the condition, since -a binds tighter, and they and the "!" are escaped to reach test as
    // plain arguments.
    const std::string check =
        "test \\! -L " + quoted + " -a \\( \\! -e " + quoted + " -o -f " + quoted + " \\)";
    if (runHostCommand(context, check) != 0) return false;
    // The status is not looked at; the mv status and the final existence check decide the result.
    runHostCommand(context, "rm -f " + quoted);
    if (runHostCommand(context, "mv " + shellQuote(source) + " " + quoted) != 0) return false;
    return hostFileExists(context, path);
}

bool publishExportFile(HostContext* context, const std::string& producedPath, const std::string& downloadName,
                       std::string* target) {
    const std::string dir = downloadDir(context);
    if (dir.empty()) return false;
    // Only the base of the produced path counts, so the move stays inside
    // the download directory whatever path the host reported.
    std::string base = sanitizeFileName(producedPath);
    if (base.empty()) base = sanitizeFileName(downloadName);
    if (base.empty()) return false;
    // With the directory "/d", a produced path "/tmp/out.tgz" and the name "phone.pcap", this
    // moves "/d/out.tgz" to "/d/phone.pcap". When both names agree, only the file's existence is
    // checked.
    return publishDownloadFile(context, joinPath(dir, base), downloadName, target);
}
