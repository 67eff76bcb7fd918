// What one request holds at once, counted by the replaced operator new of
// support/HeapCounter.cpp, for the shapes of parameters that cost the most
// memory per byte of text, sent to every action that walks items.

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "newapi/ApiRecords.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiHandlerDispatcher.h"
#include "newapi/handlers/RequestShares.h"
#include "support/ChildProcess.h"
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

// Whether this process has sent a request: the tables a process's first
// request builds then exist already.
bool requestSent = false;

// One NewApiCbb for the program, as a host keeps it.
NewApiCbb& plugin() {
    static NewApiCbb cbb;
    return cbb;
}

testsupport::CountedRequest send(FakeHost& host, const char* target, const char* action,
                                 const std::string& params) {
    requestSent = true;
    return testsupport::sendCounted(plugin(), host, target, action, params);
}

// Takes the heap's top chunk, in blocks too small to be mapped, so that a
// larger block must be mapped or the heap grown for it; gives them back.
class TopTaken {
public:
    TopTaken() {
        for (std::size_t top = mallinfo2().keepcost; top > 4096 && blocks_.size() < 64;
             top = mallinfo2().keepcost)
            blocks_.push_back(std::malloc(std::min<std::size_t>(top - 2048, 64 * 1024)));
    }
    ~TopTaken() {
        for (void* block : blocks_) std::free(block);
    }

private:
    std::vector<void*> blocks_;
};

TEST(RequestHeapTest, TheBoundChargesABlockNoLessThanTheHeapTakes) {
    // A text of 131,060 bytes first, while the heap still maps a block whose
    // chunk reaches 128 KiB when its top cannot hold it: whole pages. Once a
    // mapped block is freed the heap maps only larger ones; the blocks
    // around the threshold after it are taken from the heap.
    std::vector<std::size_t> sizes = {131061, 1u << 20};
    for (std::size_t size = 128 * 1024 - 64; size <= 128 * 1024 + 16; ++size) sizes.push_back(size);
    for (const std::size_t size : sizes) {
        const TopTaken top;
        const std::size_t before = testsupport::heapInUse();
        void* block = ::operator new(size);
        const std::size_t taken = testsupport::heapInUse() - before;
        ::operator delete(block);
        EXPECT_LE(taken, heapBlockBytes(size)) << size;
    }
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

// A key whose text, and its copy while its value is read, are blocks of
// 131,061 bytes, which the heap maps on their own at 135,168 (on the board
// as here); read after the items, with all their values held.
std::string longKeyBeside(std::size_t count) {
    std::string text = testsupport::itemsOfCount("0", count);
    text.insert(text.size() - 1, ",\"" + std::string(131060, 'k') + "\":0");
    return text;
}

const DenseShape kDenseShapes[] = {
    {"item lists of [0,0]", true, [](std::size_t n) { return testsupport::itemsOfCount("[0,0]", n); }},
    {"item list of zeros", true, [](std::size_t n) { return testsupport::itemsOfCount("0", n); }},
    // A root list is no object and is refused whole; its elements are taken
    // one level down.
    {"item lists of [[],[]]", true, [](std::size_t n) { return testsupport::itemsOfCount("[[],[]]", n); }},
    {"root keys", false, [](std::size_t n) { return testsupport::rootKeysText(n, true); }},
};

// Shapes whose edges differ from those above in the heap's own blocks: a
// sanitizer's heap counts the bytes asked for, where they add nothing.
const DenseShape kBlockShapes[] = {
    {"item lists of [0,0,0]", true, [](std::size_t n) { return testsupport::itemsOfCount("[0,0,0]", n); }},
    {"item lists of [0]", true, [](std::size_t n) { return testsupport::itemsOfCount("[0]", n); }},
    {"items {\"a\":0}", true, [](std::size_t n) { return testsupport::itemsOfCount(R"({"a":0})", n); }},
    {"items {\"a\":0,\"b\":0}", true,
     [](std::size_t n) { return testsupport::itemsOfCount(R"({"a":0,"b":0})", n); }},
    {"items nested 10 deep", true,
     [](std::size_t n) { return testsupport::itemsOfCount("[[[[[[[[[[0]]]]]]]]]]", n); }},
    {"a 131,060-byte key beside an item list of zeros", true, longKeyBeside},
};

// The largest count of shape that the door still takes with shares, below
// a count it refuses (0: none known yet), asking the door alone. What a text
// is charged grows almost in step with its count, so each guess goes as far
// as the charges of the last two counts taken say the bound allows; a guess
// refused is followed by a halving, as a text may also pass another bound.
// A larger share often moves the edge not at all.
std::size_t largestTaken(const DenseShape& shape, const ParamShares& shares, std::size_t refused) {
    uint64_t charged = 0;
    auto taken = [&](std::size_t count) {
        return paramsTextStatus(shape.text(count).c_str(), shares, &charged) == ParamsStatus::Ok;
    };
    std::size_t before = 1024;
    std::size_t low = 2048;
    if (!taken(before)) return 0;
    uint64_t beforeCharged = charged;
    if (!taken(low)) return before;
    uint64_t lowCharged = charged;
    if (refused > low + 1 && taken(refused - 1)) return refused - 1;
    std::size_t high = refused ? refused : static_cast<std::size_t>(kMaxParamsJsonSize);
    bool halve = false;
    while (high - low > 1) {
        std::size_t guess = low + (high - low) / 2;
        if (!halve && lowCharged > beforeCharged) {
            const double perCount =
                static_cast<double>(lowCharged - beforeCharged) / static_cast<double>(low - before);
            const double more =
                (static_cast<double>(kMaxRequestMemory) - static_cast<double>(lowCharged)) / perCount;
            if (more < static_cast<double>(high - low))
                guess = low + std::max<std::size_t>(1, static_cast<std::size_t>(more));
        }
        halve = !taken(guess);
        if (halve) {
            high = guess;
        } else {
            before = low;
            beforeCharged = lowCharged;
            low = guess;
            lowCharged = charged;
        }
    }
    return low;
}

// What the handler of pair holds on top of params, which were read before,
// until its answer is written: a request holds that on top of its values.
std::size_t handlerPeak(FakeHost& host, const Pair& pair, ApiValue& params, std::string* answer) {
    requestSent = true;
    ApiRequest request;
    request.target = pair.target;
    request.action = pair.action;
    request.params = std::move(params);
    std::vector<char> text(4096, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    NewApiCbb& cbb = plugin();
    const std::size_t before = testsupport::restartHeapPeak();
    cbb.handleIntoView(request, &host, &view);
    const std::size_t peak = testsupport::heapPeak() - before;
    params = std::move(request.params);
    *answer = text.data();
    return peak;
}

// Every pair, read off the table in a child, so that this process builds
// none of what a first request builds.
std::vector<Pair> everyPairUnbuilt() {
    const testsupport::ChildResult listed = testsupport::runInChild([] {
        for (const Pair& pair : everyPair()) std::printf("%s %s\n", pair.target.c_str(), pair.action.c_str());
        return 0;
    });
    std::vector<Pair> pairs;
    std::istringstream lines(listed.out);
    for (Pair pair; lines >> pair.target >> pair.action;) pairs.push_back(pair);
    return pairs;
}

// One pair's peak at a count, on a process's first request or a later one.
struct Measured {
    Pair pair;
    bool first;
    std::size_t peak;
    bool answered;  // with JSON, and not as refused parameters
};

void report(const Pair& pair, bool first, std::size_t peak, const std::string& answer) {
    const bool answered =
        !answer.empty() && answer[0] == '{' && answer.find("Parameters refused") == std::string::npos;
    std::printf("%s %s %d %zu %d\n", pair.target.c_str(), pair.action.c_str(), first ? 1 : 0, peak,
                answered ? 1 : 0);
}

std::vector<Measured> readReports(const std::string& out) {
    std::vector<Measured> measured;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Measured m;
        int first = 0;
        int answered = 0;
        std::istringstream fields(line);
        if (fields >> m.pair.target >> m.pair.action >> first >> m.peak >> answered) {
            m.first = first != 0;
            m.answered = answered != 0;
            measured.push_back(m);
        }
    }
    return measured;
}

// Runs text through pairs that all take it, in a child that sends no
// request itself: the parameters are read once, as a request reads them, and
// each handler runs on them as a later request, in a child that built the
// plug-in's tables first. A process's first request holds those tables on
// top of what a later one holds, so the pair that held the most then runs
// again as a first request, in a child of its own; the first text of a
// shape goes through whole, as a host sends it.
std::vector<Measured> measurePairs(const std::vector<Pair>& pairs, const std::string& text,
                                   const ParamShares& shares, bool whole) {
    const testsupport::ChildResult run = testsupport::runInChild([&] {
        QuietHost host;
        testsupport::scriptWritesSucceed(host);
        plugin();
        const std::size_t before = testsupport::restartHeapPeak();
        ParamsStatus status = ParamsStatus::Ok;
        ApiValue values = parseJsonText(text.c_str(), &status, shares);
        const std::size_t read = testsupport::heapPeak() - before;
        const std::size_t held = testsupport::heapInUse() - before;
        if (status != ParamsStatus::Ok) return 1;
        const testsupport::ChildResult later = testsupport::runInChild([&] {
            documentedActions();
            for (const Pair& pair : pairs) {
                std::string answer;
                report(pair, false, std::max(read, held + handlerPeak(host, pair, values, &answer)), answer);
            }
            return 0;
        });
        std::fputs(later.out.c_str(), stdout);
        const std::vector<Measured> measured = readReports(later.out);
        if (measured.empty()) return 1;
        const Pair worst =
            std::max_element(measured.begin(), measured.end(), [](const Measured& a, const Measured& b) {
                return a.peak < b.peak;
            })->pair;
        const testsupport::ChildResult first = testsupport::runInChild([&] {
            std::string answer;
            if (whole) {
                const testsupport::CountedRequest sent =
                    send(host, worst.target.c_str(), worst.action.c_str(), text);
                report(worst, true, sent.peak, sent.answer);
            } else {
                report(worst, true, std::max(read, held + handlerPeak(host, worst, values, &answer)), answer);
            }
            return 0;
        });
        std::fputs(first.out.c_str(), stdout);
        return 0;
    });
    EXPECT_TRUE(run.exitedWith(0)) << run.out;
    const std::vector<Measured> measured = readReports(run.out);
    EXPECT_EQ(pairs.size() + 1, measured.size()) << run.out;
    return measured;
}

constexpr std::size_t kDenseCount = sizeof kDenseShapes / sizeof kDenseShapes[0];
constexpr std::size_t kBlockCount = sizeof kBlockShapes / sizeof kBlockShapes[0];

// Shapes by number: those of kDenseShapes, then those of kBlockShapes.
class DensestAcceptedTextTest : public testing::TestWithParam<std::size_t> {};

TEST_P(DensestAcceptedTextTest, EveryPairHoldsItWithinTheBoundOnAFirstRequestAndALaterOne) {
    // The shape at the largest count the door still takes for each pair:
    // what the bound counts must be all that the request then holds, on a
    // process's first request too, which builds the plug-in's tables. Pairs
    // whose handlers carry the same share meet the same text. A larger
    // share takes no more values.
    const bool blocks = GetParam() >= kDenseCount;
    const DenseShape& shape = blocks ? kBlockShapes[GetParam() - kDenseCount] : kDenseShapes[GetParam()];
    if (blocks && !testsupport::heapCountsBlocks())
        GTEST_SKIP() << "a sanitizer's heap counts the bytes asked for, not its blocks";
    if (requestSent) GTEST_SKIP() << "a first request needs a process that has sent none; ctest gives it one";
    const std::vector<Pair> pairs = everyPairUnbuilt();
    ASSERT_EQ(79u, pairs.size());
    std::map<uint64_t, std::vector<Pair>> byShare;
    for (const Pair& pair : pairs) {
        const ParamShares shares = requestShares(pair.target, pair.action);
        byShare[shape.items ? shares.perItem : shares.perRootMember].push_back(pair);
    }
    // Shares that leave the edge where it was meet the same text, read once.
    struct Batch {
        std::size_t count;
        ParamShares shares;
        std::vector<Pair> pairs;
    };
    std::vector<Batch> batches;
    for (const auto& share : byShare) {
        const ParamShares shares = requestShares(share.second.front().target, share.second.front().action);
        const std::size_t count = largestTaken(shape, shares, batches.empty() ? 0 : batches.back().count + 1);
        if (batches.empty() || batches.back().count != count) batches.push_back({count, shares, {}});
        batches.back().pairs.insert(batches.back().pairs.end(), share.second.begin(), share.second.end());
    }
    std::size_t most[2] = {0, 0};
    std::size_t tables = 0;
    for (const Batch& batch : batches) {
        const std::vector<Measured> measured =
            measurePairs(batch.pairs, shape.text(batch.count), batch.shares, &batch == &batches.front());
        std::map<std::string, std::size_t> later;
        for (const Measured& m : measured)
            if (!m.first) later[m.pair.target + " " + m.pair.action] = m.peak;
        for (const Measured& m : measured) {
            const std::string what = std::string(shape.name) + " x " + std::to_string(batch.count) + " to " +
                                     m.pair.target + " " + m.pair.action + (m.first ? ", first request" : "");
            EXPECT_LE(m.peak, kMaxRequestMemory) << what;
            EXPECT_TRUE(m.answered) << what;
            most[m.first] = std::max(most[m.first], m.peak);
            if (m.first)
                tables =
                    std::max(tables, m.peak - std::min(m.peak, later[m.pair.target + " " + m.pair.action]));
        }
    }
    std::printf("%s: at most %zu (first request, up to %zu more than later) and %zu (later) of %u bytes\n",
                shape.name, most[1], tables, most[0], static_cast<unsigned>(kMaxRequestMemory));
}

INSTANTIATE_TEST_SUITE_P(RequestHeapTest, DensestAcceptedTextTest,
                         testing::Range(std::size_t{0}, kDenseCount + kBlockCount));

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
