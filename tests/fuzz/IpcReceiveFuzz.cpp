// Fuzzes the receive path of libipc as the receive thread drives it: one
// client sends the input's bytes in pieces, with pauses taken from the input
// on a fake clock, while a well-formed record is sent beside it on a
// connection of its own. Every record handed on must be exactly as long as
// its length word says and lie within what was sent; the trickling client is
// given up once its deadline has come, and the well-formed record is handed
// on as soon as it is sent, whatever the other client does.
//
// Input: pieces of (control byte, count byte, count bytes). The low six bits
// of the control byte are a pause of that many 25 ms steps before the piece;
// bit 6 sends the well-formed record (once) before the piece; bit 7 closes the
// trickling client after it. At the end of the input that client closes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ipc/ipc_internal.h"
#include "platform/log/log.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

using ipc_internal::PendingConnections;
using ipc_internal::RecordReader;

constexpr int kUser = 7;
constexpr int64_t kPauseStepUs = 25000;

struct Record {
    IpcMessage msg;
    size_t length;
};

// The well-formed record: a status message with two bytes of data.
Record WellFormed() {
    Record r;
    memset(&r.msg, 0, sizeof r.msg);
    r.length = IPC_HEADER_SIZE + 2;
    r.msg.length = static_cast<int32_t>(r.length);
    r.msg.msg_id = IPC_MSG_UPGRADE_STATUS;
    r.msg.sender_id = IPC_ID_UPGRADER;
    r.msg.param1 = 2;
    memcpy(r.msg.data, "ok", 2);
    return r;
}

// What the callback is allowed to see in the current step.
struct Expect {
    bool wellFormed = false;    // the well-formed record was just sent
    std::vector<uint8_t> sent;  // every byte the trickling client wrote
    int wellFormedSeen = 0;
    int trickledSeen = 0;
} g_expect;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void Check(IpcMessage* msg, int user) {
    Require(user == kUser);
    const size_t length = static_cast<size_t>(msg->length);
    Require(length >= IPC_HEADER_SIZE && length <= IPC_HEADER_SIZE + IPC_DATA_MAX);
    if (g_expect.wellFormed) {
        // In this step only the well-formed connection has unread bytes.
        const Record good = WellFormed();
        Require(length == good.length && memcmp(msg, &good.msg, length) == 0);
        ++g_expect.wellFormedSeen;
        return;
    }
    // Reads every byte of the record: an over-read shows under the sanitizers.
    Require(length <= g_expect.sent.size() && memcmp(msg, g_expect.sent.data(), length) == 0);
    ++g_expect.trickledSeen;
}

// One turn of the receive loop at the fake time now, without waiting.
void Step(PendingConnections& pending, int64_t now) {
    std::vector<struct pollfd> fds;
    pending.Watch(fds);
    // libFuzzer's -timeout alarm interrupts poll now and then; the receive
    // thread retries then, and so does this.
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) __builtin_trap();
    pending.ReadReady(fds.data());
    pending.ExpireDue(now);
}

void SendAll(int fd, const void* data, size_t size) {
    // The receiver may have given up already: the bytes are then refused.
    if (size) send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_set_level(-1);
    if (size > 8192) return 0;  // stays within the socket buffer
    int trickle[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, trickle) != 0) return 0;
    int good[2] = {-1, -1};
    g_expect = Expect();
    int64_t now = 0;
    const int64_t trickleDeadline = now + RecordReader::kDeadlineUs;
    {
        PendingConnections pending(Check, kUser);
        pending.Add(trickle[0], now);
        bool open = true;
        size_t at = 0;
        while (at < size) {
            const uint8_t control = data[at++];
            size_t count = at < size ? data[at++] : 0;
            if (count > size - at) count = size - at;
            now += (control & 0x3F) * kPauseStepUs;
            Step(pending, now);
            // Whatever the trickling client did, its deadline is kept.
            if (now >= trickleDeadline) Require(pending.size() == 0);
            if ((control & 0x40) && good[0] < 0) {
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good) != 0) break;
                pending.Add(good[0], now);
                const Record r = WellFormed();
                SendAll(good[1], &r.msg, r.length);
                g_expect.wellFormed = true;
                Step(pending, now);
                g_expect.wellFormed = false;
                // Handed on at once, long before its own deadline.
                Require(g_expect.wellFormedSeen == 1);
            }
            if (open) {
                SendAll(trickle[1], data + at, count);
                g_expect.sent.insert(g_expect.sent.end(), data + at, data + at + count);
                const int before = g_expect.trickledSeen;
                Step(pending, now);
                // A record is handed on only before its deadline.
                if (g_expect.trickledSeen != before) Require(now < trickleDeadline);
                if (control & 0x80) {
                    close(trickle[1]);
                    open = false;
                }
            }
            at += count;
        }
        if (open) close(trickle[1]);
        Step(pending, now);
        // A closed client is done with at once; nothing is left behind.
        Require(pending.size() == 0);
        Require(g_expect.trickledSeen <= 1 && g_expect.wellFormedSeen <= 1);
    }
    if (good[1] >= 0) close(good[1]);
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
