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
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "platform/board/board.h"
#include "platform/ipc/ipc_internal.h"
#include "platform/log/log.h"

namespace {

const int kRecordMax = IPC_HEADER_SIZE + IPC_DATA_MAX;

std::atomic<int> g_ownId{0};
std::atomic<int> g_exitFlag{0};
int g_listenFd = 0;
int g_wakePipe[2] = {-1, -1};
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

// Reads until count bytes came, the peer closed or the receive timed out: the
// bytes read, or -1 when an error came before any byte.
ssize_t readFull(int fd, void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, static_cast<char*>(buf) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void* ipc_recv_thread(void* arg) {
    int listenFd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    log_debug("This is thread, thread id is %u, gettid()=%d\n", static_cast<unsigned>(pthread_self()),
              static_cast<int>(syscall(SYS_gettid)));
    while (!g_exitFlag) {
        struct pollfd fds[2] = {{listenFd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;  // ipc_unregister
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            log_err("accept failed: %s", strerror(errno));
            continue;
        }
        ipc_internal::serveConnection(fd, g_callback, g_userValue);
        close(fd);
    }
    return nullptr;
}

void dropSocket(int fd, const char* mappedPath) {
    close(fd);
    unlink(mappedPath);
}

}  // namespace

namespace ipc_internal {

void serveConnection(int fd, IpcMsgCallback callback, int user_value) {
    // A silent client must not stall every later message.
    struct timeval timeout = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int32_t length = 0;
    ssize_t n = readFull(fd, &length, sizeof length);
    if (n < static_cast<ssize_t>(sizeof length)) {
        log_err("read len failed: read_len = %d", static_cast<int>(n));
        return;
    }
    // Shorter than the header would hand the callback bytes it never got.
    if (length < IPC_HEADER_SIZE || length > kRecordMax) {
        log_err("msg len failed: msg_len = %d", length);
        return;
    }
    auto* msg = static_cast<IpcMessage*>(malloc(static_cast<size_t>(length)));
    if (!msg) {
        log_err("malloc msg buffer failed.");
        return;
    }
    msg->length = length;
    size_t rest = static_cast<size_t>(length) - sizeof length;
    n = readFull(fd, reinterpret_cast<char*>(msg) + sizeof length, rest);
    if (n != static_cast<ssize_t>(rest)) {
        free(msg);
        log_err("msg_len != read_len: msg_len = %d, read_len = %d", static_cast<int>(rest),
                static_cast<int>(n));
        return;
    }
    if (callback) callback(msg, user_value);
    free(msg);
}

}  // namespace ipc_internal

extern "C" {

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
    if (data && data_len > 0) {
        memcpy(msg->data, data, static_cast<size_t>(data_len));
        msg->length = IPC_HEADER_SIZE + data_len;
    }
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
    if (ioctl(fd, FIONBIO, &on) < 0) {
        log_err("ioctl failed: %s", strerror(errno));
    } else if (socketAddress(dest_id, &addr, devicePath, sizeof devicePath) < 0 ||
               connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        log_debug("connect %d failed: %s", dest_id, strerror(errno));
    } else {
        // MSG_NOSIGNAL: a receiver that is gone must not kill the sender.
        ssize_t n = send(fd, msg, static_cast<size_t>(msg->length), MSG_NOSIGNAL);
        if (n != msg->length) {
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
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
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
    chmod(addr.sun_path, 0777);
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
        ssize_t n = write(g_wakePipe[1], &wake, 1);
        (void)n;
        pthread_join(g_thread, nullptr);
        g_threadRunning = false;
        close(g_wakePipe[0]);
        close(g_wakePipe[1]);
        g_wakePipe[0] = g_wakePipe[1] = -1;
    }
    log_debug("leave thread\n");
    g_callback = nullptr;
    g_userValue = 0;
    g_ownId = 0;
    if (g_listenFd > 0) close(g_listenFd);
    g_listenFd = 0;
    return 0;
}

int ipc_get_exit_flag(void) {
    return g_exitFlag;
}

void ipc_set_exit_flag(int value) {
    g_exitFlag = value;
}

void ipc_print_version(void) {
    log_info("Init %s, Version %s, Build at %s %s", "libipc", "1.0.0.19", __DATE__, __TIME__);
}

}  // extern "C"
