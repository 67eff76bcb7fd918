// What one request holds at once, counted by the replaced operator new of
// support/HeapCounter.cpp, for the shapes of parameters that cost the most
// memory per byte of text, sent to every action that walks items.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "newapi/ApiRecords.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiHandlerDispatcher.h"
#include "newapi/handlers/RequestShares.h"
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
NewApiCbb& plugin() {
    static NewApiCbb cbb;
    return cbb;
}

testsupport::CountedRequest send(FakeHost& host, const char* target, const char* action,
                                 const std::string& params) {
    return testsupport::sendCounted(plugin(), host, target, action, params);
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

// A text of count values of one shape, as dense as text allows; the values
// are items, or else root members.
struct DenseShape {
    const char* name;
    bool items;
    std::string (*text)(std::size_t count);
};

const DenseShape kDenseShapes[] = {
    {"item lists of [0,0]", true, [](std::size_t n) { return testsupport::itemsOfCount("[0,0]", n); }},
    {"item list of zeros", true, [](std::size_t n) { return testsupport::itemsOfCount("0", n); }},
    // A root list is no object and is refused whole; its elements are taken
    // one level down.
    {"item lists of [[],[]]", true, [](std::size_t n) { return testsupport::itemsOfCount("[[],[]]", n); }},
    {"root keys", false, [](std::size_t n) { return testsupport::rootKeysText(n, true); }},
};

// The largest count of shape that the door still takes with shares, below
// a count it refuses (0: none known yet): what a text needs grows with its
// count, so the edge is found by doubling or halving, then by bisection,
// asking the door alone.
std::size_t largestTaken(const DenseShape& shape, const ParamShares& shares, std::size_t refused) {
    auto taken = [&](std::size_t count) {
        return paramsTextStatus(shape.text(count).c_str(), shares) == ParamsStatus::Ok;
    };
    std::size_t low = 0;
    std::size_t high = refused;
    if (high == 0) {
        for (high = 1024; taken(high); high *= 2) low = high;
    } else {
        if (taken(high - 1)) return high - 1;
        for (high -= 1, low = high / 2; low > 0 && !taken(low); low /= 2) high = low;
    }
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (taken(middle) ? low : high) = middle;
    }
    return low;
}

// What the handler of pair holds on top of params, which were read before,
// until its answer is written: a request holds that on top of its values.
std::size_t handlerPeak(FakeHost& host, const Pair& pair, ApiValue& params, std::string* answer) {
    ApiRequest request;
    request.target = pair.target;
    request.action = pair.action;
    request.params = std::move(params);
    std::vector<char> text(4096, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    const std::size_t before = testsupport::restartHeapPeak();
    plugin().handleIntoView(request, &host, &view);
    const std::size_t peak = testsupport::heapPeak() - before;
    params = std::move(request.params);
    *answer = text.data();
    return peak;
}

TEST(RequestHeapTest, EveryPairTakesItsDensestAcceptedTextsWithinTheBound) {
    // Each shape at the largest count the door still takes for the pair:
    // what the bound counts must be all that the request then holds. Pairs
    // whose handlers carry the same share meet the same text, read once as
    // a request reads it; each handler then runs on its values and holds
    // that on top of them. The first text of each shape also goes through
    // whole, as a host sends it. A larger share takes no more values.
    const std::vector<Pair> pairs = everyPair();
    ASSERT_EQ(79u, pairs.size());
    QuietHost host;
    testsupport::scriptWritesSucceed(host);
    for (const DenseShape& shape : kDenseShapes) {
        std::map<uint64_t, std::vector<Pair>> byShare;
        for (const Pair& pair : pairs) {
            const ParamShares shares = requestShares(pair.target, pair.action);
            byShare[shape.items ? shares.perItem : shares.perRootMember].push_back(pair);
        }
        std::size_t most = 0;
        std::size_t refused = 0;
        for (const auto& share : byShare) {
            const Pair& first = share.second.front();
            const ParamShares shares = requestShares(first.target, first.action);
            const std::size_t count = largestTaken(shape, shares, refused);
            refused = count + 1;
            const std::string text = shape.text(count);
            const std::string what = std::string(shape.name) + " x " + std::to_string(text.size()) + " to ";
            if (share.first == byShare.begin()->first) {
                const testsupport::CountedRequest sent =
                    send(host, first.target.c_str(), first.action.c_str(), text);
                EXPECT_LE(sent.peak, kMaxRequestMemory) << what << first.target << " " << first.action;
                EXPECT_EQ(std::string::npos, sent.answer.find("Parameters refused")) << what << first.target;
                most = std::max(most, sent.peak);
            }
            const std::size_t before = testsupport::restartHeapPeak();
            ParamsStatus status = ParamsStatus::Ok;
            ApiValue values = parseJsonText(text.c_str(), &status, shares);
            const std::size_t read = testsupport::heapPeak() - before;
            const std::size_t held = testsupport::heapInUse() - before;
            ASSERT_EQ(ParamsStatus::Ok, status) << what;
            for (const Pair& pair : share.second) {
                std::string answer;
                const std::size_t peak = std::max(read, held + handlerPeak(host, pair, values, &answer));
                EXPECT_LE(peak, kMaxRequestMemory) << what << pair.target << " " << pair.action;
                EXPECT_EQ('{', answer.empty() ? 0 : answer[0]) << what << pair.target << " " << pair.action;
                most = std::max(most, peak);
            }
        }
        std::printf("%s: at most %zu of %u bytes\n", shape.name, most,
                    static_cast<unsigned>(kMaxRequestMemory));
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
