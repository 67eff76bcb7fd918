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
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "newapi/ApiRecords.h"
#include "newapi/ApiResponse.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiHandlerDispatcher.h"
#include "newapi/NewApiLog.h"
#include "newapi/PhoneBookEntries.h"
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

testsupport::CountedRequest send(FakeHost& host, const ApiRequestView& request) {
    requestSent = true;
    return testsupport::sendCounted(plugin(), host, request);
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
    std::function<std::string(std::size_t count)> text;
};

// A key whose text, and its copy while its value is read, are blocks of
// 131,061 bytes, which the heap maps on their own at 135,168 (on the board
// as here); read after the items, with all their values held.
std::string longKeyBeside(std::size_t count) {
    std::string text = testsupport::itemsOfCount("0", count);
    text.insert(text.size() - 1, ",\"" + std::string(131060, 'k') + "\":0");
    return text;
}

// {"k00000000001":value,...} of count members, each key its own, of width bytes.
std::string rootKeysOf(std::size_t width, const char* value, std::size_t count) {
    std::string text = "{";
    text.reserve(count * (width + std::strlen(value) + 4) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += (i ? ",\"k" : "\"k") + std::string(width - 1 - number.size(), '0') + number + "\":" + value;
    }
    return text + "}";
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
    {"items {\"\":0}", true, [](std::size_t n) { return testsupport::itemsOfCount(R"({"":0})", n); }},
    {"item lists of [0,{}]", true, [](std::size_t n) { return testsupport::itemsOfCount("[0,{}]", n); }},
    {"12-byte root keys", false, [](std::size_t n) { return rootKeysOf(12, "0", n); }},
    {"13-byte root keys of []", false, [](std::size_t n) { return rootKeysOf(13, "[]", n); }},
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

// The door's shares for a request of pair with the given texts.
ParamShares sharesWith(const Pair& pair, const ApiRequest& texts) {
    ParamShares shares = requestShares(pair.target, pair.action);
    ApiRequest request = texts;
    request.target = pair.target;
    request.action = pair.action;
    shares.texts = hostTextsHeapBytes(request);
    return shares;
}

// The door's shares for pair, its request carrying a session id and a
// requester as a host sends them.
ParamShares pairShares(const Pair& pair) {
    ApiRequest texts;
    texts.requester = testsupport::kRequester;
    texts.sessionId = testsupport::kSessionId;
    return sharesWith(pair, texts);
}

// What the handler of pair holds on top of params, which were read before,
// until its answer is written: a request holds that on top of its values.
std::size_t handlerPeak(FakeHost& host, const Pair& pair, ApiValue& params, std::string* answer) {
    requestSent = true;
    std::vector<char> text(4096, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    NewApiCbb& cbb = plugin();
    ApiRequest request;
    const std::size_t before = testsupport::restartHeapPeak();
    request.target = pair.target;
    request.action = pair.action;
    request.requester = testsupport::kRequester;
    request.sessionId = testsupport::kSessionId;
    request.params = std::move(params);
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
    std::string field = "-";  // the key of the long text, if any
};

void report(const Pair& pair, bool first, std::size_t peak, const std::string& answer,
            const std::string& field = "-") {
    const bool answered =
        !answer.empty() && answer[0] == '{' && answer.find("Parameters refused") == std::string::npos;
    std::printf("%s %s %d %zu %d %s\n", pair.target.c_str(), pair.action.c_str(), first ? 1 : 0, peak,
                answered ? 1 : 0, field.c_str());
}

std::vector<Measured> readReports(const std::string& out) {
    std::vector<Measured> measured;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Measured m;
        int first = 0;
        int answered = 0;
        std::istringstream fields(line);
        if (fields >> m.pair.target >> m.pair.action >> first >> m.peak >> answered >> m.field) {
            m.first = first != 0;
            m.answered = answered != 0;
            measured.push_back(m);
        }
    }
    return measured;
}

// Where a long text lies in a dense text: the key it is under there, and
// the keys each pair's handler reads a text from at that place, under which
// the same values meet it with that one key renamed.
struct LongText {
    std::string key;
    bool inLastItem;  // or in the root object
    std::vector<std::string> (*fieldsOf)(const Pair& pair);
    // The text of count fillers before the long text under field.
    std::function<std::string(std::size_t count, const std::string& field)> textOf;
};

// Moves the long text from one key to another; keys shorter than 16 bytes fit their
// node, so nothing is allocated or freed.
void renameLongText(const ApiValue& values, const LongText& longText, const std::string& from,
                    const std::string& to) {
    const ApiValue* holder = &values;
    if (longText.inLastItem) holder = &values.find("item")->elements().back();
    // The values are this process's own, built mutable.
    auto& members = const_cast<ApiValue::Members&>(holder->members());
    auto node = members.extract(from);
    node.key() = to;
    members.insert(std::move(node));
}

// Runs text through pairs that all take it, in a child that sends no
// request itself: the parameters are read once, as a request reads them, and
// each handler runs on them as a later request, in a child that built the
// plug-in's tables first. A process's first request holds those tables on
// top of what a later one holds, so the pair that held the most then runs
// again as a first request, in a child of its own; the first text of a
// shape goes through whole, as a host sends it. With a long text, each
// pair meets it again under every key its handler reads.
std::vector<Measured> measurePairs(const std::vector<Pair>& pairs, std::size_t count, const std::string& text,
                                   bool whole, const LongText* longText) {
    const testsupport::ChildResult run = testsupport::runInChild([&] {
        QuietHost host;
        testsupport::scriptWritesSucceed(host);
        plugin();
        const Pair& front = pairs.front();
        const ApiRequestView request =
            testsupport::requestView(front.target.c_str(), front.action.c_str(), text.c_str());
        const std::size_t before = testsupport::restartHeapPeak();
        ParamsStatus status = ParamsStatus::Ok;
        ApiValue values;
        {
            ApiRequest read = requestFromView(request, &status);
            values = std::move(read.params);
        }
        const std::size_t read = testsupport::heapPeak() - before;
        const std::size_t held = testsupport::heapInUse() - before;
        if (status != ParamsStatus::Ok) return 1;
        std::string key = longText ? longText->key : "-";
        auto measure = [&](const Pair& pair, bool first, const std::string& field) {
            if (field != key) {
                renameLongText(values, *longText, key, field);
                key = field;
            }
            std::string answer;
            report(pair, first, std::max(read, held + handlerPeak(host, pair, values, &answer)), answer, key);
        };
        const testsupport::ChildResult later = testsupport::runInChild([&] {
            documentedActions();
            for (const Pair& pair : pairs) measure(pair, false, key);
            if (longText)
                for (const Pair& pair : pairs)
                    for (const std::string& field : longText->fieldsOf(pair))
                        if (field != longText->key) measure(pair, false, field);
            return 0;
        });
        std::fputs(later.out.c_str(), stdout);
        const std::vector<Measured> measured = readReports(later.out);
        if (measured.empty()) return 1;
        const Measured worst =
            *std::max_element(measured.begin(), measured.end(),
                              [](const Measured& a, const Measured& b) { return a.peak < b.peak; });
        const testsupport::ChildResult first = testsupport::runInChild([&] {
            if (whole) {
                const std::string sent = longText ? longText->textOf(count, worst.field) : text;
                const testsupport::CountedRequest counted =
                    send(host, worst.pair.target.c_str(), worst.pair.action.c_str(), sent);
                report(worst.pair, true, counted.peak, counted.answer, worst.field);
            } else {
                measure(worst.pair, true, worst.field);
            }
            return 0;
        });
        std::fputs(first.out.c_str(), stdout);
        return 0;
    });
    EXPECT_TRUE(run.exitedWith(0)) << run.out;
    return readReports(run.out);
}

// The shape at the largest count the door still takes for each pair: what
// the bound counts must be all that the request then holds, on a process's
// first request too, which builds the plug-in's tables. Pairs whose handlers
// carry the same shares meet the same text; a larger share takes no more
// values.
void checkDensest(const char* name, bool items, const std::function<std::string(std::size_t)>& text,
                  const LongText* longText = nullptr) {
    const std::vector<Pair> pairs = everyPairUnbuilt();
    ASSERT_EQ(79u, pairs.size());
    std::map<std::pair<uint64_t, uint64_t>, std::vector<Pair>> byShare;
    std::size_t runs = 0;
    for (const Pair& pair : pairs) {
        const ParamShares shares = pairShares(pair);
        byShare[{items ? shares.perItem : shares.perRootMember, shares.texts}].push_back(pair);
        runs += 1 + (longText ? longText->fieldsOf(pair).size() : 0);
    }
    // Shares that leave the edge where it was meet the same text, read once.
    struct Batch {
        std::size_t count;
        std::vector<Pair> pairs;
    };
    std::vector<Batch> batches;
    for (const auto& share : byShare) {
        const ParamShares shares = pairShares(share.second.front());
        const DenseShape shape{name, items, text};
        const std::size_t count = largestTaken(shape, shares, batches.empty() ? 0 : batches.back().count + 1);
        const bool sameShares = !batches.empty() && batches.back().count == count &&
                                pairShares(batches.back().pairs.front()).texts == shares.texts;
        if (!sameShares) batches.push_back({count, {}});
        batches.back().pairs.insert(batches.back().pairs.end(), share.second.begin(), share.second.end());
    }
    std::size_t most[2] = {0, 0};
    std::size_t tables = 0;
    std::size_t measuredLater = 0;
    std::size_t measuredFirst = 0;
    for (const Batch& batch : batches) {
        const std::vector<Measured> measured =
            measurePairs(batch.pairs, batch.count, text(batch.count), &batch == &batches.front(), longText);
        EXPECT_FALSE(measured.empty()) << name << " x " << batch.count;
        std::map<std::string, std::size_t> later;
        for (const Measured& m : measured)
            if (!m.first) {
                later[m.pair.target + " " + m.pair.action + " " + m.field] = m.peak;
                ++measuredLater;
            }
        for (const Measured& m : measured) {
            const std::string what = std::string(name) + " x " + std::to_string(batch.count) + " to " +
                                     m.pair.target + " " + m.pair.action + " in " + m.field +
                                     (m.first ? ", first request" : "");
            EXPECT_LE(m.peak, kMaxRequestMemory) << what;
            EXPECT_TRUE(m.answered) << what;
            most[m.first] = std::max(most[m.first], m.peak);
            measuredFirst += m.first;
            if (m.first)
                tables = std::max(
                    tables,
                    m.peak - std::min(m.peak, later[m.pair.target + " " + m.pair.action + " " + m.field]));
        }
    }
    EXPECT_EQ(runs, measuredLater) << name;
    EXPECT_EQ(batches.size(), measuredFirst) << name;
    std::printf("%s: at most %zu (first request, up to %zu more than later) and %zu (later) of %u bytes\n",
                name, most[1], tables, most[0], static_cast<unsigned>(kMaxRequestMemory));
}

constexpr std::size_t kDenseCount = sizeof kDenseShapes / sizeof kDenseShapes[0];
constexpr std::size_t kBlockCount = sizeof kBlockShapes / sizeof kBlockShapes[0];

// Shapes by number: those of kDenseShapes, then those of kBlockShapes.
class DensestAcceptedTextTest : public testing::TestWithParam<std::size_t> {};

TEST_P(DensestAcceptedTextTest, EveryPairHoldsItWithinTheBoundOnAFirstRequestAndALaterOne) {
    const bool blocks = GetParam() >= kDenseCount;
    const DenseShape& shape = blocks ? kBlockShapes[GetParam() - kDenseCount] : kDenseShapes[GetParam()];
    if (blocks && !testsupport::heapCountsBlocks())
        GTEST_SKIP() << "a sanitizer's heap counts the bytes asked for, not its blocks";
    if (requestSent) GTEST_SKIP() << "a first request needs a process that has sent none; ctest gives it one";
    checkDensest(shape.name, shape.items, shape.text);
}

INSTANTIATE_TEST_SUITE_P(RequestHeapTest, DensestAcceptedTextTest,
                         testing::Range(std::size_t{0}, kDenseCount + kBlockCount));

// Keys under which each target's handlers read a text from an item, and
// from the root object, one for each way a handler holds what it reads
// (kept in a record, answered, handed to a store, or read and dropped);
// any other pair meets the long text under the shape's own key alone.
const std::map<std::string, std::vector<std::string>> kItemFields = {
    {"schedule", {"TimeStart", "SourceType"}},
    {"dialreplace", {"Prefix", "Replace1"}},
    {"contact", {"Phone"}},
    {"user", {"UserID", "PrivatePIN", "CardCode"}},
};
const std::map<std::string, std::vector<std::string>> kRootFields = {
    {"config", {"filter"}},
    {"schedule", {"NameOrID", "uploadPath"}},
    {"contact", {"keyword"}},
    {"doorlog", {"NameOrCode"}},
    {"calllog", {"NameOrNumber"}},
    {"filetool", {"destFile"}},
    {"firmware", {"md5"}},
    {"log", {"name"}},
    {"pcap", {"filter"}},
    {"time", {"ntp_server1"}},
    {"user", {"Query", "uploadPath"}},
    {"call", {"Phone"}},
};

std::vector<std::string> fieldsIn(const std::map<std::string, std::vector<std::string>>& table,
                                  const Pair& pair) {
    const auto fields = table.find(pair.target);
    return fields == table.end() ? std::vector<std::string>() : fields->second;
}

// {"item":[{},{},...,{"<field>":"<bytes>"}]} after count empty items, or
// {"k0":[],"k1":[],...,"<field>":"<bytes>"} after count root keys.
std::string longTextAfter(std::size_t count, bool inLastItem, const std::string& field, std::size_t bytes) {
    const std::string tail = "{\"" + field + "\":\"";
    std::string text;
    text.reserve(count * 12 + bytes + 64);
    if (inLastItem) {
        text = "{\"item\":[";
        for (std::size_t i = 0; i < count; ++i) text += "{},";
        text += tail;
    } else {
        text = "{";
        for (std::size_t i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":[],";
        text += tail.substr(1);
    }
    text.append(bytes, 'x');
    return text + (inLastItem ? "\"}]}" : "\"}");
}

constexpr std::size_t kLongTextMiB[] = {1, 4, 7};

// By number: each size of long text in the last item of a batch, then under
// a root key.
class LongTextInADenseTextTest : public testing::TestWithParam<std::size_t> {};

TEST_P(LongTextInADenseTextTest, EveryPairHoldsItWithinTheBoundUnderEveryKeyItsHandlerReads) {
    // One long text among as many empty items or root keys as the door
    // takes: what a handler copies of it must be no more than the door
    // charges, however many copies it holds at once.
    if (requestSent) GTEST_SKIP() << "a first request needs a process that has sent none; ctest gives it one";
    const std::size_t bytes = kLongTextMiB[GetParam() / 2] * kMiB;
    const bool inLastItem = GetParam() % 2 == 0;
    const std::string name =
        std::to_string(bytes / kMiB) + " MiB text " +
        (inLastItem ? "in the last item after empty items" : "under a root key after root keys");
    LongText longText;
    longText.key = inLastItem ? "Name" : "item";
    longText.inLastItem = inLastItem;
    longText.fieldsOf = inLastItem ? +[](const Pair& pair) { return fieldsIn(kItemFields, pair); }
                                   : +[](const Pair& pair) { return fieldsIn(kRootFields, pair); };
    longText.textOf = [&](std::size_t count, const std::string& field) {
        return longTextAfter(count, inLastItem, field, bytes);
    };
    checkDensest(
        name.c_str(), inLastItem, [&](std::size_t count) { return longText.textOf(count, longText.key); },
        &longText);
}

INSTANTIATE_TEST_SUITE_P(RequestHeapTest, LongTextInADenseTextTest,
                         testing::Range(std::size_t{0}, 2 * (sizeof kLongTextMiB / sizeof kLongTextMiB[0])));

TEST(RequestHeapTest, BatchHandlersHoldOneCopyOfAnItemsTextBesideTheParameters) {
    // The door charges an item's text twice: once in the parameters, once
    // for what a handler copies of it. A record and a reply holding it at
    // once, or a read that copies it on its way out, would be a third.
    const std::size_t bytes = kMiB;
    const Pair pairs[] = {{"schedule", "add"},    {"schedule", "set"},   {"schedule", "del"},
                          {"group", "add"},       {"group", "set"},      {"dialreplace", "add"},
                          {"dialreplace", "set"}, {"dialreplace", "del"}};
    QuietHost host;
    testsupport::scriptWritesSucceed(host);
    for (const Pair& pair : pairs) {
        for (const char* field : {"Name", "TimeStart", "Prefix", "Replace1"}) {
            const std::string text = R"({"item":[{"ID":"1",")" + std::string(field) + R"(":")" +
                                     std::string(bytes, 'x') + R"("}]})";
            ParamsStatus status = ParamsStatus::Ok;
            ApiValue params = parseJsonText(text.c_str(), &status, pairShares(pair));
            ASSERT_EQ(ParamsStatus::Ok, status);
            std::string answer;
            const std::size_t peak = handlerPeak(host, pair, params, &answer);
            EXPECT_EQ('{', answer.empty() ? 0 : answer[0]) << pair.target << " " << pair.action;
            EXPECT_LT(peak, heapBlockBytes(bytes + 1) + kRequestReserve)
                << pair.target << " " << pair.action << " with a long " << field;
        }
    }
}

TEST(RequestHeapTest, AStoreCallOfTheQuietHostCopiesNoText) {
    // What the heap tests count must be the plug-in's own.
    QuietHost host;
    const std::string name(kMiB, 'x');
    const GroupEntry entry{1, name.c_str()};
    int32_t id = 0;
    const std::size_t before = testsupport::restartHeapPeak();
    host.groupStore()->addGroup(&entry, &id);
    host.groupStore()->updateGroup(&entry);
    EXPECT_LT(testsupport::heapPeak() - before, 4096u);
}

TEST(RequestHeapTest, TheDoorChargesTheRequestsOwnTexts) {
    // At the densest text it takes without them, a request's own texts,
    // held as long as its values, leave no room.
    const Pair pair{"schedule", "add"};
    const DenseShape shape{"empty items", true,
                           [](std::size_t n) { return testsupport::itemsOfCount("{}", n); }};
    const std::string text = shape.text(largestTaken(shape, sharesWith(pair, ApiRequest()), 0));
    const std::string session(4096, 's');
    for (const bool withTexts : {false, true}) {
        const ApiRequestView view{pair.target.c_str(),
                                  pair.action.c_str(),
                                  -1,
                                  -1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  withTexts ? session.c_str() : nullptr,
                                  withTexts ? session.c_str() : nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  text.c_str()};
        ParamsStatus status = ParamsStatus::Ok;
        requestFromView(view, &status);
        EXPECT_EQ(withTexts ? ParamsStatus::OverMemory : ParamsStatus::Ok, status) << "texts " << withTexts;
    }
}

TEST(RequestHeapTest, ALogLineIsHeldOnceWhileItIsBuilt) {
    QuietHost host;
    const std::string text(kMiB, 'x');
    const std::size_t before = testsupport::restartHeapPeak();
    logError(&host, "line %s", text.c_str());
    const std::size_t peak = testsupport::heapPeak() - before;
    EXPECT_LT(peak, heapBlockBytes(kMiB + 6) + 4096);
    std::printf("a line of %zu bytes: %zu bytes at the peak\n", kMiB + 5, peak);
}

// A host text at its limit, all of it bytes a log line escapes.
const std::string& hostTextAtLimit() {
    static const std::string text(static_cast<std::size_t>(kMaxHostTextLength), '\x01');
    return text;
}

// The host texts of a request by name, as the door's refusal names them.
const std::pair<const char*, std::string ApiRequest::*> kHostTexts[] = {
    {"target", &ApiRequest::target},         {"action", &ApiRequest::action},
    {"requester", &ApiRequest::requester},   {"session id", &ApiRequest::sessionId},
    {"host text 3", &ApiRequest::hostText3}, {"host text 4", &ApiRequest::hostText4},
    {"host text 5", &ApiRequest::hostText5}, {"host text 6", &ApiRequest::hostText6},
};

// What the host hands over for request, its texts pointing into it.
ApiRequestView viewOf(const ApiRequest& request, const char* params) {
    return ApiRequestView{request.target.c_str(),
                          request.action.c_str(),
                          -1,
                          -1,
                          0,
                          0,
                          0,
                          0,
                          0,
                          request.requester.c_str(),
                          request.sessionId.c_str(),
                          request.hostText3.c_str(),
                          request.hostText4.c_str(),
                          request.hostText5.c_str(),
                          request.hostText6.c_str(),
                          params};
}

// Three ways a request holds its texts beside the request's own copy: time
// set hands the requester to the host, firmware prepare logs the session
// id the host refused to mark, the dispatcher logs target and action of a
// request it refuses.
struct HostTextPath {
    const char* name;
    const char* target;
    const char* action;
    const char* params;
    bool refused;  // by the dispatcher, whatever its target and action
};
const HostTextPath kHostTextPaths[] = {
    {"time set", "time", "set", R"({"auto_time":"1"})", false},
    {"firmware prepare", "firmware", "prepare", "{}", false},
    {"an unknown target", "nothing", "get", "{}", true},
    {"an undocumented action", "time", "nothing", "{}", true},
};

TEST(RequestHeapTest, AHostTextAtItsLimitCostsNoMoreThanTheDoorChargesForIt) {
    // Each text alone at its limit, against the same request with that text
    // empty: what it adds is its copy in the request, the lines and the
    // answer that carry it, no more.
    QuietHost host;
    // Later requests: the dispatcher's table is built.
    send(host, "time", "get", "{}");
    for (const HostTextPath& path : kHostTextPaths) {
        for (const auto& text : kHostTexts) {
            const bool names = text.second == &ApiRequest::target || text.second == &ApiRequest::action;
            if (names && !path.refused) continue;
            ApiRequest request;
            request.target = path.target;
            request.action = path.action;
            request.*text.second = std::string();
            const uint64_t shortCharge = hostTextsHeapBytes(request);
            const std::size_t shortPeak = send(host, viewOf(request, path.params)).peak;
            request.*text.second = hostTextAtLimit();
            const uint64_t longCharge = hostTextsHeapBytes(request);
            const testsupport::CountedRequest sent = send(host, viewOf(request, path.params));
            EXPECT_EQ('{', sent.answer.empty() ? 0 : sent.answer[0]) << path.name << " " << text.first;
            EXPECT_EQ(std::string::npos, sent.answer.find("Parameters refused"))
                << path.name << " " << text.first;
            EXPECT_LE(sent.peak, shortPeak + (longCharge - shortCharge))
                << path.name << " with its " << text.first << " at the limit";
            std::printf("%s, %s at the limit: %zu bytes more than empty, %llu charged\n", path.name,
                        text.first, sent.peak - std::min(sent.peak, shortPeak),
                        static_cast<unsigned long long>(longCharge - shortCharge));
        }
    }
}

TEST(RequestHeapTest, AHostTextPastItsLimitIsNeverCopied) {
    QuietHost host;
    for (const auto& text : kHostTexts) {
        ApiRequest request;
        request.target = "time";
        request.action = "set";
        request.*text.second = std::string(kMiB, 'h');
        const testsupport::CountedRequest sent = send(host, viewOf(request, R"({"auto_time":"1"})"));
        EXPECT_EQ(-1, sent.rc) << text.first;
        EXPECT_NE(std::string::npos, sent.answer.find("Parameters refused")) << text.first;
        EXPECT_LT(sent.peak, static_cast<std::size_t>(kMaxHostTextLength)) << text.first;
        std::printf("%s of 1 MiB: %zu bytes at the peak\n", text.first, sent.peak);
    }
}

// The number-filled parameter text {"z":[[0,0,...]]} of count numbers after
// the members of params, with a long text under key beside it as long as the
// text cap leaves room for.
std::string numbersBeside(std::size_t count, const char* params, const char* key) {
    const std::string members = params ? std::string(params + 1, std::strlen(params) - 2) : std::string();
    std::string text = "{" + members + (members.empty() ? "" : ",") + R"("z":[[)";
    text.reserve(static_cast<std::size_t>(kMaxParamsJsonSize));
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    text += "]]";
    if (key) {
        text += std::string(",\"") + key + "\":\"";
        const std::size_t room = static_cast<std::size_t>(kMaxParamsJsonSize) - text.size() - 2;
        text.append(room, 'x');
        text += '"';
    }
    return text + "}";
}

// A request at the densest number-filled text the door still takes: the
// three ways of holding a host text with every text at its limit, and the
// long text config get and pcap start answer beside the numbers.
struct DenseHostCase {
    const char* name;
    HostTextPath path;
    const char* longKey;  // or every host text at its limit
};
const DenseHostCase kDenseHostCases[] = {
    {"time set, host texts at the limit", kHostTextPaths[0], nullptr},
    {"firmware prepare, host texts at the limit", kHostTextPaths[1], nullptr},
    {"an unknown target, host texts at the limit", kHostTextPaths[2], nullptr},
    {"config get of one long item", {"config get", "config", "get", nullptr, false}, "item"},
    {"pcap start with a long filter", {"pcap start", "pcap", "start", nullptr, false}, "filter"},
};

class DensestTextWithHostTextsTest : public testing::TestWithParam<std::size_t> {};

TEST_P(DensestTextWithHostTextsTest, TheRequestHoldsItWithinTheBoundOnAFirstRequestAndALaterOne) {
    if (requestSent) GTEST_SKIP() << "a first request needs a process that has sent none; ctest gives it one";
    const DenseHostCase& c = kDenseHostCases[GetParam()];
    ApiRequest request;
    request.requester = testsupport::kRequester;
    request.sessionId = testsupport::kSessionId;
    if (!c.longKey)
        for (const auto& text : kHostTexts) request.*text.second = hostTextAtLimit();
    if (c.longKey || !c.path.refused) {
        request.target = c.path.target;
        request.action = c.path.action;
    }
    ParamShares shares = requestShares(request.target, request.action);
    shares.texts = hostTextsHeapBytes(request);
    const DenseShape shape{c.name, true,
                           [&](std::size_t n) { return numbersBeside(n, c.path.params, c.longKey); }};
    const std::size_t count = largestTaken(shape, shares, 0);
    ASSERT_GT(count, 0u);
    const std::string params = shape.text(count);
    const testsupport::ChildResult run = testsupport::runInChild([&] {
        QuietHost host;
        for (const char* when : {"first", "later"}) {
            const testsupport::CountedRequest sent = send(host, viewOf(request, params.c_str()));
            const bool answered = !sent.answer.empty() && sent.answer[0] == '{' &&
                                  sent.answer.find("Parameters refused") == std::string::npos;
            std::printf("%s %zu %d\n", when, sent.peak, answered ? 1 : 0);
        }
        return 0;
    });
    ASSERT_TRUE(run.exitedWith(0)) << run.out;
    std::istringstream lines(run.out);
    std::size_t measured = 0;
    for (std::string when; lines >> when;) {
        std::size_t peak = 0;
        int answered = 0;
        lines >> peak >> answered;
        ++measured;
        EXPECT_LE(peak, kMaxRequestMemory) << c.name << " x " << count << ", " << when << " request";
        EXPECT_TRUE(answered) << c.name << ", " << when << " request";
        std::printf("%s x %zu numbers (%zu bytes), %s request: %zu of %u bytes\n", c.name, count,
                    params.size(), when.c_str(), peak, static_cast<unsigned>(kMaxRequestMemory));
    }
    EXPECT_EQ(2u, measured);
}

INSTANTIATE_TEST_SUITE_P(RequestHeapTest, DensestTextWithHostTextsTest,
                         testing::Range(std::size_t{0}, sizeof kDenseHostCases / sizeof kDenseHostCases[0]));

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
