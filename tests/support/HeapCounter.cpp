#include "support/HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_COUNTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_COUNTER_SANITIZED 1
#endif
#endif

// What the C library's heap took for the block at p. glibc keeps a size word
// before each block: the chunk's size, that word included, with flags in its
// three low bits; a block mapped on its own (flag 2) has its alignment offset
// in the word before. A sanitizer's heap has no such word and tells the size
// asked for.
std::size_t blockBytes(void* p) {
#ifdef HEAP_COUNTER_SANITIZED
    return malloc_usable_size(p);
#else
    // Read through the address alone: the compiler knows the block starts at p
    // and would warn of the words before it.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    std::size_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(at - sizeof word), sizeof word);
    std::size_t bytes = word & ~std::size_t(7);
    if (word & 2) {
        std::size_t offset;
        std::memcpy(&offset, reinterpret_cast<const void*>(at - 2 * sizeof word), sizeof offset);
        bytes += offset;
    }
    return bytes;
#endif
}

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapMost{0};

void* countedNew(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    const std::size_t bytes = blockBytes(p);
    const std::size_t now = heapNow.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = heapMost.load(std::memory_order_relaxed);
    while (now > peak && !heapMost.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void countedDelete(void* p) {
    if (!p) return;
    heapNow.fetch_sub(blockBytes(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace testsupport {

bool heapCountsBlocks() {
#ifdef HEAP_COUNTER_SANITIZED
    return false;
#else
    return true;
#endif
}

std::size_t heapInUse() {
    return heapNow.load();
}

std::size_t restartHeapPeak() {
    const std::size_t now = heapNow.load();
    heapMost.store(now);
    return now;
}

std::size_t heapPeak() {
    return heapMost.load();
}

void* countedMalloc(std::size_t size) {
    return countedNew(size);
}

// Counted as a new block and a freed one: the moment both exist is a peak too.
void* countedRealloc(void* p, std::size_t size) {
    if (!p) return countedNew(size);
    void* moved = countedNew(size ? size : 1);
    if (!moved) return nullptr;
    const std::size_t old = malloc_usable_size(p);
    std::memcpy(moved, p, old < size ? old : size);
    countedDelete(p);
    return moved;
}

void countedFree(void* p) {
    countedDelete(p);
}

}  // namespace testsupport

void* operator new(std::size_t size) {
    if (void* p = countedNew(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedNew(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void operator delete(void* p) noexcept {
    countedDelete(p);
}
void operator delete[](void* p) noexcept {
    countedDelete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedDelete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    countedDelete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    countedDelete(p);
}
