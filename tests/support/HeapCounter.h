#pragma once
// Heap held through operator new, for programs that link HeapCounter.cpp:
// it replaces the global operator new and delete, so link it only into a
// program of its own (it hides the sanitizers' own new/delete checks).
// Sizes are malloc's usable sizes, so a block's slack counts too.

#include <cstddef>

namespace testsupport {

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
