/*
 * Checks which facts EventTriggerEventFilter accepts for a device profile and what it logs when it
 * refuses one. The fixture makes a fake host the logger's handler, so a refusal can be read back
 * as an Error line. Both tests walk a table and clear the captured logs before each case, so the
 * lines found belong to that case alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_trigger/EventTriggerEventFilter.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"

using testsupport::FakeRuleHandler;
using testsupport::MakeFact;

namespace {

class EventFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventTriggerLogger::SetHandler(&host);
        // Three different counts, so a check against the wrong one shows: index 2 passes for Relay
        // but not for SecurityRelay, and index 3 passes for Input but not for Relay.
        profile.relayCount = 2;
        profile.securityRelayCount = 1;
        profile.inputCount = 3;
    }
    void TearDown() override { EventTriggerLogger::SetHandler(nullptr); }

    FakeRuleHandler host;
    EventTriggerEventFilter filter;
    EventTriggerDeviceProfile profile;
};

TEST_F(EventFilterTest, SourcesAreCheckedAgainstTheProfile) {
    using T = EventTriggerSourceType;
    struct Case {
        EventTriggerSourceType type;
        int32_t index;
        bool valid;
    };
    // Indexes count from 1: with two relays, 1 and 2 pass while 0 and 3 fail. Device passes with
    // index 1 but not with 0 or 2, and the type values 4 and -1 lie just outside the enum's 0 to
    // 3.
    const Case cases[] = {
        {T::Relay, 0, false},          {T::Relay, 1, true},
        {T::Relay, 2, true},           {T::Relay, 3, false},
        {T::SecurityRelay, 1, true},   {T::SecurityRelay, 2, false},
        {T::Input, 3, true},           {T::Input, 4, false},
        {T::Input, -1, false},         {T::Device, 1, true},
        {T::Device, 0, false},         {T::Device, 2, false},
        {static_cast<T>(4), 1, false}, {static_cast<T>(-1), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " index " << c.index);
        host.ClearLogs();
        EXPECT_EQ(filter.IsValidFact(MakeFact(c.type, c.index, 5, 100), profile), c.valid);
        // Event type 5 and time 100 are acceptable, so the source alone decides here.
        EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Error, "unsupported source"), c.valid ? 0u : 1u);
    }
}

TEST_F(EventFilterTest, RefusalsAreLoggedInTheirOrder) {
    struct Case {
        EventTriggerFact fact;
        std::string line;  // empty: the fact passes
    };
    // Event types 1 and 18 pass while 0 and 19 fail, which pins both ends of the range. The time
    // 5000000000 does not fit in 32 bits, so a narrowed value would show in the line.
    const Case cases[] = {
        {MakeFact(EventTriggerSourceType::Relay, 1, 1, 1), ""},
        {MakeFact(EventTriggerSourceType::Relay, 1, 18, 1), ""},
        {MakeFact(EventTriggerSourceType::Relay, 1, 0, 7),
         "EventTrigger fact filtered, invalid eventType=0, sourceType=0, sourceIndex=1, timestamp=7"},
        {MakeFact(EventTriggerSourceType::Input, 2, 19, 5000000000LL),
         "EventTrigger fact filtered, invalid eventType=19, sourceType=2, sourceIndex=2, "
         "timestamp=5000000000"},
        // Several faults at once: the event type is reported first, then the source.
        {MakeFact(EventTriggerSourceType::Relay, 9, 0, 0),
         "EventTrigger fact filtered, invalid eventType=0, sourceType=0, sourceIndex=9, timestamp=0"},
        {MakeFact(EventTriggerSourceType::Relay, 9, 4, 0),
         "EventTrigger fact filtered, unsupported source, eventType=4, sourceType=0, sourceIndex=9, "
         "relayCount=2, "
         "securityRelayCount=1, inputCount=3"},
        {MakeFact(EventTriggerSourceType::Device, 1, 4, 0),
         "EventTrigger fact filtered, invalid timestamp, eventType=4, sourceType=3, sourceIndex=1, "
         "timestamp=0"},
        {MakeFact(EventTriggerSourceType::Device, 1, 4, -3),
         "EventTrigger fact filtered, invalid timestamp, eventType=4, sourceType=3, sourceIndex=1, "
         "timestamp=-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        host.ClearLogs();
        EXPECT_EQ(filter.IsValidFact(c.fact, profile), c.line.empty());
        const std::vector<std::string> expected =
            c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
        // Comparing the whole list shows that a fact with several faults logs the first one and
        // nothing more.
        EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Error), expected);
    }
}

}  // namespace
