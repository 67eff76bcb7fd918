/*
 * Replays the stored seed files through the four fuzz entry points as an ordinary test. Each
 * file's bytes go unchanged to the entry of its directory, which must return 0; a broken invariant
 * in fuzzNewApiView aborts the whole test program instead of failing one expectation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int fuzzNewApiView(const uint8_t* data, size_t size);
int fuzzNewApiParams(const uint8_t* data, size_t size);
int fuzzNewApiNames(const uint8_t* data, size_t size);
int fuzzNewApiCallLogTexts(const uint8_t* data, size_t size);

namespace {

// Each fuzzer's seed corpus runs here too, so that a build without libFuzzer
// keeps every seed answering within the fuzzer's invariants.
TEST(FuzzCorpus, EverySeedKeepsTheInvariants) {
    const struct {
        const char* dir;
        int (*entry)(const uint8_t*, size_t);
    } targets[] = {{"newapi_view", fuzzNewApiView},
                   {"newapi_params", fuzzNewApiParams},
                   {"newapi_names", fuzzNewApiNames},
                   {"newapi_calllog", fuzzNewApiCallLogTexts}};
    for (const auto& target : targets) {
        std::size_t seeds = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(NEWAPI_FUZZ_CORPUS) + "/" + target.dir)) {
            // Binary mode matters because seeds may hold NUL bytes and line ends that must reach
            // the entry unchanged.
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(0, target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                << entry.path();
            ++seeds;
        }
        // Without this check an empty corpus directory would pass unnoticed.
        EXPECT_GT(seeds, 0u) << target.dir;
    }
}

}  // namespace
