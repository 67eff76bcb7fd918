#pragma once
// Board facilities as the platform libraries and upgrader reach them.
//
// In the sandbox build every fixed device path is mapped under $DEVICE_ROOT,
// shell commands are recorded in $DEVICE_ROOT/run/commands.log instead of being
// run, and ioctl-driven character devices can be replaced by fakes. With
// DEVICE_ROOT unset, empty, missing or resolving to "/" every fixed path and
// command is refused, so a stray run touches nothing of the machine it runs
// on. A device build (BOARD_DEVICE_BUILD) maps nothing and runs commands for
// real.
//
// Internal to the platform libraries and upgrader; never part of an exported
// interface.

#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

// Maps the absolute device path into out. Returns 0, or -1 with errno:
// EINVAL for a path that is not absolute or null, or (in the sandbox) one with
// a ".." component, reported to the refusal hook; ENOENT when the sandbox root is unset, empty,
// missing or the machine's own "/"; ENAMETOOLONG when the result does not fit.
int board_path(const char* device_path, char* out, size_t size);

// Who hears of a device path refused for being relative or climbing with
// "..": the log library installs itself here at start, so that this layer
// depends on nothing above it. Null (the default) reports nowhere.
typedef void (*board_refusal_hook)(const char* caller, const char* device_path);
void board_set_refusal_hook(board_refusal_hook hook);

// The mapping itself: under root, or unchanged when root is null (the device
// build, which takes paths as they are); an empty root refuses every path.
int board_map_path(const char* root, const char* device_path, char* out, size_t size);

// The mapped path in a buffer of its own, for the common open-this-node case.
class BoardPath {
public:
    explicit BoardPath(const char* device_path);
    explicit operator bool() const { return ok_; }
    // The mapped path; an empty text when refused.
    const char* c_str() const { return buf_; }
    // errno of a refused mapping, 0 otherwise.
    int error() const { return error_; }

private:
    char buf_[4096];
    bool ok_ = false;
    int error_ = 0;
};

// Opens a board-driver node ("/proc/misc0/...", "/sys/...") at its mapped
// path with open(2)'s flags and mode: the descriptor, or -1 with errno. In
// the sandbox a plain file stands in for a node, so the open never blocks
// and anything else there (a FIFO, a device, a directory) is refused with
// EINVAL; the device build opens the real node as it is.
int board_open_node(const char* device_path, int flags, mode_t mode);

// system(3) through the seam: the wait status, or -1 when the command can't be
// run (in the sandbox also when DEVICE_ROOT is unset).
int board_system(const char* command);

// popen(3) through the seam, mode "r" or "w". A command that is only recorded
// gives a stream that reads as empty. Close with board_pclose only.
FILE* board_popen(const char* command, const char* mode);
int board_pclose(FILE* stream);

// Starts argv[0] with the words of argv, without a shell, and waits for it:
// the wait status, or -1 when it can't be started.
int board_spawn(const char* const argv[]);

// Like board_spawn, but leaves the program running: its process id, 0 for a
// command that is only recorded, or -1 when it can't be started.
pid_t board_start(const char* const argv[]);

// Like board_spawn, but the program's standard output can be read from the
// returned stream. Close it with board_pclose.
FILE* board_spawn_read(const char* const argv[]);

// Device calls for the ioctl-driven character devices. open takes the device
// path; the others act on what open gave back. Defaults are libc on the
// mapped path; a registered fake device serves its path instead.
int board_dev_open(const char* device_path, int flags);
int board_dev_close(int fd);
ssize_t board_dev_read(int fd, void* buf, size_t count);
ssize_t board_dev_write(int fd, const void* buf, size_t count);
int board_dev_ioctl(int fd, unsigned long request, void* arg);
int board_dev_poll(struct pollfd* fds, nfds_t count, int timeout_ms);

// A fake device model. open must hand out a real descriptor so that poll
// works on it; the default gives one end of a socketpair and keeps the other
// (peer()) for the fake to serve. The other calls default to libc on the
// descriptor (close also drops the peer).
class BoardDevice {
public:
    virtual ~BoardDevice();
    virtual int open(int flags);
    virtual int close(int fd);
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual int ioctl(int fd, unsigned long request, void* arg);

protected:
    // The fake's end of the socketpair of the last open, -1 when none.
    int peer() const { return peer_; }

private:
    int peer_ = -1;
};

// The table of device calls: a registered device serves every open of its
// device path until it is removed. The caller keeps the device alive until then.
void board_register_device(const char* device_path, BoardDevice* device);
void board_unregister_device(const char* device_path);
