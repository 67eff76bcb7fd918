// Fuzzes the receive path of libipc: the bytes of one connection go through
// the record reader, and every record handed on must be exactly as long as
// its length word says and lie within what was sent.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ipc/ipc_internal.h"
#include "platform/log/log.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

const uint8_t* g_sent = nullptr;
size_t g_sentSize = 0;

void check(IpcMessage* msg, int user) {
    if (user != 7) __builtin_trap();
    size_t length = static_cast<size_t>(msg->length);
    if (length < IPC_HEADER_SIZE || length > IPC_HEADER_SIZE + IPC_DATA_MAX || length > g_sentSize)
        __builtin_trap();
    // Reads every byte of the record: an over-read shows under the sanitizers.
    if (memcmp(msg, g_sent, length) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_set_level(-1);
    if (size > 8192) return 0;  // stays within the socket buffer
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    if (size && write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    close(fds[1]);
    g_sent = data;
    g_sentSize = size;
    ipc_internal::serveConnection(fds[0], check, 7);
    close(fds[0]);
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
