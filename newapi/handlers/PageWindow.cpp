/*
 * Turns a record total and a wanted page into the offset and count for a listing.
 */
#include "newapi/handlers/PageWindow.h"

PageWindow clampedPageWindow(int32_t total, bool paged, int32_t page) {
    if (!paged) return PageWindow{page, 0, total};
    int32_t last = total / kPageSize;
    // 20 records fill pages 1 and 2 exactly.
    if (total != 0 && total % kPageSize == 0) --last;
    if (last < 0) last = 0;
    if (page > last) page = last + 1;
    return PageWindow{page, static_cast<int32_t>(pageOffset(page)), kPageSize};
}

int64_t pageOffset(int32_t page) {
    return (static_cast<int64_t>(page) - 1) * kPageSize;
}
