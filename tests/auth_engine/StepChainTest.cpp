// The steps as the engine runs them, with a scripted user step in front.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocalTimeFixture.h"
#include "auth_engine/AuthEngine.h"
#include "support/AuthEngineTestPeer.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"
#include "support/FakeProcessors.h"

using namespace auth_engine;
using Relays = std::vector<std::string>;

namespace {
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
        engine.reset();
        LocalTimeFixture::TearDown();
    }
    void chainWithUser(std::shared_ptr<UserData> user, const std::vector<std::string>& steps = kUserSteps) {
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
    ASSERT_TRUE(recorder.waitFor(1));
    const auto entry = recorder.entries()[0];
    EXPECT_EQ(entry.response.result, IGNORED);
    EXPECT_EQ(entry.response.failCode, SCHEDULE_DENIED);
    EXPECT_EQ(entry.response.message, "Not in scheduled time");
    EXPECT_EQ(provider->countOf("reportAuthResult"), 0u);

    // Inside the schedule the same opening goes through and is reported.
    setNow(kSat10am + 3 * kHour + 60);
    ASSERT_FALSE(engine.authenticateAsync(request(BLE), recorder.callback()).empty());
    ASSERT_TRUE(provider->waitForReports(1));
    EXPECT_EQ(provider->reports()[0].result, SUCCESS);
    EXPECT_EQ(provider->reports()[0].context.response.successRelays, Relays{"1"});
}
