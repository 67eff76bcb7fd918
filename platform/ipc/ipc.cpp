/*
 * Carries small records between processes over unix stream sockets, one record per connection. A
 * sender builds the record, connects to the receiver's socket and hands it over in a single
 * non-blocking send. The receiving side runs one thread that polls a wake pipe, the listening
 * socket and the accepted connections, assembles each record piece by piece and passes it to the
 * registered callback. An id must be set before sending or registering, since both refuse an id of
 * 0 or less. Registration fills the shared globals before the thread starts, and unregistration
 * closes the pipe and listener only after joining it.
 */
#include "platform/ipc/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/board/board.h"
#include "platform/ipc/ipc_internal.h"
#include "platform/log/log.h"

namespace {

// 20 + 4096 = 4116 bytes, the largest length word a receiver accepts.
const int kRecordMax = IPC_HEADER_SIZE + IPC_DATA_MAX;

std::atomic<int> g_ownId{0};
std::atomic<int> g_exitFlag{0};
// 0 stands for no listener held.
int g_listenFd = 0;
int g_wakePipe[2] = {-1, -1};
// True from a successful pthread_create until the join; g_thread means nothing outside that span.
bool g_threadRunning = false;
pthread_t g_thread;
IpcMsgCallback g_callback = nullptr;
int g_userValue = 0;

// The socket address of an id, mapped; -1 with errno when it is refused or
// does not fit the address.
int socketAddress(int id, struct sockaddr_un* addr, char* devicePath, size_t size) {
    snprintf(devicePath, size, "%s%d", IPC_SOCKET_DIR, id);
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    return board_path(devicePath, addr->sun_path, sizeof addr->sun_path);
}

// Microseconds of the monotonic clock: a deadline never falls due early.
int64_t nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit time_t cannot overflow. 3 s and 1500 ns give
    // 3000001.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A poll timeout that does not wake before the deadline.
int waitMs(int64_t deadline) {
    // Rounds up: 1500 us left become 2 ms, not 1. A deadline already past gives 0, because a
    // negative timeout would make poll wait without limit.
    return static_cast<int>(std::max<int64_t>(0, (deadline - nowUs() + 999) / 1000));
}

// Serves every connection at once, each against its own deadline, so that a
// client trickling its bytes holds back nobody else.
void* ipc_recv_thread(void* arg) {
    int listenFd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    log_debug("This is thread, thread id is %u, gettid()=%d\n", static_cast<unsigned>(pthread_self()),
              static_cast<int>(syscall(SYS_gettid)));
    // Holds its own copy of the callback and value for the thread's life. Its destructor closes
    // unfinished connections however the loop ends.
    ipc_internal::PendingConnections pending(g_callback, g_userValue);
    std::vector<struct pollfd> fds;
    // The flag is looked at only between polls, so setting it does not interrupt a wait already
    // under way.
    while (!g_exitFlag) {
        // At the cap the backlog keeps the next callers until a slot frees.
        const bool accepting = !pending.Full();
        // poll skips a negative descriptor and clears its revents, so the listener keeps slot 1
        // even when paused and connections start at slot 2.
        fds.assign({{g_wakePipe[0], POLLIN, 0}, {accepting ? listenFd : -1, POLLIN, 0}});
        const int64_t next = pending.Watch(fds);
        if (poll(fds.data(), fds.size(), next < 0 ? -1 : waitMs(next)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;  // ipc_unregister
        // Must run before Add: the poll entries match the connections as Watch saw them, and a new
        // one has no entry yet.
        pending.ReadReady(fds.data() + 2);
        if (fds[1].revents & POLLIN) {
            // One accept a round is enough, as poll reports the listener again while callers are
            // queued. The connection itself stays blocking; Feed asks for non-blocking reads call
            // by call.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                log_err("accept failed: %s", strerror(errno));
            else
                pending.Add(fd, nowUs());
        }
        // Reads the clock afresh, since callbacks run above may have used up other connections'
        // time.
        pending.ExpireDue(nowUs());
    }
    return nullptr;
}

// Closing a bound unix socket leaves its file behind, so the path has to be removed separately.
void dropSocket(int fd, const char* mappedPath) {
    close(fd);
    unlink(mappedPath);
}

}  // namespace

namespace ipc_internal {

RecordReader::RecordReader(int fd, int64_t deadline) : fd_(fd), deadline_(deadline) {}

// Frees a half-built record only. The descriptor belongs to PendingConnections, which closes it.
RecordReader::~RecordReader() {
    free(msg_);
}

// The count a failed read reports: what came, or -1 when nothing did.
static int failedCount(size_t got) {
    return got ? static_cast<int>(got) : -1;
}

// Works in two phases, first the four-byte length and then the rest of the record, and asks recv
// for no more than the current phase lacks. It loops until the record ends or the socket has
// nothing more; the counters carry a partial read over to the next call.
bool RecordReader::Feed(IpcMsgCallback callback, int user_value) {
    for (;;) {
        char* into;
        size_t want;
        if (lengthGot_ < sizeof length_) {
            into = reinterpret_cast<char*>(&length_) + lengthGot_;
            want = sizeof length_ - lengthGot_;
        } else {
            into = reinterpret_cast<char*>(msg_) + sizeof length_ + bodyGot_;
            // For a length of 30 with 10 body bytes in, 16 are wanted at offset 14. This is never
            // 0 here, because a full body returns below; a zero-byte recv would look like a closed
            // peer.
            want = static_cast<size_t>(length_) - sizeof length_ - bodyGot_;
        }
        ssize_t n = recv(fd_, into, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            // The peer closed (the count so far) or the read failed.
            size_t got = lengthGot_ < sizeof length_ ? lengthGot_ : bodyGot_;
            Drop(n == 0 ? static_cast<int>(got) : failedCount(got));
            return true;
        }
        if (lengthGot_ < sizeof length_) {
            lengthGot_ += static_cast<size_t>(n);
            if (lengthGot_ < sizeof length_) continue;
            // Shorter than the header would hand the callback bytes it never got.
            if (length_ < IPC_HEADER_SIZE || length_ > kRecordMax) {
                log_err("msg len failed: msg_len = %d", length_);
                return true;
            }
            // The length is between 20 and 4116 here, which bounds the allocation. A callback must
            // not read past msg->length, as no spare room follows it.
            msg_ = static_cast<IpcMessage*>(malloc(static_cast<size_t>(length_)));
            if (!msg_) {
                log_err("malloc msg buffer failed.");
                return true;
            }
            // The length was read into a member, so the record needs its own copy for the
            // callback.
            msg_->length = length_;
            continue;
        }
        bodyGot_ += static_cast<size_t>(n);
        if (bodyGot_ < static_cast<size_t>(length_) - sizeof length_) continue;
        // Runs on the receive thread, so a slow callback delays every other connection.
        if (callback) callback(msg_, user_value);
        free(msg_);
        msg_ = nullptr;
        return true;
    }
}

void RecordReader::Expire() {
    Drop(failedCount(lengthGot_ < sizeof length_ ? lengthGot_ : bodyGot_));
}

void RecordReader::Drop(int count) {
    if (lengthGot_ < sizeof length_) {
        log_err("read len failed: read_len = %d", count);
    } else {
        // Both figures leave out the length word: a record of 30 cut off after 10 body bytes logs
        // 26 and 10.
        log_err("msg_len != read_len: msg_len = %d, read_len = %d",
                static_cast<int>(static_cast<size_t>(length_) - sizeof length_), count);
    }
}

PendingConnections::PendingConnections(IpcMsgCallback callback, int user_value)
    : callback_(callback), userValue_(user_value) {}

PendingConnections::~PendingConnections() {
    for (auto& r : readers_)
        if (r) close(r->fd());
}

// Add does not check the cap itself; the receive loop stops accepting while this is true.
bool PendingConnections::Full() const {
    return readers_.size() >= kMax;
}

int64_t PendingConnections::Watch(std::vector<struct pollfd>& fds) const {
    int64_t next = -1;
    for (const auto& r : readers_) {
        fds.push_back({r->fd(), POLLIN, 0});
        if (next < 0 || r->deadline() < next) next = r->deadline();
    }
    return next;
}

// A finished reader turns null in place and is removed only after the loop, so index i keeps
// matching ready[i]. Any event counts, hang-ups included, so that recv can notice a closed peer.
void PendingConnections::ReadReady(const struct pollfd* ready) {
    for (size_t i = 0; i < readers_.size(); ++i)
        if (ready[i].revents && readers_[i]->Feed(callback_, userValue_)) Finish(readers_[i]);
    Compact();
}

// The first read happens at once, so a record that is already here needs no further poll. A
// connection accepted at 5000000 expires at 6000000.
void PendingConnections::Add(int fd, int64_t now) {
    readers_.push_back(std::make_unique<RecordReader>(fd, now + RecordReader::kDeadlineUs));
    if (readers_.back()->Feed(callback_, userValue_)) Finish(readers_.back());
    Compact();
}

void PendingConnections::ExpireDue(int64_t now) {
    // Bytes that came while a callback ran still count before the deadline
    // is judged.
    for (auto& r : readers_) {
        if (now < r->deadline()) continue;
        // True means Feed already delivered or logged the record; only an unfinished one needs
        // Expire. The connection is closed either way.
        if (!r->Feed(callback_, userValue_)) r->Expire();
        Finish(r);
    }
    Compact();
}

// Leaves a null slot behind, so each caller must run Compact before the readers are walked again.
void PendingConnections::Finish(std::unique_ptr<RecordReader>& r) {
    close(r->fd());
    r.reset();
}

void PendingConnections::Compact() {
    readers_.erase(std::remove(readers_.begin(), readers_.end(), nullptr), readers_.end());
}

}  // namespace ipc_internal

extern "C" {

// Takes any value; sending and registering check it when they use it.
int ipc_set_id(int id) {
    g_ownId = id;
    return 0;
}

int ipc_send_msg(int dest_id, int msg_id, int param1, int param2, const void* data, int data_len) {
    auto* msg = static_cast<IpcMessage*>(calloc(1, sizeof(IpcMessage)));
    if (!msg) {
        log_err("memery alloc failed: %s\n", strerror(errno));
        return -1;
    }
    msg->msg_id = msg_id;
    msg->param1 = param1;
    msg->param2 = param2;
    msg->sender_id = g_ownId;
    if (data_len > IPC_DATA_MAX) {
        log_err("data len %d is larger than %d\n", data_len, IPC_DATA_MAX);
        free(msg);
        return 1;
    }
    msg->length = IPC_HEADER_SIZE;
    // Null data or a length of 0 or less sends the bare 20-byte header; 5 data bytes make 25.
    if (data && data_len > 0) {
        memcpy(msg->data, data, static_cast<size_t>(data_len));
        msg->length = IPC_HEADER_SIZE + data_len;
    }
    // Comes after the size check, so oversized data returns 1 even when no id is set.
    if (msg->sender_id <= 0) {
        free(msg);
        return -1;
    }
    int rc = -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_err("socket failed: %s", strerror(errno));
        free(msg);
        return -1;
    }
    int on = 1;
    struct sockaddr_un addr;
    char devicePath[64];
    // Non-blocking, so a receiver with a full backlog or buffer makes the call fail instead of
    // stalling the sender.
    if (ioctl(fd, FIONBIO, &on) < 0) {
        log_err("ioctl failed: %s", strerror(errno));
    } else if (socketAddress(dest_id, &addr, devicePath, sizeof devicePath) < 0 ||
               connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        log_debug("connect %d failed: %s", dest_id, strerror(errno));
    } else {
        // MSG_NOSIGNAL: a receiver that is gone must not kill the sender.
        ssize_t n = send(fd, msg, static_cast<size_t>(msg->length), MSG_NOSIGNAL);
        if (n != msg->length) {
            // A short send sets no errno, so one is supplied for the log line. The receiver drops
            // the partial record when the connection closes.
            if (n >= 0) errno = EAGAIN;
            log_err("write failed: %s\n", strerror(errno));
        } else {
            rc = 0;
        }
    }
    close(fd);
    free(msg);
    return rc;
}

// Single results are ignored, so ids without a listener do not stop the rest.
int ipc_broadcast_msg(int msg_id, int param1, int param2, const void* data, int data_len) {
    for (int id = 1; id <= IPC_ID_MAX; ++id) ipc_send_msg(id, msg_id, param1, param2, data, data_len);
    return 0;
}

int ipc_register(IpcMsgCallback callback, int user_value) {
    int ownId = g_ownId;
    // A second registration would orphan the running receive thread.
    if (ownId <= 0 || g_threadRunning) {
        log_err("registe ipc failed");
        return -1;
    }
    g_callback = callback;
    g_userValue = user_value;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_err("create socket failed: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    char devicePath[64];
    if (socketAddress(ownId, &addr, devicePath, sizeof devicePath) < 0) {
        log_err("bind failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // A socket file left by an earlier run would make bind fail with the address in use.
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        // The directory may not exist yet; it is created and bind gets one more try.
        board_system("mkdir -p " IPC_SOCKET_DIR);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
            log_err("bind failed: %s", strerror(errno));
            dropSocket(fd, addr.sun_path);
            return -1;
        }
    }
    if (listen(fd, 64) < 0) {
        log_err("listen failed: %s", strerror(errno));
        dropSocket(fd, addr.sun_path);
        return -1;
    }
    // Connecting needs write permission on the socket file, so processes of other users depend on
    // this mode.
    chmod(addr.sun_path, 0777);
    // Has to exist before the thread starts, which puts the read end in its first poll.
    if (pipe2(g_wakePipe, O_CLOEXEC) < 0) {
        log_err("pthread_create failed: %s", strerror(errno));
        dropSocket(fd, addr.sun_path);
        return -1;
    }
    g_listenFd = fd;
    int err = pthread_create(&g_thread, nullptr, ipc_recv_thread,
                             reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    if (err != 0) {
        // Without its thread the socket would only queue messages nobody reads.
        log_err("pthread_create failed: %s", strerror(err));
        dropSocket(fd, addr.sun_path);
        close(g_wakePipe[0]);
        close(g_wakePipe[1]);
        g_wakePipe[0] = g_wakePipe[1] = -1;
        g_listenFd = 0;
        return -1;
    }
    g_threadRunning = true;
    log_debug("create thread sucess\n");
    return 0;
}

int ipc_unregister(void) {
    if (g_threadRunning) {
        // Joining from the callback would wait for itself.
        if (pthread_equal(pthread_self(), g_thread)) return -1;
        char wake = 1;
        // The byte is never read: a readable pipe alone ends the loop, and the next registration
        // makes a new pipe.
        ssize_t n = write(g_wakePipe[1], &wake, 1);
        (void)n;
        // The pipe and listener are closed only after this, so the thread never polls a closed or
        // reused descriptor.
        pthread_join(g_thread, nullptr);
        g_threadRunning = false;
        close(g_wakePipe[0]);
        close(g_wakePipe[1]);
        g_wakePipe[0] = g_wakePipe[1] = -1;
    }
    log_debug("leave thread\n");
    g_callback = nullptr;
    g_userValue = 0;
    // The id is forgotten as well, so ipc_set_id is needed again before sending or registering.
    g_ownId = 0;
    if (g_listenFd > 0) close(g_listenFd);
    g_listenFd = 0;
    return 0;
}

int ipc_get_exit_flag(void) {
    return g_exitFlag;
}

// Registration does not clear the flag, so a thread started while it is non-zero leaves at once.
void ipc_set_exit_flag(int value) {
    g_exitFlag = value;
}

void ipc_print_version(void) {
    log_info("Init %s, Version %s, Build at %s %s", "libipc", "1.0.0.19", __DATE__, __TIME__);
}

}  // extern "C"
