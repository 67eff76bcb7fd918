// What one request holds at once, counted by the replaced operator new of
// support/HeapCounter.cpp, for the shapes of parameters that cost the most
// memory per byte of text, sent to every action that walks items.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "newapi/ApiRecords.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiHandlerDispatcher.h"
#include "support/QuietHost.h"
#include "support/RequestShapes.h"

namespace {

using testsupport::FakeHost;
using testsupport::QuietHost;

constexpr std::size_t kMiB = 1024 * 1024;

struct Pair {
    std::string target;
    std::string action;
};

std::vector<Pair> everyPair() {
    std::vector<Pair> pairs;
    for (const auto& target : documentedActions())
        for (const std::string& action : target.second) pairs.push_back({target.first, action});
    return pairs;
}

struct Shape {
    const char* name;
    std::string text;
};

// One NewApiCbb for the program, as a host keeps it.
testsupport::CountedRequest send(FakeHost& host, const char* target, const char* action,
                                 const std::string& params) {
    static NewApiCbb cbb;
    return testsupport::sendCounted(cbb, host, target, action, params);
}

TEST(RequestHeapTest, EveryShapeAndSizeStaysWithinTheBound) {
    // Each shape taken whole, refused past what a request may hold, and just
    // under the text cap; bare numbers, the most items per byte, also near
    // the bound, where the walks hold the most. Larger batches that are taken
    // only cost time: each item goes through the fake stores.
    struct Case {
        const char* shape;
        std::size_t size;
    };
    std::vector<Case> cases;
    for (const char* shape : testsupport::kItemShapes)
        for (const std::size_t size : {std::size_t{8 * 1024}, std::size_t{1024 * 1024},
                                       static_cast<std::size_t>(kMaxParamsJsonSize) - 1})
            cases.push_back({shape, size});
    cases.push_back({testsupport::kItemShapes[0], 64 * 1024});
    QuietHost host;
    testsupport::scriptWritesSucceed(host);
    for (const Case& c : cases) {
        const std::string params = testsupport::itemsText(c.shape, c.size);
        for (const testsupport::ItemWalk& walk : testsupport::kItemWalks) {
            const testsupport::CountedRequest sent = send(host, walk.target, walk.action, params);
            EXPECT_LE(sent.peak, kMaxRequestMemory)
                << walk.target << " " << walk.action << " of " << c.shape << " x " << params.size();
            EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]) << walk.target << " " << walk.action;
        }
    }
}

TEST(RequestHeapTest, TenThousandResidentsAreAllAddedWithinTheBound) {
    const std::string params = testsupport::residentsText(10000);
    QuietHost host;
    host.scriptInt("userStore.isBatchUserAdd", 1);
    const testsupport::CountedRequest sent = send(host, "user", "add", params);
    EXPECT_EQ(0, sent.rc);
    EXPECT_EQ(R"({ "action": "add", "data": {}, "message": "OK", "retcode": 0 })", sent.answer);
    EXPECT_EQ(10000, host.usersAdded());
    EXPECT_LE(sent.peak, kMaxRequestMemory) << "of " << params.size() << " bytes";
}

TEST(RequestHeapTest, EveryPairTakesTheDensestTextsWithinTheBound) {
    // Near the sizes that once crashed the parser, leaked, or built past the
    // bound: values packed as tight as text allows, as items, as a root list,
    // as root members of their own keys or of one key, and inside containers
    // that are still open when the bound is reached.
    const Shape shapes[] = {
        {"dense item list", testsupport::itemsText("0", 1400 * 1000)},
        {"root list", testsupport::rootListText(1400 * 1000)},
        {"distinct root keys", testsupport::rootKeysText(500000, true)},
        {"duplicate root keys", testsupport::rootKeysText(650000, false)},
        {"nested", testsupport::nestedText(200000, 400000)},
    };
    const std::vector<Pair> pairs = everyPair();
    ASSERT_EQ(79u, pairs.size());
    QuietHost host;
    testsupport::scriptWritesSucceed(host);
    for (const Shape& shape : shapes) {
        for (const Pair& pair : pairs) {
            const testsupport::CountedRequest sent = send(host, pair.target.c_str(), pair.action.c_str(), shape.text);
            EXPECT_LE(sent.peak, kMaxRequestMemory)
                << pair.target << " " << pair.action << " of " << shape.name << " x " << shape.text.size();
            EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]) << pair.target << " " << pair.action;
        }
    }
}

TEST(RequestHeapTest, ASettingsSetOfManyKeysStaysWithinTheBound) {
    // Each key becomes a settings item; as many as a 64-bit machine takes.
    const std::string text = testsupport::rootKeysText(349919, true);
    QuietHost host;
    for (const char* target : {"config", "relay", "input", "sip", "log"}) {
        const testsupport::CountedRequest sent = send(host, target, "set", text);
        EXPECT_LE(sent.peak, kMaxRequestMemory) << target << " set of " << text.size();
        EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]) << target;
    }
}

TEST(RequestHeapTest, UserFieldsCostNoMoreThanTheirText) {
    // Lists in one field are walked where they lie: a PIN list of which the
    // first conflicts, cards far past the limit, with and without plates.
    const std::size_t tokens = (kMaxParamsJsonSize - 64) / 2;
    const Shape shapes[] = {
        {"long PIN", testsupport::userFieldText("PrivatePIN", ";", tokens)},
        {"card list", testsupport::userFieldText("CardCode", ":", tokens)},
        {"schedule-relay list", testsupport::userFieldText("ScheduleRelay", ";", tokens)},
        {"many plates", R"({"item":[{"Name":"A","LicensePlate":[)" + testsupport::platesText(200128) + "]}]}"},
        {"cards with plates", testsupport::userFieldText("CardCode", ":", 260000,
                                                         R"("LicensePlate":[)" + testsupport::platesText(20000) + "]")},
    };
    for (const Shape& shape : shapes) {
        for (const char* action : {"add", "set"}) {
            for (bool batch : {false, true}) {
                if (std::string(action) == "set" && batch) continue;
                // A kept user 1 for set; nothing else is kept or journaled.
                FakeHost host;
                host.setJournalEnabled(false);
                host.scriptInt("userStore.isBatchUserAdd", batch);
                host.scriptUserConflict("1", 7);
                FakeHost::FakeUser user;
                user.record.id = 1;
                user.record.type = -1;
                host.addUser(user);
                std::string text = shape.text;
                if (std::string(action) == "set") text.insert(text.find('{', 1) + 1, R"("ID":"1",)");
                const testsupport::CountedRequest sent = send(host, "user", action, text);
                EXPECT_LE(sent.peak, kMaxRequestMemory)
                    << action << " batch=" << batch << " of " << shape.name << " x " << text.size();
                EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]) << action << " of " << shape.name;
            }
        }
    }
}

TEST(RequestHeapTest, TwentySixThousandItemsOfFivePlatesStayWithinTheBound) {
    std::string items;
    for (int i = 0; i < 26214; ++i)
        items += std::string(i ? "," : "") + R"({"Name":"A","LicensePlate":[)" + testsupport::platesText(5) + "]}";
    const std::string text = R"({"item":[)" + items + "]}";
    for (bool batch : {false, true}) {
        QuietHost host;
        host.scriptInt("userStore.isBatchUserAdd", batch);
        const testsupport::CountedRequest sent = send(host, "user", "add", text);
        EXPECT_LE(sent.peak, kMaxRequestMemory) << "batch=" << batch << " of " << text.size();
        EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]);
    }
}

TEST(RequestHeapTest, AUserDelOfFiftyThousandIdsReachesTheStoreForEach) {
    const int32_t count = 50000;
    FakeHost host;
    host.setJournalEnabled(false);
    for (int32_t id = 1; id <= count; ++id) {
        FakeHost::FakeUser user;
        user.record.id = id;
        user.record.type = -1;
        host.addUser(user);
    }
    const std::string text = testsupport::idsText(count, true);
    const testsupport::CountedRequest sent = send(host, "user", "del", text);
    EXPECT_EQ(R"({ "action": "del", "data": {}, "message": "OK", "retcode": 0 })", sent.answer);
    EXPECT_TRUE(host.users().empty()) << host.users().size() << " users left";
    EXPECT_LE(sent.peak, kMaxRequestMemory) << "of " << text.size() << " bytes";
}

TEST(RequestHeapTest, AGroupDelOfOneMebibyteOfIdsReachesTheStoreForEach) {
    // 81,513 ids as numbers fill 1 MiB.
    const std::string text = testsupport::idsText(81513, false);
    ASSERT_LE(text.size(), kMiB);
    ASSERT_GT(text.size() + 14, kMiB);
    FakeHost host;
    host.scriptInt("groupStore.deleteGroup", 0);
    const testsupport::CountedRequest sent = send(host, "group", "del", text);
    EXPECT_EQ(R"({ "action": "del", "data": {}, "message": "OK", "retcode": 0 })", sent.answer);
    const std::vector<std::string> deletes = host.calls("groupStore.deleteGroup");
    ASSERT_EQ(81513u, deletes.size());
    EXPECT_EQ("groupStore.deleteGroup(81513)", deletes.back());
    EXPECT_LE(sent.peak, kMaxRequestMemory) << "of " << text.size() << " bytes";
}

}  // namespace
