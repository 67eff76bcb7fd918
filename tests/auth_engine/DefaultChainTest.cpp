/*
 * Walks the chain that init builds by default and compares the step names in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_engine/AuthEngine.h"
#include "support/AuthEngineTestPeer.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;

TEST(DefaultChainTest, HoldsTheFourteenStepsInOrder) {
    auto host = std::make_shared<FakeDataProvider>();
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    std::vector<std::string> names;
    // The walk ends at the null successor of the last step, so an extra or missing step changes
    // the list as much as a swapped one.
    for (auto step = AuthEngineTestPeer::chainHead(engine); step; step = step->getNext())
        names.push_back(step->getName());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dtmf", "RemoteControl", "TempKey", "Http", "Input", "UserLookup",
                                        "DoubleAuth", "VirtualDoor", "TimeCheck", "BleInterval",
                                        "HolidayCheck", "UnlockType", "LockDown", "EntryRestriction"}));
    engine.reset();
}
