/*
 * Checks the small helpers that request handlers share: reading ids from parsed JSON, judging
 * upload paths and admitting one export at a time. The id readers report success apart from the
 * value they write, so each table row compares both. The export claim is shared by its instances
 * across the process and is given back by its destructor, which the last test tries in one thread
 * before it lets four compete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

TEST(RequestChecksTest, DecimalTextsAndDeleteIds) {
    struct Case {
        const char* params;
        bool found;
        int32_t id;
    };
    const Case cases[] = {
        {R"({"ID": 7})", true, 7},
        {R"({"ID": -3})", true, -3},
        {R"({"ID": "12"})", true, 12},
        {R"({"ID": "+12"})", true, 12},
        {R"({"ID": "-2147483648"})", true, INT32_MIN},
        {R"({"ID": "2147483647"})", true, INT32_MAX},
        {R"({"ID": "2147483648"})", false, 99},
        {R"({"ID": "99999999999999999999"})", false, 99},
        {R"({"ID": "abc"})", false, 99},
        {R"({"ID": "7x"})", false, 99},
        {R"({"ID": " 7"})", false, 99},
        {R"({"ID": ""})", false, 99},
        {R"({"ID": "-"})", false, 99},
        {R"({"ID": null})", false, 99},
        {R"({"ID": true})", false, 99},
        {R"({"ID": 1.0})", false, 99},
        {R"({"ID": {}})", false, 99},
        {R"({"id": 7})", false, 99},
        {R"([7])", false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // 99 marks an untouched output: a refused text such as "2147483648", one past INT32_MAX,
        // must return false and leave 99 in place rather than wrap.
        int32_t id = 99;
        EXPECT_EQ(c.found, readDeleteId(parseJsonText(c.params), "ID", &id));
        EXPECT_EQ(c.id, id);
    }
}

TEST(RequestChecksTest, OptionalIdsAreMissingOrWhole) {
    struct Case {
        const char* params;
        bool read;
        int32_t id;
    };
    const Case cases[] = {
        {R"({})", true, -5},
        {R"({"ID": 3})", true, 3},
        {R"({"ID": "+3"})", true, 3},
        {R"({"ID": "3abc"})", false, -5},
        {R"({"ID": true})", false, -5},
        {R"({"ID": null})", false, -5},
        {R"([3])", true, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Unlike a refused delete id, a refused optional id still writes: each row must replace
        // 99, with -5 when the key is missing or its value is unreadable.
        int32_t id = 99;
        EXPECT_EQ(c.read, readOptionalId(parseJsonText(c.params), "ID", -5, &id));
        EXPECT_EQ(c.id, id);
    }
}

TEST(RequestChecksTest, ConfinedPaths) {
    // Only whole "." and ".." segments are refused, so "/upload/..a" passes, and a path must start
    // with a slash.
    const std::pair<const char*, bool> cases[] = {
        {"/upload/a.xml", true},    {"/upload//a.xml", true},   {"/upload/..a", true},
        {"/upload/a.", true},       {"/", true},                {"upload/a.xml", false},
        {"", false},                {"./a", false},             {"/upload/../etc/passwd", false},
        {"/upload/./a", false},     {"/upload/..", false},      {"/upload/.", false},
        {"/../upload", false},      {"/upload/a/../../b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, isConfinedPath(c.first)) << c.first;
}

TEST(ExportClaimTest, OneHolderAtATimeAndReleasedOnEveryPath) {
    {
        ExportClaim first;
        ASSERT_TRUE(first.held());
        ExportClaim second;
        EXPECT_FALSE(second.held());
    }
    try {
        ExportClaim claim;
        ASSERT_TRUE(claim.held());
        throw std::runtime_error("host failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ExportClaim().held());

    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ExportClaim claim;
                if (!claim.held()) continue;
                ++taken;
                // The count drops before the claim is destroyed at the end of the pass, so any
                // value but 1 means two threads held it together.
                if (++holders != 1) ++overlaps;
                --holders;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, overlaps.load());
    // Without this, a claim that refuses everyone would pass the overlap check.
    EXPECT_GT(taken.load(), 0);
    EXPECT_STREQ("The file is being exported.", kFileBeingExported);
}

}  // namespace
