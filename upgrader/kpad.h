#pragma once
// Key pad of the dialogs: the reader thread that takes presses from the key
// pad's input device, and the multi-tap text entry of the 12-key pad.

#include "upgrader/basicUI.h"

namespace basicui {

// Key codes a waiting dialog acts on.
enum KeyCode : int {
    kKeyZero = 10,
    kKeyStar = 11,
    kKeyHash = 12,
    kKeyPrevBox = 13,
    kKeyNextBox = 14,
    kKeyCursorLeft = 15,
    kKeyCursorRight = 16,
    kKeyAccept = 17,
    kKeyDelete = 18,
    kKeyCancel = 32,
    kKeyNextMode = 33,
    kKeyDelete2 = 34,
    kKeyAccept2 = 35,
};

constexpr int kInputModeCount = 4;
constexpr int kMaxValueLength = kTextSize - 1;

// The pending key, cleared as it is taken (0 = none). The first call starts
// the reader thread and gives it 500 ms to open the device.
int ReadKey();
// The pending key without taking it.
int PendingKey();

const char* InputModeName(int mode);
// Characters a key offers in a mode, in cycling order; null when none.
const char* MultiTapChars(int mode, char key);

int MultiTap(Widget& box, char key);
int InsertChar(Widget& box, char c);
int DeleteChar(Widget& box);
void CursorLeft(Widget& box);
void CursorRight(Widget& box);
void NextInputMode(Widget& box);
// One 500 ms step of the cursor blink and the multi-tap ageing.
void TickBox(Widget& box);

}  // namespace basicui
