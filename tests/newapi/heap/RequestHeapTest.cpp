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
#include "support/QuietHost.h"
#include "support/RequestShapes.h"

namespace {

using testsupport::QuietHost;

// One NewApiCbb for the program, as a host keeps it.
testsupport::CountedRequest send(QuietHost& host, const char* target, const char* action,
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

}  // namespace
