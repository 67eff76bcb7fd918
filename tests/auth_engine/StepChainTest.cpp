// The steps as the engine runs them, with a scripted user step in front.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocalTimeFixture.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthFacade.h"
#include "support/AuthEngineTestPeer.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"
#include "support/FakeProcessors.h"

using namespace auth_engine;
using Relays = std::vector<std::string>;

namespace {
// FakeUser stands first so that the later steps find a user in place. TimeCheck comes before
// BleInterval, which is why an opening outside the schedule ends without the interval being asked.
const std::vector<std::string> kUserSteps = {"FakeUser",     "VirtualDoor", "TimeCheck", "BleInterval",
                                             "HolidayCheck", "UnlockType",  "LockDown",  "EntryRestriction"};

class StepChainTest : public LocalTimeFixture {
protected:
    void SetUp() override {
        LocalTimeFixture::SetUp();
        provider = std::make_shared<FakeDataProvider>();
        ASSERT_EQ(engine.init(provider), 0);
    }
    void TearDown() override {
        // The engine is reset while the recorder and provider still exist. Members are destroyed
        // in reverse order of declaration, so the recorder would otherwise be gone before the
        // engine.
        engine.reset();
        LocalTimeFixture::TearDown();
    }
    void chainWithUser(std::shared_ptr<UserData> user, const std::vector<std::string>& steps = kUserSteps) {
        // The name given here must match the first entry of the chain, and the step is registered
        // before the chain that names it is set.
        AuthEngineTestPeer::addProcessor(engine, "FakeUser", FakeProcessor::granting("FakeUser", {}, user));
        engine.setProcessorChain(steps);
    }
    AuthRequest request(OpenDoorType type) {
        AuthRequest r;
        r.credential = "C1";
        r.openDoorType = type;
        return r;
    }

    AuthEngine engine;
    std::shared_ptr<FakeDataProvider> provider;
    CallbackRecorder recorder;
};
}  // namespace

TEST_F(StepChainTest, BleOutsideScheduleIsCalledBackNotReported) {
    provider->setSchedules({makeSchedule("3", 1, "13:00:00", "14:00:00")});
    chainWithUser(makeUser("3-1"));
    ASSERT_FALSE(engine.authenticateAsync(request(BLE), recorder.callback()).empty());
    // The request runs asynchronously, so the entry may be read only after this wait has
    // succeeded.
    ASSERT_TRUE(recorder.waitFor(1));
    const auto entry = recorder.entries()[0];
    EXPECT_EQ(entry.response.result, IGNORED);
    EXPECT_EQ(entry.response.failCode, SCHEDULE_DENIED);
    EXPECT_EQ(entry.response.message, "Not in scheduled time");
    EXPECT_EQ(provider->countOf("reportAuthResult"), 0u);
    EXPECT_EQ(provider->countOf("checkBleOpenInterval"), 0u);  // the chain stopped at the time check

    // Inside the schedule the same opening goes through and is reported.
    setNow(kSat10am + 3 * kHour + 60);
    ASSERT_FALSE(engine.authenticateAsync(request(BLE), recorder.callback()).empty());
    // This waits for the report instead of the callback: the recorder already holds the entry of
    // the refused opening, so waiting for one entry would return at once. The clock now stands
    // just past 13:00, inside the 13:00 to 14:00 window.
    ASSERT_TRUE(provider->waitForReports(1));
    EXPECT_EQ(provider->reports()[0].result, SUCCESS);
    EXPECT_EQ(provider->reports()[0].context.response.successRelays, Relays{"1"});
    // Comparing the whole list shows that the two openings led to a single record, the one for the
    // opening that succeeded.
    EXPECT_EQ(provider->callsOf("recordBleOpen"), Relays{"P0001|1"});
}

TEST_F(StepChainTest, BleInsideTheOpenIntervalIsCalledBackNotReported) {
    // This window covers 10:00, so the time check lets the request through and the refusal comes
    // from the interval step.
    provider->setSchedules({makeSchedule("3", 1, "08:00:00", "12:00:00")});
    provider->setBleIntervalPassed(false);
    chainWithUser(makeUser("3-1"));
    ASSERT_FALSE(engine.authenticateAsync(request(BLE), recorder.callback()).empty());
    ASSERT_TRUE(recorder.waitFor(1));
    const auto entry = recorder.entries()[0];
    EXPECT_EQ(entry.response.result, IGNORED);
    EXPECT_EQ(entry.response.message, "BLE open interval");
    EXPECT_EQ(provider->countOf("reportAuthResult"), 0u);
    // An opening that was turned away is not recorded as one.
    EXPECT_EQ(provider->countOf("recordBleOpen"), 0u);
}

TEST_F(StepChainTest, HttpRequestWithoutUserMeetsLockdown) {
    // The default chain: the HTTP step skips the user steps, the filters still apply.
    auto http = std::make_shared<HttpRequestData>();
    // A source other than 0 makes the HTTP step skip the open configuration, so the provider needs
    // none here.
    http->source = 1;
    http->targets = {{0, "1"}, {0, "2"}, {2, "web-9"}};
    AuthRequest r = request(HTTP);
    r.httpData = http;
    provider->setLockedRelays({"1"});
    provider->setForbiddenRelays({"2"});  // never asked: the HTTP step skips the unlock type

    AuthResponse response = engine.authenticate(r, nullptr, "");
    EXPECT_EQ(response.result, SUCCESS);
    // Relay 1 is filtered out by the lockdown and relay 2 remains. One remaining relay is enough
    // for SUCCESS, yet the fail code still says why the other was dropped.
    EXPECT_EQ(response.successRelays, Relays{"2"});
    EXPECT_EQ(response.failCode, LOCKDOWN);
    EXPECT_EQ(provider->countOf("getUnlockTypeForbiddenRelays"), 0u);
    EXPECT_EQ(provider->countOf("getSchedules"), 0u);

    // With both relays locked nothing is left to open, and the partial success turns into a
    // refusal.
    provider->setLockedRelays({"1", "2"});
    response = engine.authenticate(r, nullptr, "");
    EXPECT_EQ(response.result, FAILED);
    EXPECT_EQ(response.message, "All relays are in lockdown");
    EXPECT_EQ(provider->countOf("getEntryRecord"), 0u);  // no user: never restricted
}

TEST_F(StepChainTest, RemoteCommandThroughFallbackUserMeetsTheVirtualDoor) {
    AuthRequest r = request(REMOTE_CONTROL);
    // The provider has no remote user for C1, so the step makes one up from the id. That user has
    // no schedule covering relay 1, which the virtual door refuses.
    r.targets = {{0, "1"}};
    AuthResponse response = engine.authenticate(r, nullptr, "");
    EXPECT_EQ(response.result, FAILED);
    EXPECT_EQ(response.failCode, SCHEDULE_DENIED);
    EXPECT_EQ(response.message, "Requested relay is not in schedule");

    // The same request with the exemption skips the virtual door and the holiday check, so relay 1
    // gets through.
    r.virtualDoorExempt = true;
    response = engine.authenticate(r, nullptr, "");
    EXPECT_EQ(response.result, SUCCESS);
    EXPECT_EQ(response.successRelays, Relays{"1"});
}

// The same through the facade and the default chain, with the user found by the lookup step.
class FacadeChainTest : public LocalTimeFixture {
protected:
    void SetUp() override {
        LocalTimeFixture::SetUp();
        provider = std::make_shared<FakeDataProvider>();
        provider->addUser("BLE-1", makeUser("3-1"));
        ASSERT_EQ(facade.init(provider), 0);
    }
    void TearDown() override {
        facade.reset();
        LocalTimeFixture::TearDown();
    }
    CallbackRecorder::Entry openByBle() {
        // The count is taken before the request, so that the wait is for this opening's entry and
        // not for one left by an earlier call. EXPECT is used because ASSERT needs a function
        // returning void.
        const size_t before = recorder.size();
        EXPECT_FALSE(facade.authenticateAsync("BLE-1", BLE, INTERNAL, recorder.callback()).empty());
        EXPECT_TRUE(recorder.waitFor(before + 1));
        return recorder.entries().back();
    }

    // The facade is one instance shared between tests, so TearDown must reset it before the next
    // SetUp can start from a fresh init.
    AuthFacade& facade = AuthFacade::getInstance();
    std::shared_ptr<FakeDataProvider> provider;
    CallbackRecorder recorder;
};

TEST_F(FacadeChainTest, BleOutsideScheduleOrInsideIntervalIsOnlyCalledBack) {
    provider->setSchedules({makeSchedule("3", 1, "13:00:00", "14:00:00")});
    CallbackRecorder::Entry entry = openByBle();
    EXPECT_EQ(entry.response.result, IGNORED);
    EXPECT_EQ(entry.response.message, "Not in scheduled time");

    provider->setSchedules({makeSchedule("3", 1, "08:00:00", "12:00:00")});
    provider->setBleIntervalPassed(false);
    entry = openByBle();
    EXPECT_EQ(entry.response.result, IGNORED);
    EXPECT_EQ(entry.response.message, "BLE open interval");
    EXPECT_EQ(provider->countOf("reportAuthResult"), 0u);

    provider->setBleIntervalPassed(true);
    entry = openByBle();
    EXPECT_EQ(entry.response.result, SUCCESS);
    EXPECT_EQ(entry.response.successRelays, Relays{"1"});
    // Three openings were made and one was reported: the two ignored ones reached the callback
    // alone.
    EXPECT_EQ(provider->countOf("reportAuthResult"), 1u);
}
