/*
 * Tests the IPC library over real Unix sockets that live under a sandboxed root. On the wire a
 * record is five 32-bit words, the first holding the total length, followed by optional data. The
 * receiver tests register a callback that copies each record into an Inbox, where the test thread
 * waits for it. The sender tests run no receiver: they open plain listening sockets and compare
 * the bytes that arrive. The own id is process-wide state that unregistering clears, so tests set
 * it before they register or send.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/ipc.h"
#include "platform/ipc/ipc_internal.h"
#include "support/SandboxRoot.h"
#include "support/TempDir.h"

using testsupport::SandboxRoot;

namespace {

std::vector<int32_t> words(int32_t length, int32_t id, int32_t from, int32_t p1, int32_t p2) {
    return {length, id, from, p1, p2};
}

// The data is appended as it is, without checking it against the length word, so a case can claim
// a length that it does not send.
std::string bytesOf(const std::vector<int32_t>& w, const std::string& data = "") {
    std::string out(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(int32_t));
    return out + data;
}

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array into a zeroed struct keeps the path terminated; a
    // longer path is cut.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The backlog lets a sender connect, write and close before the test accepts, so one thread can
// send first and read afterwards.
int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A socket file left at the path would make bind fail with "address in use".
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything one connection to the listener carries, or "none" when nobody connected.
std::string receiveOne(int listenFd) {
    struct pollfd p = {listenFd, POLLIN, 0};
    // The zero timeout is enough because callers send before they ask: a connection that was made
    // is already queued.
    if (poll(&p, 1, 0) != 1) return "none";
    int fd = accept(listenFd, nullptr, nullptr);
    std::string out;
    char buf[8192];
    // Reads until end of file, so it returns only once the sender has closed its end.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A failed ASSERT leaves only this function; the calling test goes on.
void sendRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
}

// The records the callback got, as their bytes.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> records;

    // The callback gets just an int of user data, so the inbox is found through the static
    // pointer. It copies msg->length bytes from the start of the header, and the "user:" prefix
    // shows which registration delivered the record.
    static void callback(IpcMessage* msg, int user) {
        Inbox* self = instance;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(
            std::to_string(user) + ":" +
            std::string(reinterpret_cast<const char*>(msg), static_cast<size_t>(msg->length)));
        self->cv.notify_all();
    }

    // Takes the oldest record, at once if one is already queued. A missing record gives the text
    // "timeout", which makes the caller's comparison fail instead of hanging the test.
    std::string next(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, deadline, [&] { return !records.empty(); })) return "timeout";
        std::string r = records.front();
        records.pop_front();
        return r;
    }

    static Inbox* instance;
};

Inbox* Inbox::instance = nullptr;

class IpcReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        Inbox::instance = &inbox;
        ipc_set_id(IPC_ID_TEST);
    }
    // Runs before the members are destroyed, also after a failed ASSERT, so unregistering happens
    // while the inbox still exists.
    void TearDown() override { ipc_unregister(); }

    std::string socketPath(int id) { return sb.path("/var/ipc/" + std::to_string(id)); }

    SandboxRoot sb;
    Inbox inbox;
};

}  // namespace

TEST_F(IpcReceiver, RegisterCreatesTheDirectoryAndServes) {
    // With the directory gone, registration has to create it, which the recorded mkdir command
    // below confirms.
    std::filesystem::remove_all(sb.path("/var/ipc"));
    ASSERT_EQ(0, ipc_register(&Inbox::callback, 77));
    struct stat st;
    ASSERT_EQ(0, stat(socketPath(IPC_ID_TEST).c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 0777);
    EXPECT_EQ(std::vector<std::string>{"mkdir -p /var/ipc/"}, sb.commands());

    // Changing the own id after registering leaves the receiver on its socket; it only changes the
    // sender word of the next message.
    ipc_set_id(IPC_ID_UPGRADER);
    EXPECT_EQ(0, ipc_send_msg(IPC_ID_TEST, IPC_MSG_UPGRADE_STATUS, 2, 0, "ab", 2));
    // 22 is the 20 header bytes plus "ab"; then come message 4, sender 6 and the parameters 2 and
    // 0.
    EXPECT_EQ("77:" + bytesOf(words(22, 4, 6, 2, 0), "ab"), inbox.next());
    EXPECT_EQ(-1, ipc_register(&Inbox::callback, 78));  // already receiving

    EXPECT_EQ(0, ipc_unregister());
    // The socket file outlives the registration, so a later one at the same id must cope with
    // finding it.
    EXPECT_TRUE(std::filesystem::exists(socketPath(IPC_ID_TEST)));
    EXPECT_EQ(-1, ipc_send_msg(IPC_ID_TEST, 1, 0, 0, nullptr, 0));  // own id cleared
}

TEST_F(IpcReceiver, DropsBadRecordsAndKeepsServing) {
    ASSERT_EQ(0, ipc_register(&Inbox::callback, 5));
    const std::string good = bytesOf(words(24, 9, 1, 2, 3), "good");
    // 4116 is the largest accepted length: 20 header bytes plus 4096 of data. The table also tries
    // 4117 and, at the other end, 19 and 20.
    const std::string full = bytesOf(words(4116, 1, 2, 3, 4), std::string(4096, 'z'));
    struct Case {
        const char* name;
        // Splitting the good record at byte 10 cuts through its third word, so the receiver has to
        // put it together from two reads.
        std::vector<std::string> pieces;  // written one after the other
        bool closeEarly;
        std::string delivered;  // empty: dropped
    } cases[] = {
        {"length 7", {bytesOf({7, 1})}, true, ""},
        {"length 19", {bytesOf(words(19, 1, 2, 3, 4))}, true, ""},
        {"length 4117", {bytesOf(words(4117, 1, 2, 3, 4), std::string(4097, 'y'))}, true, ""},
        {"header only", {bytesOf(words(20, 1, 2, 3, 4))}, false, bytesOf(words(20, 1, 2, 3, 4))},
        {"largest", {full}, false, full},
        {"body in two writes", {good.substr(0, 10), good.substr(10)}, false, good},
        {"two length bytes", {std::string("\x20\x00", 2)}, true, ""},
        {"early close", {bytesOf(words(100, 1, 2, 3, 4))}, true, ""},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(socketPath(IPC_ID_TEST));
        ASSERT_GE(fd, 0);
        for (const std::string& piece : c.pieces) sendRaw(fd, piece);
        close(fd);
        if (!c.delivered.empty()) {
            // Closing first loses nothing: bytes already written stay readable for the receiver.
            EXPECT_EQ("5:" + c.delivered, inbox.next());
        }
        // A good record after each case shows the thread still serves.
        fd = connectTo(socketPath(IPC_ID_TEST));
        sendRaw(fd, good);
        close(fd);
        // The inbox hands out records in order of arrival, so a bad record delivered by mistake
        // would turn up here and fail the comparison.
        EXPECT_EQ("5:" + good, inbox.next());
    }
    // A client that never writes holds back nobody.
    int silent = connectTo(socketPath(IPC_ID_TEST));
    int fd = connectTo(socketPath(IPC_ID_TEST));
    sendRaw(fd, good);
    close(fd);
    EXPECT_EQ("5:" + good, inbox.next());
    close(silent);
    ipc_unregister();
    std::string out = testing::internal::GetCapturedStdout();
    // The length word is read on its own and the rest is counted without it: a claimed 100 leaves
    // 96 to read, and the 16 that came are the other four header words.
    for (const char* line :
         {"msg len failed: msg_len = 7 \n", "msg len failed: msg_len = 19 \n",
          "msg len failed: msg_len = 4117 \n", "read len failed: read_len = 2 \n",
          "msg_len != read_len: msg_len = 96, read_len = 16 \n"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in\n" << out;
    }
}

// A client that claims the largest record and then sends a byte every 0.8 s,
// and one that never writes: both are given up one deadline after they were
// accepted, and a well-formed message sent beside them is not held back.
TEST_F(IpcReceiver, TricklingClientsHoldBackNobody) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const int64_t kDeadlineMs = ipc_internal::RecordReader::kDeadlineUs / 1000;
    ASSERT_EQ(0, ipc_register(&Inbox::callback, 3));
    testing::internal::CaptureStdout();
    struct Dropped {
        // A client that is never dropped keeps -1 and so fails the lower bound at the end.
        milliseconds after{-1};  // from connect to the receiver closing; -1: never
    };
    auto trickle = [this](bool silent, Dropped& dropped, std::promise<void>& connected) {
        // Taken before connecting, so the measured time cannot come out shorter than the
        // receiver's own wait, which starts at accept.
        const Clock::time_point start = Clock::now();
        int fd = connectTo(socketPath(IPC_ID_TEST));
        if (fd >= 0 && !silent) sendRaw(fd, bytesOf({4116}) + "t");
        // Set on failure too, or the main thread would wait forever.
        connected.set_value();
        if (fd < 0) return;
        // Ten steps: long past the deadline, so a receiver that waits for
        // the whole record shows.
        for (int step = 0; step < 10; ++step) {
            struct pollfd p = {fd, POLLIN, 0};
            // The receiver never writes back, so a readable socket means that it closed. The same
            // poll is the 0.8 s pause between bytes, up to 8 s over ten steps.
            if (poll(&p, 1, 800) == 1) {
                dropped.after = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
                break;
            }
            // The receiver may close between the poll and this send; without the flag, SIGPIPE
            // would end the whole test process.
            if (!silent) send(fd, "t", 1, MSG_NOSIGNAL);
        }
        close(fd);
    };
    Dropped trickler, quiet;
    std::promise<void> aConnected, bConnected;
    std::thread a(trickle, false, std::ref(trickler), std::ref(aConnected));
    std::thread b(trickle, true, std::ref(quiet), std::ref(bConnected));
    // Both slow clients must be connected before the good message goes out, or it would not be
    // competing with them.
    aConnected.get_future().wait();
    bConnected.get_future().wait();
    const Clock::time_point sent = Clock::now();
    ipc_set_id(IPC_ID_UPGRADER);
    ASSERT_EQ(0, ipc_send_msg(IPC_ID_TEST, IPC_MSG_UPGRADE_STATUS, 1, 0, nullptr, 0));
    EXPECT_EQ("3:" + bytesOf(words(20, 4, 6, 1, 0)), inbox.next(milliseconds(3000)));
    EXPECT_LT(Clock::now() - sent, milliseconds(3000));
    // The threads write the drop times, which may be read only after the joins.
    a.join();
    b.join();
    ipc_unregister();
    std::string out = testing::internal::GetCapturedStdout();
    for (const Dropped* d : {&trickler, &quiet}) {
        EXPECT_GE(d->after.count(), kDeadlineMs);
        EXPECT_LT(d->after.count(), kDeadlineMs + 3000);
    }
    // 4112 is the claimed 4116 less the length word. The count read is left open since it depends
    // on timing.
    EXPECT_NE(std::string::npos, out.find("msg_len != read_len: msg_len = 4112, read_len = ")) << out;
    EXPECT_NE(std::string::npos, out.find("read len failed: read_len = -1 \n")) << out;
}

TEST_F(IpcReceiver, RegisterFailures) {
    testing::internal::CaptureStdout();
    ipc_set_id(0);
    EXPECT_EQ(-1, ipc_register(&Inbox::callback, 0));
    // A root so long that "/var/ipc/8" no longer fits a socket address.
    testsupport::TempDir longRoot;
    // On Linux a socket address holds 108 bytes. The slash, 100 letters and "/var/ipc/8" already
    // make 111.
    std::string root = longRoot.path() + "/" + std::string(100, 'r');
    // The directory exists, so the failure comes from the length of the address and not from a
    // missing path.
    std::filesystem::create_directories(root + "/var/ipc");
    setenv("DEVICE_ROOT", root.c_str(), 1);
    ipc_set_id(IPC_ID_TEST);
    EXPECT_EQ(-1, ipc_register(&Inbox::callback, 0));
    EXPECT_EQ(-1, ipc_send_msg(IPC_ID_TEST, 1, 0, 0, nullptr, 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("registe ipc failed \n"));
    EXPECT_NE(std::string::npos, out.find("bind failed: File name too long \n"));
    // Points the variable back at the fixture's sandbox, which is still in use until the test
    // object is destroyed.
    setenv("DEVICE_ROOT", sb.root().c_str(), 1);
}

TEST(IpcSender, WritesTheRecord) {
    SandboxRoot sb;
    int listener = listenAt(sb.path("/var/ipc/3"));
    ASSERT_GE(listener, 0);
    const std::string data4096(4096, 'd');
    // The return code is 0 for sent, 1 for data over 4096 bytes and -1 without an own id. The size
    // is checked first, so "too long before own id" gives 1. Null data or length 0 sends a bare
    // header of length 20, whatever length was passed with the null.
    struct Case {
        const char* name;
        int ownId;
        const void* data;
        int length;
        int rc;
        std::string record;  // "none": no connection
    } cases[] = {
        {"three bytes", 6, "abc", 3, 0, bytesOf(words(23, 4, 6, 1, 2), "abc")},
        {"largest", 6, data4096.data(), 4096, 0, bytesOf(words(4116, 4, 6, 1, 2), data4096)},
        {"too long", 6, data4096.data(), 4097, 1, "none"},
        {"too long before own id", 0, data4096.data(), 4097, 1, "none"},
        {"no own id", 0, "abc", 3, -1, "none"},
        {"null data with a length", 7, nullptr, 5, 0, bytesOf(words(20, 4, 7, 1, 2))},
        {"data with length 0", 7, "abc", 0, 0, bytesOf(words(20, 4, 7, 1, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ipc_set_id(c.ownId);
        EXPECT_EQ(c.rc, ipc_send_msg(3, 4, 1, 2, c.data, c.length));
        // Also empties the listener's queue, so the next case cannot pick up this one's
        // connection.
        EXPECT_EQ(c.record, receiveOne(listener));
    }
    ipc_set_id(6);
    EXPECT_EQ(-1, ipc_send_msg(4, 4, 1, 2, nullptr, 0));  // nobody listens
    close(listener);
    // The id would otherwise carry over into later tests of this process.
    ipc_set_id(0);
}

TEST(IpcSender, BroadcastReachesEveryIdWithAListener) {
    SandboxRoot sb;
    std::vector<int> ids = {1, 6, 13, 21, 22};
    std::vector<int> listeners;
    for (int id : ids) listeners.push_back(listenAt(sb.path("/var/ipc/" + std::to_string(id))));
    ipc_set_id(IPC_ID_UPGRADER);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, ipc_broadcast_msg(IPC_MSG_UPGRADE_STATUS, 1, 0, nullptr, 0));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());  // absent ids are a debug line only
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // Ids above IPC_ID_MAX must get nothing even though somebody listens there. Id 6 is the
        // sender's own and gets no exception.
        EXPECT_EQ(ids[i] <= IPC_ID_MAX ? bytesOf(words(20, 4, 6, 1, 0)) : "none", receiveOne(listeners[i]));
        close(listeners[i]);
    }
    ipc_set_id(0);
}

TEST_F(IpcReceiver, RegisterSendUnregisterUnderThreads) {
    for (int round = 0; round < 3; ++round) {
        // Needed in every round, because unregistering clears the own id.
        ipc_set_id(IPC_ID_TEST);
        ASSERT_EQ(0, ipc_register(&Inbox::callback, round));
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([t] { ipc_send_msg(IPC_ID_TEST, 1, t, 0, nullptr, 0); });
        for (auto& s : senders) s.join();
        // The four senders race, so only the number of records is checked and not their order. All
        // are taken before unregistering, so none can be lost to the shutdown.
        for (int t = 0; t < 4; ++t) EXPECT_NE("timeout", inbox.next());
        EXPECT_EQ(0, ipc_unregister());
    }
}
