#pragma once
// Pages of ten records, shared by the paged handlers.

#include <cstdint>

constexpr int32_t kPageSize = 10;

struct PageWindow {
    int32_t page;
    int32_t offset;
    int32_t count;
};

// A page past the end gives the last page, no records give page 1; without
// a page (paged false) every record comes at once.
PageWindow clampedPageWindow(int32_t total, bool paged, int32_t page);
// First record of a page, in 64 bits so that a huge page cannot overflow.
int64_t pageOffset(int32_t page);
