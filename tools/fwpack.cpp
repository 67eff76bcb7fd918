// fwpack: builds a firmware package from images, or dumps one.
//
//   fwpack -o OUT --version A.B.C.D [--entry ID:VERSION:FILE[:force]]... [options]
//   fwpack --dump PACKAGE

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/RomBuilder.h"
#include "upgrader/RegularFile.h"

namespace {

void Usage() {
    fprintf(
        stderr,
        "usage: fwpack -o OUT [--version A.B.C.D] [--entry ID:VERSION:FILE[:force]]...\n"
        "              [--header-length N] [--device-id N] [--key N] [--rom-type N]\n"
        "              [--process-type N] [--oem-id N]\n"
        "       overrides: [--magic N] [--set-header-length N] [--partition-num N] [--rom-size N]\n"
        "                  [--header-checksum N] [--rom-checksum N] [--entry-offset I:N] [--entry-size I:N]\n"
        "       fwpack --dump PACKAGE\n");
}

// Base 0 lets strtoll take decimal, hex and octal: "0x10" gives 16, "010" gives 8. The whole text
// must be used up, so "12x" is refused. out is written only on success, and lo and hi are both
// allowed values.
bool ParseNumber(const char* text, long long lo, long long hi, long long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno alone, returning a clamped value, and doesn't clear
    // an older error itself.
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Goes through a 64-bit signed value so that "-1" and "4294967296" are refused; an unsigned 32-bit
// parse could wrap them into range.
bool ParseU32(const char* text, uint32_t& out) {
    long long v;
    if (!ParseNumber(text, 0, UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The most a file may hold: what the upgrader itself reads as a package.
constexpr uint64_t kFileMax = INT32_MAX;

// A regular file whole, with the reason in error when it can't be had. A FIFO
// or device in its place is refused rather than waited on, and the size is
// checked before anything is allocated for it.
bool ReadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
    struct stat st;
    bool notRegular = false;
    int fd = OpenRegularFile(path.c_str(), st, notRegular);
    // Copied at once, since building the strings below may allocate and change errno.
    const int err = errno;
    const std::string tooLarge =
        path + " holds more than the " + std::to_string(kFileMax) + " bytes a package may";
    if (fd < 0) {
        if (notRegular)
            error = "cannot read " + path + ": not a regular file";
        else  // where off_t has 32 bits, such a file can't even be opened
            error = err == EOVERFLOW ? tooLarge : "cannot read " + path + ": " + strerror(err);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size comes from the opened descriptor, and this bound also keeps the conversion to
    // size_t below from losing bits where size_t has 32 bits.
    if (size > kFileMax) {
        close(fd);
        error = tooLarge;
        return false;
    }
    // An allocation this large may fail; it is caught here so the descriptor is closed and the
    // user gets a message instead of a terminated program.
    try {
        data.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        close(fd);
        error = "no memory for the " + std::to_string(size) + " bytes of " + path;
        return false;
    }
    size_t done = 0;
    // read may return fewer bytes than asked for, so it is repeated from where it stopped. A
    // signal that interrupts it before any byte arrives just means another try.
    while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;  // shrank meanwhile
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Keeps only the bytes read. A file that grew after it was opened is cut at the size seen
    // then, since the loop never reads past it.
    data.resize(done);
    return true;
}

// ID:VERSION:FILE[:force]
bool ParseEntry(const std::string& entryText, rombuilder::EntrySpec& e, std::string& error) {
    size_t c1 = entryText.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : entryText.find(':', c1 + 1);
    if (c2 == std::string::npos) {
        error = "entry '" + entryText + "' is not ID:VERSION:FILE[:force]";
        return false;
    }
    std::string file = entryText.substr(c2 + 1);
    // The suffix counts only when something stands before it: "a.img:force" gives "a.img" with
    // force set, while ":force" alone stays a file name. A file whose own name ends in ":force"
    // needs the suffix twice to be forced, and can't be named without force.
    if (file.size() > 6 && file.compare(file.size() - 6, 6, ":force") == 0) {
        e.force = 1;
        file.resize(file.size() - 6);
    }
    if (!ParseU32(entryText.substr(0, c1).c_str(), e.id)) {
        error = "entry '" + entryText + "': bad id";
        return false;
    }
    // The command line has no separate field for the type, so it takes the id's value.
    e.type = e.id;
    if (!rombuilder::ParseVersion(entryText.substr(c1 + 1, c2 - c1 - 1), e.version)) {
        error = "entry '" + entryText + "': bad version";
        return false;
    }
    // The image is loaded while the options are still being parsed, so an unreadable file ends the
    // run before anything is built or written.
    std::string why;
    if (file.empty() || !ReadFile(file, e.data, why)) {
        error = "entry '" + entryText + "': " + (file.empty() ? "no file" : why);
        return false;
    }
    return true;
}

// Parses I:N into an override for entry I: "2:0x98" maps index 2 to 152. The index may run from 0
// to 1048576 and isn't compared with the number of entries here. Giving an index again replaces
// its value. text must not be null, which required_argument ensures.
bool ParseIndexed(const char* text, std::map<size_t, uint32_t>& into) {
    const char* colon = strchr(text, ':');
    if (!colon) return false;
    long long index;
    uint32_t value;
    if (!ParseNumber(std::string(text, colon).c_str(), 0, 1 << 20, index) || !ParseU32(colon + 1, value))
        return false;
    into[static_cast<size_t>(index)] = value;
    return true;
}

// Returns the exit status, so that main can print and leave in one statement. Status 1 stands for
// bad values and failed work, 2 for a command line of the wrong shape.
int Fail(const std::string& message) {
    fprintf(stderr, "fwpack: %s\n", message.c_str());
    return 1;
}

}  // namespace

// All options are gathered first, then one of two jobs runs: dumping when --dump was given,
// building otherwise. The order of the options therefore doesn't matter, except that a repeated
// one overrides the earlier value and entries are kept in the order given.
int main(int argc, char** argv) {
    // Numbered from 256, above every character code, so that a long option without a short form
    // can't be taken for 'o', 'h' or the '?' getopt_long returns on an error.
    enum {
        kHeaderLength = 256,
        kDeviceId,
        kVersion,
        kKey,
        kRomType,
        kProcessType,
        kOemId,
        kEntry,
        kMagic,
        kSetHeaderLength,
        kPartitionNum,
        kRomSize,
        kHeaderChecksum,
        kRomChecksum,
        kEntryOffset,
        kEntrySize,
        kDump,
    };
    // The all-zero last row ends the table; getopt_long would read past the array without it.
    static const option kLong[] = {
        {"output", required_argument, nullptr, 'o'},
        {"header-length", required_argument, nullptr, kHeaderLength},
        {"device-id", required_argument, nullptr, kDeviceId},
        {"version", required_argument, nullptr, kVersion},
        {"key", required_argument, nullptr, kKey},
        {"rom-type", required_argument, nullptr, kRomType},
        {"process-type", required_argument, nullptr, kProcessType},
        {"oem-id", required_argument, nullptr, kOemId},
        {"entry", required_argument, nullptr, kEntry},
        {"magic", required_argument, nullptr, kMagic},
        {"set-header-length", required_argument, nullptr, kSetHeaderLength},
        {"partition-num", required_argument, nullptr, kPartitionNum},
        {"rom-size", required_argument, nullptr, kRomSize},
        {"header-checksum", required_argument, nullptr, kHeaderChecksum},
        {"rom-checksum", required_argument, nullptr, kRomChecksum},
        {"entry-offset", required_argument, nullptr, kEntryOffset},
        {"entry-size", required_argument, nullptr, kEntrySize},
        {"dump", required_argument, nullptr, kDump},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    rombuilder::Options o;
    std::string output, dump, error;
    for (int c; (c = getopt_long(argc, argv, "o:h", kLong, nullptr)) != -1;) {
        long long n = 0;
        uint32_t u = 0;
        bool ok = true;
        switch (c) {
            case 'o':
                output = optarg;
                break;
            case kDump:
                dump = optarg;
                break;
            case kHeaderLength:
                ok = ParseU32(optarg, o.headerLength);
                break;
            case kDeviceId:
                // n stays 0 when the parse fails and is stored all the same; the check of ok after
                // the switch ends the run before the value is used. The cases below that go
                // through u rely on the same check.
                ok = ParseNumber(optarg, INT32_MIN, INT32_MAX, n);
                o.deviceId = static_cast<int32_t>(n);
                break;
            case kVersion:
                ok = rombuilder::ParseVersion(optarg, o.version);
                break;
            case kKey:
                // The range leaves out -1, so the default that lets the builder pick a key is had
                // only by omitting the option.
                ok = ParseNumber(optarg, 0, 255, n);
                o.key = static_cast<int>(n);
                break;
            case kRomType:
                ok = ParseU32(optarg, o.romType);
                break;
            case kProcessType:
                ok = ParseU32(optarg, o.processType);
                break;
            case kOemId:
                ok = ParseU32(optarg, o.oemId);
                break;
            case kEntry: {
                rombuilder::EntrySpec e;
                if (!ParseEntry(optarg, e, error)) return Fail(error);
                o.entries.push_back(std::move(e));
                break;
            }
            // From here on the options set overrides. Assigning to the optional marks it as given
            // even for the value 0, so "--magic 0" differs from leaving the option out.
            case kMagic:
                ok = ParseU32(optarg, u);
                o.magic = u;
                break;
            case kSetHeaderLength:
                ok = ParseU32(optarg, u);
                o.headerLengthField = u;
                break;
            case kPartitionNum:
                ok = ParseU32(optarg, u);
                o.partitionNum = u;
                break;
            case kRomSize:
                ok = ParseU32(optarg, u);
                o.romSize = u;
                break;
            case kHeaderChecksum:
                ok = ParseU32(optarg, u);
                o.headerChecksum = u;
                break;
            case kRomChecksum:
                ok = ParseU32(optarg, u);
                o.romChecksum = u;
                break;
            case kEntryOffset:
                ok = ParseIndexed(optarg, o.entryOffset);
                break;
            case kEntrySize:
                ok = ParseIndexed(optarg, o.entrySize);
                break;
            case 'h':
                Usage();
                return 0;
            default:
                Usage();
                return 2;
        }
        // The one place where a refused value is reported, for each case that cleared ok. The test
        // of optarg keeps a null pointer out of the string.
        if (!ok) return Fail(std::string("bad value '") + (optarg ? optarg : "") + "'");
    }
    // Words that belong to no option are refused, so a forgotten "--entry" doesn't pass silently.
    if (optind != argc) {
        Usage();
        return 2;
    }
    // Dumping comes before the test for an output, so --dump needs no -o, and one given beside it
    // is ignored.
    if (!dump.empty()) {
        std::vector<uint8_t> pkg;
        if (!ReadFile(dump, pkg, error)) return Fail(error);
        // Everything that can be shown is, then the fault ends the run.
        bool whole = rombuilder::Dump(pkg, std::cout, error);
        // Pushes the dump out before Fail writes to stderr, so the message follows what was shown
        // when both go to one terminal.
        std::cout.flush();
        if (!whole) return Fail(dump + ": " + error);
        return 0;
    }
    if (output.empty()) {
        Usage();
        return 2;
    }
    std::vector<uint8_t> pkg;
    if (!rombuilder::Build(o, pkg, error)) return Fail(error);

    // Written beside the target and renamed, so a failure leaves nothing.
    std::string tmp = output + ".tmp";
    // The same directory means the same file system, which rename needs; an existing OUT keeps its
    // old content until the rename replaces it in one step.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pkg.data()), static_cast<std::streamsize>(pkg.size()));
    out.close();
    // The state after close covers the open, the write and the last flush together, and the rename
    // is tried only when all of them held.
    if (!out || rename(tmp.c_str(), output.c_str()) != 0) {
        unlink(tmp.c_str());
        return Fail("cannot write " + output);
    }
    return 0;
}
