#pragma once
// Heap held through operator new, for programs that link HeapCounter.cpp:
// it replaces the global operator new and delete, so link it only into a
// program of its own (it hides the sanitizers' own new/delete checks).
// A block counts as the C library's heap hands it out: its size word, its
// rounding, and a mapped block's whole pages. Under a sanitizer, whose heap
// keeps its own books, a block counts the bytes asked for.

#include <cstddef>

namespace testsupport {

// Whether blocks are counted as the heap hands them out (no sanitizer).
bool heapCountsBlocks();
std::size_t heapInUse();
// Starts a new peak at what is held now, and answers that.
std::size_t restartHeapPeak();
// The most held at once since the last restart.
std::size_t heapPeak();

// malloc, realloc and free counted with operator new, for a C library that
// takes allocation hooks.
void* countedMalloc(std::size_t size);
void* countedRealloc(void* p, std::size_t size);
void countedFree(void* p);

}  // namespace testsupport
