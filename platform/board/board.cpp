/*
 * Carries out device paths, shell commands, program starts and driver calls either directly or, in
 * the sandbox build, inside the DEVICE_ROOT tree. There a command needs a usable root, is logged,
 * and then runs as a real child only if its program is an executable file under that root;
 * otherwise emulate applies its few known effects and success is reported. Streams opened here sit
 * in one mutex-guarded map, from which board_pclose learns which child to wait for or which buffer
 * to free. Device calls use a second guarded table, from path to fake and from open descriptor to
 * fake, and fall back to libc.
 */
#include "platform/board/board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Streams handed out by the seam, with what closing them needs. Leaked on
// purpose: a detached thread may still close a stream while the process exits.
struct OpenStream {
    pid_t pid = 0;  // 0: a recorded command, nothing to wait for
    // Filled by open_memstream for a recorded "w" command and null for other streams, where
    // freeing it does nothing.
    char* sink = nullptr;
    size_t sinkSize = 0;
};

// Guards streams(). It is held only for map access, not while a stream is closed or a child waited
// for, so a slow child can't block other threads.
std::mutex& streamMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<FILE*, OpenStream*>& streams() {
    static auto* s = new std::map<FILE*, OpenStream*>;
    return *s;
}

// Takes ownership of s.
FILE* trackStream(FILE* f, OpenStream* s) {
    // A failed fdopen or open_memstream arrives here as null, so callers pass their result
    // straight in and s is still released.
    if (!f) {
        free(s->sink);
        delete s;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(streamMutex());
    streams()[f] = s;
    return f;
}

// Gives the raw wait status, not the exit code: a child that exits with 3 yields 768 (3 * 256). An
// interrupted wait is repeated, since giving up would leave the child unreaped.
int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Starts path with args; childFd, when not -1, becomes the child's descriptor
// childTarget, and parentFd is closed in the child.
pid_t startChild(const char* path, const std::vector<std::string>& args, int childFd, int childTarget,
                 int parentFd) {
    // The pointers borrow the strings in args, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (childFd >= 0) {
        // The duplicate has no close-on-exec flag, so it survives into the program although both
        // pipe ends carry that flag. It has to be made before childFd is closed.
        posix_spawn_file_actions_adddup2(&actions, childFd, childTarget);
        posix_spawn_file_actions_addclose(&actions, childFd);
        posix_spawn_file_actions_addclose(&actions, parentFd);
    }
    pid_t pid = 0;
    // There is no PATH search, so path must name the file itself. The child inherits the whole
    // environment, DEVICE_ROOT included.
    int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, while callers here expect
        // errno.
        errno = rc;
        return -1;
    }
    return pid;
}

int runAndWait(const char* path, const std::vector<std::string>& args) {
    pid_t pid = startChild(path, args, -1, -1, -1);
    if (pid < 0) return -1;
    return waitChild(pid);
}

// Runs path with args, its standard output (mode "r") or input ("w") on the
// returned stream.
FILE* runPiped(const char* path, const std::vector<std::string>& args, const char* mode) {
    bool reading = mode && mode[0] == 'r';
    if (!mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of children started meanwhile by other threads; a stray
    // copy of the write end would hold back end-of-file.
    if (pipe2(fds, O_CLOEXEC) < 0) return nullptr;
    int parentFd = reading ? fds[0] : fds[1];
    int childFd = reading ? fds[1] : fds[0];
    pid_t pid = startChild(path, args, childFd, reading ? STDOUT_FILENO : STDIN_FILENO, parentFd);
    // The parent must drop its copy of the child's end: when reading, it would otherwise hold a
    // write end itself and never see end-of-file.
    close(childFd);
    if (pid < 0) {
        close(parentFd);
        return nullptr;
    }
    FILE* f = fdopen(parentFd, reading ? "r" : "w");
    if (!f) {
        // Closing comes before waiting, because a child blocked on this pipe could otherwise never
        // finish.
        close(parentFd);
        waitChild(pid);
        return nullptr;
    }
    auto* s = new OpenStream;
    s->pid = pid;
    return trackStream(f, s);
}

#ifndef BOARD_DEVICE_BUILD

// DEVICE_ROOT, or null with ENOENT when it is unset, empty, missing or the
// machine's own "/": that root would hand out the real devices, /cache and /data.
const char* sandboxRoot() {
    const char* root = getenv("DEVICE_ROOT");
    char resolved[PATH_MAX];
    // The resolved form serves only for the comparison, which also catches spellings such as
    // "/tmp/.."; the caller gets the text from the environment, valid until that variable changes.
    if (!root || !*root || !realpath(root, resolved) || strcmp(resolved, "/") == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return root;
}

// Splits on blanks only; quotes and shell operators stay ordinary characters. "mkdir -p /data/a"
// gives three words, and an empty or blank line gives none.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The program word of a shell line: up to the first blank or shell operator.
std::string shellProgram(const char* line) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // "/usr/bin/tool>out" yields "/usr/bin/tool". A line that starts with an operator yields an
    // empty word, which realProgram turns down.
    size_t n = strcspn(p, " \t\n;&|<>()");
    return std::string(p, n);
}

// The mapped file of a device-path program placed under the sandbox root, or
// an empty text when the command is only to be recorded.
std::string realProgram(const std::string& program) {
    // Bare names such as "mkdir" are not looked up on the machine, so they end up recorded and
    // emulated.
    if (program.empty() || program[0] != '/') return {};
    BoardPath mapped(program.c_str());
    if (!mapped) return {};
    struct stat st;
    if (stat(mapped.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(mapped.c_str(), X_OK) != 0)
        return {};
    return mapped.c_str();
}

// Logging is best effort: a failure is dropped and the command goes on. Only /run itself is
// created, so devicePath must lie directly in it.
void appendLine(const char* devicePath, const std::string& text) {
    BoardPath dir("/run");
    BoardPath file(devicePath);
    if (!dir || !file) return;
    mkdir(dir.c_str(), 0755);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: a handed-over process appends to the same log.
    std::string line = text + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// Leaves an existing, empty directory behind, creating it when missing.
void emptyDirectory(const char* devicePath) {
    BoardPath dir(devicePath);
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(dir.c_str(), ec);
    for (const auto& entry : std::filesystem::directory_iterator(dir.c_str(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

// The few effects of recorded commands that the flows rely on.
void emulate(const std::string& line) {
    std::vector<std::string> w = splitWords(line);
    if (w.size() >= 3 && w[0] == "mkdir" && w[1] == "-p") {
        for (size_t i = 2; i < w.size(); ++i) {
            // A word that is not an absolute path, or that contains a ".." component, is refused
            // by the mapping and skipped.
            BoardPath dir(w[i].c_str());
            std::error_code ec;
            if (dir) std::filesystem::create_directories(dir.c_str(), ec);
        }
    } else if (w.size() >= 2 && w[0] == "touch") {
        // Marker files that other programs look for.
        for (size_t i = 1; i < w.size(); ++i) {
            BoardPath file(w[i].c_str());
            // Without O_TRUNC an existing marker keeps its content.
            int fd = file ? open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
            if (fd >= 0) close(fd);
        }
    } else if (w.size() == 2 && w[0] == "mkfs.vfat" && w[1] == "/dev/block/cache") {
        // Formatting the cache partition is represented by clearing the directory that stands for
        // its mount point.
        emptyDirectory("/cache");
    } else if (!w.empty() && w[0] == "reboot" && (w.size() == 1 || (w.size() == 2 && w[1] == "-f"))) {
        // Both forms are logged here, but only the bare "reboot" ends the process; "reboot -f"
        // returns to the caller.
        appendLine("/run/reboot.log", line);
        if (w.size() == 1) {
            // The device goes down here; nothing after a reboot request runs.
            fflush(nullptr);
            // _exit skips exit handlers and does not flush stdio, hence the flush just before it.
            _exit(0);
        }
    }
}

// What a recorded command gives to read: nothing.
FILE* emptyStream() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return nullptr;
    // With the only write end closed, the first read reports end-of-file at once instead of
    // blocking.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    if (!f) close(fds[0]);
    return trackStream(f, new OpenStream);
}

// On false, errno is the ENOENT left by sandboxRoot, which the command functions pass on to their
// callers.
bool sandboxReady() {
    return sandboxRoot() != nullptr;
}

// shellArgs puts the program word unquoted into a function definition, so only characters without
// meaning to the shell may pass. An empty text passes too; callers test the mapped path first.
bool plainPath(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+") ==
           std::string::npos;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote can't appear inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A shell line whose program lies under the root: the program word resolves
// to the mapped file while it keeps its device path as argv[0].
std::vector<std::string> shellArgs(const char* line, const std::string& program, const std::string& mapped) {
    // A bash function named like the device path catches each use of that word as a command in the
    // line. The inner parentheses make a subshell, so exec replaces only that and the rest of the
    // line still runs.
    std::string script = "function " + program + " { (exec -a " + quoted(program) + " " + quoted(mapped) +
                         " \"$@\"); }\n" + line;
    return {"bash", "-c", script};
}

// The result is for the log and emulate only. A word containing a blank loses its boundary here,
// while a program that is really started gets the separate words.
std::string joinWords(const char* const argv[]) {
    std::string line;
    for (size_t i = 0; argv[i]; ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

#endif

}  // namespace

namespace {

// Atomic because one thread may install a hook while another is mapping a path.
std::atomic<board_refusal_hook> g_refusalHook{nullptr};

// A ".." would climb out of the sandbox root onto the machine's own files.
bool climbsUp(const char* path) {
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        // Whole components are compared, so "/data/../etc" is caught while "/data/..x" and "/a..b"
        // pass.
        size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        p += n;
    }
    return false;
}

}  // namespace

void board_set_refusal_hook(board_refusal_hook hook) {
    g_refusalHook.store(hook);
}

int board_map_path(const char* root, const char* device_path, char* out, size_t size) {
    if (!out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // Tested before the empty-root case, so a bad path is reported and gives EINVAL even when no
    // root is usable. Without a root, ".." is accepted and nothing is reported.
    if (root && (!device_path || device_path[0] != '/' || climbsUp(device_path))) {
        if (board_refusal_hook hook = g_refusalHook.load())
            hook("board_path", device_path ? device_path : "(null)");
        errno = EINVAL;
        return -1;
    }
    if (!device_path || device_path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (strlen(device_path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t rootLen = 0;
    if (root) {
        if (!*root) {
            errno = ENOENT;
            return -1;
        }
        // Trailing slashes go because the device path brings its own: "/tmp/root//" with "/data"
        // gives "/tmp/root/data".
        rootLen = strlen(root);
        while (rootLen > 1 && root[rootLen - 1] == '/') --rootLen;
    }
    size_t pathLen = strlen(device_path);
    // The extra byte is the terminator: a root of 9 characters and a path of 7 need 17 bytes. On
    // failure out is left untouched.
    if (rootLen + pathLen + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (rootLen) memcpy(out, root, rootLen);
    memcpy(out + rootLen, device_path, pathLen + 1);
    return 0;
}

int board_path(const char* device_path, char* out, size_t size) {
#ifdef BOARD_DEVICE_BUILD
    return board_map_path(nullptr, device_path, out, size);
#else
    // Read at every call, so that each test can bring a fresh root; an
    // unusable root refuses every path.
    const char* root = sandboxRoot();
    // Null must become an empty text here, since a null root means "no mapping" and would let the
    // machine's real path through.
    return board_map_path(root ? root : "", device_path, out, size);
#endif
}

BoardPath::BoardPath(const char* device_path) {
    buf_[0] = '\0';
    if (board_path(device_path, buf_, sizeof buf_) == 0) {
        ok_ = true;
    } else {
        // Kept in the object because later calls may overwrite errno before the caller looks.
        error_ = errno;
        buf_[0] = '\0';
    }
}

int board_open_node(const char* device_path, int flags, mode_t mode) {
    BoardPath mapped(device_path);
    if (!mapped) {
        errno = mapped.error();
        return -1;
    }
#ifdef BOARD_DEVICE_BUILD
    return ::open(mapped.c_str(), flags | O_CLOEXEC, mode);
#else
    // O_NONBLOCK makes opening a FIFO for reading return at once, so the type check below is
    // reached.
    int fd = ::open(mapped.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st;
    // Checks the opened descriptor rather than the path, so the answer concerns the very file
    // being returned.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
#endif
}

int board_system(const char* command) {
    if (!command) {
        errno = EINVAL;
        return -1;
    }
#ifdef BOARD_DEVICE_BUILD
    return system(command);
#else
    if (!sandboxReady()) return -1;
    appendLine("/run/commands.log", command);
    std::string program = shellProgram(command);
    std::string mapped = realProgram(program);
    // A program whose path holds other characters is only recorded, even when its file exists.
    if (!mapped.empty() && plainPath(program))
        return runAndWait("/bin/bash", shellArgs(command, program, mapped));
    emulate(command);
    return 0;
#endif
}

FILE* board_popen(const char* command, const char* mode) {
    if (!command || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
#ifdef BOARD_DEVICE_BUILD
    return popen(command, mode);
#else
    if (!sandboxReady()) return nullptr;
    appendLine("/run/commands.log", command);
    std::string program = shellProgram(command);
    std::string mapped = realProgram(program);
    if (!mapped.empty() && plainPath(program))
        return runPiped("/bin/bash", shellArgs(command, program, mapped), mode);
    // Effects happen when the stream is opened, before the caller has read or written anything.
    emulate(command);
    if (mode[0] == 'w') {
        // The memory stream writes its buffer pointer back into s, which must
        // therefore live until the stream is closed.
        auto* s = new OpenStream;
        // What the caller writes collects in memory and is discarded by board_pclose.
        return trackStream(open_memstream(&s->sink, &s->sinkSize), s);
    }
    return emptyStream();
#endif
}

int board_pclose(FILE* stream) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    OpenStream* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(streamMutex());
        auto it = streams().find(stream);
        if (it == streams().end()) {
#ifdef BOARD_DEVICE_BUILD
            // In the device build board_popen returns plain popen streams that were not tracked,
            // so an unknown stream belongs to pclose.
            return pclose(stream);
#else
            errno = ECHILD;
            return -1;
#endif
        }
        s = it->second;
        // The entry goes before fclose, since a new stream may get the same address as soon as
        // this one is closed.
        streams().erase(it);
    }
    // Closing comes first for two reasons: a child reading its input needs end-of-file before it
    // can exit, and a memory stream still uses s->sink until it is closed.
    fclose(stream);
    pid_t pid = s->pid;
    free(s->sink);
    delete s;
    return pid > 0 ? waitChild(pid) : 0;
}

int board_spawn(const char* const argv[]) {
    pid_t pid = board_start(argv);
    // A recorded command's 0 passes through as a successful status, and -1 as a failure to start.
    return pid > 0 ? waitChild(pid) : pid;
}

// The caller has to wait for a positive process id itself, as board_spawn does.
pid_t board_start(const char* const argv[]) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> args;
    for (size_t i = 0; argv[i]; ++i) args.push_back(argv[i]);
#ifdef BOARD_DEVICE_BUILD
    return startChild(argv[0], args, -1, -1, -1);
#else
    if (!sandboxReady()) return -1;
    std::string line = joinWords(argv);
    appendLine("/run/commands.log", line);
    std::string mapped = realProgram(argv[0]);
    // The mapped file is executed, but args[0] still holds the device path, so the program sees
    // the name it has on a device.
    if (!mapped.empty()) return startChild(mapped.c_str(), args, -1, -1, -1);
    emulate(line);
    return 0;
#endif
}

FILE* board_spawn_read(const char* const argv[]) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<std::string> args;
    for (size_t i = 0; argv[i]; ++i) args.push_back(argv[i]);
#ifdef BOARD_DEVICE_BUILD
    return runPiped(argv[0], args, "r");
#else
    if (!sandboxReady()) return nullptr;
    std::string line = joinWords(argv);
    appendLine("/run/commands.log", line);
    std::string mapped = realProgram(argv[0]);
    if (!mapped.empty()) return runPiped(mapped.c_str(), args, "r");
    emulate(line);
    return emptyStream();
#endif
}

// ---- device calls ----

namespace {

// Holds borrowed pointers only; devices are not deleted here. byPath is keyed by the unmapped
// device path.
struct DeviceTable {
    std::mutex mutex;
    std::map<std::string, BoardDevice*> byPath;
    std::map<int, BoardDevice*> byFd;
};

DeviceTable& devices() {
    static auto* t = new DeviceTable;
    return *t;
}

BoardDevice* deviceOf(int fd) {
    DeviceTable& t = devices();
    // The lock ends with the lookup, so a fake's method may itself make board_dev calls without
    // deadlock.
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byFd.find(fd);
    return it == t.byFd.end() ? nullptr : it->second;
}

}  // namespace

BoardDevice::~BoardDevice() {
    if (peer_ >= 0) ::close(peer_);
}

int BoardDevice::open(int) {
    int sv[2];
    // The new pair is made before the old peer is dropped, so a failure leaves the earlier
    // connection intact. On success the earlier descriptor loses its other end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -1;
    if (peer_ >= 0) ::close(peer_);
    peer_ = sv[1];
    return sv[0];
}

int BoardDevice::close(int fd) {
    if (peer_ >= 0) {
        ::close(peer_);
        peer_ = -1;
    }
    return ::close(fd);
}

ssize_t BoardDevice::read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}

ssize_t BoardDevice::write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}

int BoardDevice::ioctl(int, unsigned long, void*) {
    // ENOTTY is the usual errno for a request the descriptor does not support.
    errno = ENOTTY;
    return -1;
}

void board_register_device(const char* device_path, BoardDevice* device) {
    if (!device_path || !device) return;
    DeviceTable& t = devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Registering a path again replaces its device for later opens; descriptors already open keep
    // the one that opened them.
    t.byPath[device_path] = device;
}

void board_unregister_device(const char* device_path) {
    if (!device_path) return;
    DeviceTable& t = devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byPath.find(device_path);
    if (it == t.byPath.end()) return;
    BoardDevice* device = it->second;
    t.byPath.erase(it);
    // Descriptors the fake handed out stay open, but later calls on them go straight to libc.
    for (auto f = t.byFd.begin(); f != t.byFd.end();) {
        if (f->second == device)
            f = t.byFd.erase(f);
        else
            ++f;
    }
}

int board_dev_open(const char* device_path, int flags) {
    BoardDevice* device = nullptr;
    {
        DeviceTable& t = devices();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (device_path) {
            auto it = t.byPath.find(device_path);
            if (it != t.byPath.end()) device = it->second;
        }
    }
    if (device) {
        // Called without the table lock, so a fake's open may use the table itself.
        int fd = device->open(flags);
        if (fd >= 0) {
            DeviceTable& t = devices();
            std::lock_guard<std::mutex> lock(t.mutex);
            t.byFd[fd] = device;
        }
        return fd;
    }
    // A null path also lands here and is refused with EINVAL.
    BoardPath mapped(device_path);
    if (!mapped) {
        errno = mapped.error();
        return -1;
    }
    return ::open(mapped.c_str(), flags);
}

int board_dev_close(int fd) {
    BoardDevice* device = nullptr;
    {
        DeviceTable& t = devices();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.byFd.find(fd);
        if (it != t.byFd.end()) {
            device = it->second;
            // Removed before the close, because the number can be reused at once and a late erase
            // could drop another open's entry.
            t.byFd.erase(it);
        }
    }
    return device ? device->close(fd) : ::close(fd);
}

ssize_t board_dev_read(int fd, void* buf, size_t count) {
    BoardDevice* device = deviceOf(fd);
    return device ? device->read(fd, buf, count) : ::read(fd, buf, count);
}

ssize_t board_dev_write(int fd, const void* buf, size_t count) {
    BoardDevice* device = deviceOf(fd);
    return device ? device->write(fd, buf, count) : ::write(fd, buf, count);
}

int board_dev_ioctl(int fd, unsigned long request, void* arg) {
    BoardDevice* device = deviceOf(fd);
    return device ? device->ioctl(fd, request, arg) : ::ioctl(fd, request, arg);
}

int board_dev_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    // No table lookup is needed: fakes hand out real descriptors, so one call can mix them with
    // ordinary ones.
    return ::poll(fds, count, timeout_ms);
}
