#pragma once
// Internals of the card-reader library shared by its modules, and views of
// its state for the tests. Not part of the library's interface.

#include <stdint.h>

#include <mutex>

#include "platform/cardreader/cardreader.h"

namespace cardreader_internal {

// The one lock of the library's entries. Entries call each other, so it is
// recursive.
std::recursive_mutex& libraryMutex();
using LibraryLock = std::lock_guard<std::recursive_mutex>;

// The CardTypeCode of a detected card.
int cardTypeCode(int detectedType, uint16_t atqa, uint8_t sak);

constexpr int kKeySlots = 6;
struct KeyTableView {
    CardReaderKeyRecord working[kKeySlots];
    int uses[kKeySlots];
    int total;
};
KeyTableView keyTable();

// Settings, CardTypeCode, ready flag and key table back to their start.
void resetPolicyState();

}  // namespace cardreader_internal
