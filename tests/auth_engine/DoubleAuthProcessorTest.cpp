/*
 * Exercises the step that asks for a second credential before a door opens. The fixture calls
 * process directly with hand-built contexts: a first factor stores a pending state and hands back
 * its id, and a second factor, a timeout or a cancel can end it. A fake clock makes expiry exact,
 * so no test sleeps. The engine tests then reach the same step through authenticate, the queue and
 * the two ending calls, the last one from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/processors/DoubleAuthProcessor.h"
#include "support/AuthEngineTestPeer.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::DoubleAuthProcessor;

namespace {

constexpr int64_t kWallMs = 1700000000000LL;

// The number of a pending id ("double-<n>"), or -1 for another form. Numbers
// run on across steps, so tests compare them, not their value.
int64_t pendingNumber(const std::string& id) {
    const std::string prefix = "double-";
    if (id.compare(0, prefix.size(), prefix) != 0 || id.size() == prefix.size()) return -1;
    const std::string digits = id.substr(prefix.size());
    // Checking the digits first keeps stoll from accepting a sign or a partial number: "double-7"
    // gives 7, "double-7x" gives -1.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(digits);
}

// Users are matched by their numbers, not by object or name: another user with id 1 and type 1
// counts as alice even when called alice-again.
std::shared_ptr<UserData> makeUser(int id, int userType, const std::string& name) {
    auto user = std::make_shared<UserData>();
    user->id = id;
    user->userType = userType;
    user->name = name;
    user->perId = "per-" + name;
    return user;
}

class DoubleAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake clock is set for the whole process, which is why TearDown puts the real one
        // back for the tests that follow.
        AuthClock::setFake(kWallMs, 1000000);
        configure(4);
    }
    void TearDown() override { AuthClock::useReal(); }

    // Replaces the host's whole configuration, so fields not set here fall back to their defaults.
    // It may be called again between requests: the step follows the new mode on its next process
    // call.
    void configure(int mode, bool enabled = true) {
        AuthConfig config;
        config.doubleAuthEnabled = enabled;
        config.doubleAuthMode = mode;
        config.doubleAuthTimeoutSec = 60;
        host.setConfig(config);
    }
    AuthContext factor(int type, std::shared_ptr<UserData> user, const std::string& pendingId = "",
                       int reader = 0) {
        // Builds the context as it looks once a user lookup has run, with one user object in both
        // the context and the response.
        AuthContext context;
        context.request.openDoorType = static_cast<OpenDoorType>(type);
        context.request.credential = "cred-" + std::to_string(type);
        context.request.readerType = static_cast<ReaderType>(reader);
        context.request.doubleAuthPendingId = pendingId;
        // A fresh response would say CONTINUE; starting from FAILED shows whether the step wrote
        // the result or left it alone.
        context.response.result = FAILED;
        context.user = user;
        context.response.user = user;
        return context;
    }

    FakeDataProvider host;
    DoubleAuthProcessor step;
    std::shared_ptr<UserData> alice = makeUser(1, 1, "alice");
    std::shared_ptr<UserData> bob = makeUser(2, 1, "bob");
};

// One row is a first factor by alice, a wait, and a second factor. The code column is not checked
// for rows that end in CONTINUE.
struct SequenceCase {
    const char* name;
    int mode;
    int firstType;
    int secondType;
    char secondUser;        // 'A' the first factor's user, 'B' another, '-' none
    const char* pendingId;  // "" none, "=" the id the first factor got, else this id
    int advanceSec;
    AuthResult result;
    AuthFailCode code;
    int pendingLeft;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class DoubleAuthSequenceTest : public DoubleAuthTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(DoubleAuthSequenceTest, SecondFactor) {
    const SequenceCase& c = GetParam();
    configure(c.mode);
    // The first factor comes from reader 1 with direction 2 and the second from reader 0, so the
    // values checked at the end reveal which request they came from.
    AuthContext first = factor(c.firstType, alice, "", 1);
    first.request.direction = 2;
    ASSERT_EQ(step.process(first, host), DOUBLE_AUTH_PENDING);
    const std::string id = first.response.pendingId;
    EXPECT_GT(pendingNumber(id), 0) << id;

    // The lifetime is 60 seconds with the end excluded: after 59 the second factor still
    // continues, after 60 the state has expired.
    AuthClock::advance(c.advanceSec * 1000LL);
    const std::string named = std::string(c.pendingId) == "=" ? id : c.pendingId;
    // A separate object with alice's numbers, so the pointer comparison below proves that the
    // stored user replaced this one.
    std::shared_ptr<UserData> user = c.secondUser == 'A'   ? makeUser(1, 1, "alice-again")
                                     : c.secondUser == 'B' ? bob
                                                           : nullptr;
    AuthContext second = factor(c.secondType, user, named, 0);
    EXPECT_EQ(step.process(second, host), c.result);
    // A wrong user uses up the state, whereas a wrong open type or an unknown id leaves it for
    // another try. After expiry nothing is left: without an id, type 5 then has no first factor to
    // follow and gives a sequence error, while a named id gives not found.
    EXPECT_EQ(step.pendingCount(), c.pendingLeft);
    if (c.result == CONTINUE) {
        EXPECT_EQ(second.user, alice);  // the first factor's user, not the lookalike
        EXPECT_EQ(second.response.user, alice);
        EXPECT_EQ(second.request.readerType, 1);
        EXPECT_EQ(second.request.direction, 2);
        EXPECT_EQ(second.response.pendingId, "");
        EXPECT_EQ(second.response.pendingReader, 1);
        EXPECT_EQ(second.response.pendingFirstType, c.firstType);
        return;
    }
    EXPECT_EQ(second.response.result, FAILED);
    EXPECT_EQ(second.response.failCode, c.code);
    EXPECT_EQ(second.response.pendingMode, c.mode);
    if (c.code == DOUBLE_AUTH_PENDING_NOT_FOUND) {
        EXPECT_EQ(second.response.pendingId, named);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, DoubleAuthSequenceTest, ::testing::Values(
    SequenceCase{"Mode1CardThenPin", 1, 9, 1, 'A', "", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"Mode1PinClass6", 1, 9, 6, 'A', "", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"Mode2Type19", 2, 9, 19, 'A', "", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"Mode3Type5ThenPin8", 3, 5, 8, 'A', "", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"Mode4PinThenType7", 4, 1, 7, 'A', "", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"Mode5Type4Then9", 5, 4, 9, 'A', "", 59, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"OtherUser", 4, 1, 5, 'B', "", 0, FAILED, DOUBLE_AUTH_USER_MISMATCH, 0},
    SequenceCase{"SecondWithoutUser", 4, 1, 5, '-', "", 0, FAILED, DOUBLE_AUTH_USER_MISMATCH, 0},
    SequenceCase{"ExplicitId", 4, 1, 5, 'A', "=", 0, CONTINUE, UNSPECIFIED, 0},
    SequenceCase{"ExplicitUnknownId", 4, 1, 5, 'A', "double-0", 0, FAILED, DOUBLE_AUTH_PENDING_NOT_FOUND, 1},
    SequenceCase{"ExplicitWrongTypeKeepsState", 4, 1, 6, 'A', "=", 0, FAILED, DOUBLE_AUTH_SEQUENCE_ERROR, 1},
    SequenceCase{"FitsNeitherFactor", 4, 1, 9, 'A', "", 0, FAILED, DOUBLE_AUTH_SEQUENCE_ERROR, 1},
    SequenceCase{"Expired", 4, 1, 5, 'A', "", 60, FAILED, DOUBLE_AUTH_SEQUENCE_ERROR, 0},
    SequenceCase{"ExpiredExplicit", 3, 4, 1, 'A', "=", 61, FAILED, DOUBLE_AUTH_PENDING_NOT_FOUND, 0}));
// clang-format on

TEST_F(DoubleAuthTest, FirstFactorPendsWithItsDetails) {
    AuthContext first = factor(1, alice, "", 2);
    EXPECT_EQ(step.process(first, host), DOUBLE_AUTH_PENDING);
    const AuthResponse& r = first.response;
    EXPECT_EQ(r.result, DOUBLE_AUTH_PENDING);
    EXPECT_TRUE(r.denied);
    EXPECT_GT(pendingNumber(r.pendingId), 0) << r.pendingId;
    EXPECT_EQ(r.pendingMode, 4);
    EXPECT_EQ(r.pendingFirstType, 1);
    // Mode 4 also accepts types 5 and 7 as the second factor, as the table shows; the response
    // names type 4 alone.
    EXPECT_EQ(r.pendingNextType, 4);
    EXPECT_EQ(r.pendingTimeoutSec, 60);
    EXPECT_EQ(r.pendingReader, 2);
    EXPECT_EQ(r.pendingCredential, "cred-1");
    EXPECT_EQ(r.pendingUserId, 1);
    EXPECT_EQ(r.pendingUserType, 1);
    EXPECT_EQ(r.pendingUserName, "alice");
    EXPECT_EQ(r.pendingUserPerId, "per-alice");
    EXPECT_EQ(r.user, alice);
    // Readers are combined when the second factor arrives, so the first one does not ask for the
    // priority.
    EXPECT_TRUE(host.callsOf("getReaderPriority").empty());

    // A new first factor drops the earlier state.
    AuthContext again = factor(1, bob);
    EXPECT_EQ(step.process(again, host), DOUBLE_AUTH_PENDING);
    EXPECT_EQ(pendingNumber(again.response.pendingId), pendingNumber(r.pendingId) + 1);
    EXPECT_EQ(step.pendingCount(), 1);
    // Type 5 from alice would be a valid second factor, so only the dropped state explains the
    // failure.
    AuthContext stale = factor(5, alice, r.pendingId);
    EXPECT_EQ(step.process(stale, host), FAILED);
    EXPECT_EQ(stale.response.failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
}

TEST_F(DoubleAuthTest, FirstFactorWithoutUserIsRefused) {
    // Without a user there is nobody to compare the second factor with, so no state is stored. The
    // response still describes the attempt.
    AuthContext first = factor(1, nullptr, "", 1);
    EXPECT_EQ(step.process(first, host), FAILED);
    EXPECT_EQ(first.response.failCode, DOUBLE_AUTH_USER_MISMATCH);
    EXPECT_EQ(first.response.pendingFirstType, 1);
    EXPECT_EQ(first.response.pendingNextType, 4);
    EXPECT_EQ(first.response.pendingReader, 1);
    EXPECT_EQ(step.pendingCount(), 0);
}

TEST_F(DoubleAuthTest, PassesWhatDoesNotTakePart) {
    struct Pass {
        int mode;
        bool enabled;
        int type;
        int origin;
    };
    for (const Pass& p : {Pass{4, false, 1, 0}, Pass{0, true, 1, 0}, Pass{4, true, PUBLIC_PIN, 0},
                          Pass{4, true, LATCH_PIN, 0}, Pass{4, true, 1, 4}, Pass{7, true, 1, 0},
                          Pass{4, true, 10, 0}, Pass{4, true, 20, 0}}) {
        configure(p.mode, p.enabled);
        AuthContext context = factor(p.type, alice);
        context.request.origin = p.origin;
        EXPECT_EQ(step.process(context, host), CONTINUE) << p.mode << " " << p.type;
        // Still the starting value, so the step let the request through without writing to the
        // response.
        EXPECT_EQ(context.response.result, FAILED);
        EXPECT_EQ(context.response.pendingId, "");
        EXPECT_EQ(step.pendingCount(), 0);
    }
}

TEST_F(DoubleAuthTest, ComposedReaderFollowsThePriority) {
    // With an empty list the larger reader number wins, whether or not the host answered: 0 and 2
    // give 2. With a list, the reader named first in it wins, so {0, 1} turns 1 and 0 into 0. When
    // neither reader is listed, as with 5 against 2 and 0, the result is 0. The last row follows
    // its list although the answer is false.
    struct Row {
        bool answered;
        std::vector<ReaderType> priority;
        int first;
        int second;
        int composed;
    };
    const ReaderType r0 = INTERNAL, r1 = static_cast<ReaderType>(1), r2 = static_cast<ReaderType>(2);
    for (const Row& row : {Row{false, {}, 0, 1, 1}, Row{false, {}, 0, 2, 2}, Row{false, {}, 1, 0, 1},
                           Row{true, {}, 2, 1, 2}, Row{true, {r0, r1}, 1, 0, 0}, Row{true, {r1}, 2, 1, 1},
                           Row{true, {static_cast<ReaderType>(5)}, 2, 0, 0}, Row{false, {r0}, 2, 0, 0}}) {
        host.setReaderPriority(row.answered, row.priority);
        EXPECT_EQ(DoubleAuthProcessor::composeReader(row.first, row.second, host), row.composed)
            << row.first << "," << row.second;
    }
    (void)r2;
}

TEST_F(DoubleAuthTest, TimeoutAndCancelEndTheState) {
    // Entries are split at the semicolons and their relays stand after the dash. "7-1,2" gives 1
    // and 2, "bad" has no dash and gives nothing, "8-SA2" adds SA while its 2 is already there,
    // and "9-" is empty. That leaves 1, 2, SA in order of first appearance.
    alice->scheduleRelay = "7-1,2;bad;8-SA2;9-";
    AuthContext first = factor(1, alice);
    ASSERT_EQ(step.process(first, host), DOUBLE_AUTH_PENDING);
    const std::string id = first.response.pendingId;
    // The clock has not moved: the caller decides that time is up, and the step does not hold the
    // call against the deadline.
    const AuthResponse timedOut = step.handleTimeout(id);
    EXPECT_EQ(timedOut.result, FAILED);
    EXPECT_EQ(timedOut.failCode, DOUBLE_AUTH_TIMEOUT);
    EXPECT_EQ(timedOut.failedRelays, (std::vector<std::string>{"1", "2", "SA"}));
    EXPECT_EQ(timedOut.pendingId, id);
    EXPECT_EQ(timedOut.pendingUserName, "alice");
    EXPECT_EQ(step.pendingCount(), 0);

    // The first call removed the state, so a timeout that arrives twice reports not found and
    // fails no relays again.
    const AuthResponse unknown = step.handleTimeout(id);
    EXPECT_EQ(unknown.failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
    EXPECT_EQ(unknown.pendingId, id);

    AuthContext next = factor(1, alice);
    ASSERT_EQ(step.process(next, host), DOUBLE_AUTH_PENDING);
    const std::string nextId = next.response.pendingId;
    // The user still has the relay schedule from above, so the empty failedRelays shows that a
    // cancel, unlike a timeout, names no relays.
    const AuthResponse canceled = step.cancel(nextId, "user walked away");
    EXPECT_EQ(canceled.result, FAILED);
    EXPECT_EQ(canceled.failCode, UNSPECIFIED);
    EXPECT_EQ(canceled.message, "user walked away");
    EXPECT_TRUE(canceled.failedRelays.empty());
    EXPECT_EQ(step.cancel(nextId, "again").failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
}

TEST_F(DoubleAuthTest, LongTimeoutDoesNotOverflow) {
    AuthConfig config = host.config();
    config.doubleAuthTimeoutSec = 3000000;  // 3e9 ms: past 32 bits
    host.setConfig(config);
    AuthContext first = factor(1, alice);
    ASSERT_EQ(step.process(first, host), DOUBLE_AUTH_PENDING);
    EXPECT_EQ(first.response.pendingTimeoutSec, 3000000);
    // One second before the end. A 32-bit product would have wrapped to a negative span, and the
    // state would count as expired here.
    AuthClock::advance(2999999LL * 1000);
    AuthContext second = factor(5, alice);
    EXPECT_EQ(step.process(second, host), CONTINUE);
}

// Mode 4 (a PIN, then open type 4) with one user behind PIN 1111.
std::shared_ptr<FakeDataProvider> pinThenCardHost() {
    auto host = std::make_shared<FakeDataProvider>();
    AuthConfig config;
    config.doubleAuthEnabled = true;
    config.doubleAuthMode = 4;
    host->setConfig(config);
    host->addUser("1111", makeUser(1, 1, "alice"));
    return host;
}

// The engine's entry points reach the step and neither report nor call back.
TEST(DoubleAuthEngineTest, EntryPointsReachTheStep) {
    AuthClock::setFake(kWallMs, 1000000);
    auto host = pinThenCardHost();
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    // Two steps are enough, but the lookup must come first because the second one needs the user
    // it finds.
    engine.setProcessorChain({"UserLookup", "DoubleAuth"});
    AuthRequest pin;
    pin.credential = "1111";
    pin.openDoorType = PIN;
    const AuthResponse pending = engine.authenticate(pin, {}, "");
    EXPECT_EQ(pending.result, DOUBLE_AUTH_PENDING);
    EXPECT_GT(pendingNumber(pending.pendingId), 0) << pending.pendingId;
    ASSERT_EQ(host->reports().size(), 1u);
    EXPECT_EQ(host->reports()[0].result, DOUBLE_AUTH_PENDING);
    EXPECT_TRUE(host->reports()[0].context.response.successRelays.empty());

    // The cancel ends the state, so the timeout right after it finds nothing.
    EXPECT_EQ(engine.cancelDoubleAuth(pending.pendingId, "gone").message, "gone");
    EXPECT_EQ(engine.handleDoubleAuthTimeout(pending.pendingId).failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
    EXPECT_EQ(host->reports().size(), 1u);
    engine.reset();
    AuthClock::useReal();
}

// Queued: the pending first factor is reported and called back once, with
// nothing opened and no phase after it.
TEST(DoubleAuthEngineTest, QueuedFirstFactorIsReportedAndCalledBack) {
    auto host = pinThenCardHost();
    // This engine keeps its default chain, so the pending result also has to stop the steps that
    // would follow.
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    CallbackRecorder recorder;
    AuthRequest pin;
    pin.credential = "1111";
    pin.openDoorType = PIN;
    const std::string id = engine.authenticateAsync(pin, recorder.callback());
    ASSERT_TRUE(recorder.waitFor(1));
    engine.reset();
    ASSERT_EQ(host->reports().size(), 1u);
    EXPECT_EQ(host->reports()[0].result, DOUBLE_AUTH_PENDING);
    ASSERT_EQ(recorder.size(), 1u);
    const CallbackRecorder::Entry entry = recorder.entries()[0];
    EXPECT_EQ(entry.id, id);
    EXPECT_EQ(entry.response.result, DOUBLE_AUTH_PENDING);
    EXPECT_GT(pendingNumber(entry.response.pendingId), 0) << entry.response.pendingId;
    EXPECT_TRUE(entry.response.denied);
    EXPECT_TRUE(entry.response.successRelays.empty());
    EXPECT_EQ(entry.response.phase, "");
}

// Host threads end pending states while the worker runs factors.
TEST(DoubleAuthEngineTest, HostThreadsRaceTheWorker) {
    auto host = pinThenCardHost();
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    engine.setProcessorChain({"UserLookup", "DoubleAuth"});
    CallbackRecorder recorder;
    constexpr int kFactors = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> enders;
    // The ids the factors below will get.
    const uint32_t first = AuthEngineTestPeer::nextIdNumber(IdNumbers::DoubleAuthPending) + 1;
    for (int t = 0; t < 2; ++t) {
        // Thread 0 cancels and thread 1 times out, both walking through the predicted ids from the
        // first one on.
        enders.emplace_back([&, t] {
            int n = 1;
            while (!stop) {
                const std::string id = "double-" + std::to_string(first + n - 1);
                const AuthResponse r =
                    t ? engine.handleDoubleAuthTimeout(id) : engine.cancelDoubleAuth(id, "x");
                if (r.result != FAILED) ++bad;
                // Moves to the next id only after this one was really ended; not found may mean
                // that the worker has not created it yet. Past the last id the walk starts over.
                if (r.failCode != DOUBLE_AUTH_PENDING_NOT_FOUND) ++n;
                if (n > kFactors) n = 1;
            }
        });
    }
    for (int i = 0; i < kFactors; ++i) {
        AuthRequest request;
        request.credential = "1111";
        // Even turns send a first factor and odd turns a second one. Whether a second factor finds
        // its state depends on the race, so single outcomes are not checked, only that each
        // request calls back.
        request.openDoorType = static_cast<OpenDoorType>(i % 2 ? 5 : 1);
        ASSERT_FALSE(engine.authenticateAsync(request, recorder.callback()).empty());
    }
    EXPECT_TRUE(recorder.waitFor(kFactors));
    // The enders run until the callbacks are in, then are joined before the engine they use is
    // reset.
    stop = true;
    for (std::thread& t : enders) t.join();
    engine.reset();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(recorder.size(), static_cast<size_t>(kFactors));
}

}  // namespace
