// The counter behind the heap tests charges what the C library's heap takes
// for a block, not what it lets the caller use: headroom measured in usable
// bytes is headroom that is not there.

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "support/HeapCounter.h"

namespace {

constexpr std::size_t kWord = sizeof(std::size_t);
constexpr std::size_t kAlign = alignof(std::max_align_t) > 2 * kWord ? alignof(std::max_align_t) : 2 * kWord;

// A chunk as glibc sizes a request: the size word added, rounded to the
// alignment, never below four words.
std::size_t chunkFor(std::size_t size) {
    const std::size_t chunk = (size + kWord + kAlign - 1) / kAlign * kAlign;
    return chunk < 4 * kWord ? 4 * kWord : chunk;
}

std::size_t grownBy(std::size_t size) {
    const std::size_t before = testsupport::heapInUse();
    void* p = testsupport::countedMalloc(size);
    EXPECT_NE(p, nullptr);
    const std::size_t grown = testsupport::heapInUse() - before;
    testsupport::countedFree(p);
    EXPECT_EQ(testsupport::heapInUse(), before);
    return grown;
}

TEST(HeapCounterTest, ChargesEachBlockAsTheHeapHandsItOut) {
    if (!testsupport::heapCountsBlocks()) GTEST_SKIP() << "a sanitizer's heap tells only the bytes asked for";
    for (std::size_t size : {std::size_t(0), std::size_t(1), 3 * kWord, 3 * kWord + 1, std::size_t(100),
                             std::size_t(1000), std::size_t(4096)}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(grownBy(size), chunkFor(size ? size : 1));
    }
    // A block past glibc's highest threshold is mapped on its own, whole
    // pages with the alignment offset's word, unless the heap's top already
    // holds it (after earlier tests freed as much).
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t large = 40u << 20;
    const std::size_t grown = grownBy(large);
    EXPECT_TRUE(grown == (chunkFor(large) + kWord + page - 1) / page * page || grown == chunkFor(large)) << grown;
}

}  // namespace
