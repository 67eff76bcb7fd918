#pragma once
// The dialog library of the upgrade program: a one-bit 480 x 272 screen
// buffer, dialogs of up to 12 widgets drawn into it, and the dialogs the
// program shows.

#include <cstdint>

namespace basicui {

constexpr int kScreenWidth = 480;
constexpr int kScreenHeight = 272;
constexpr int kScreenBytes = kScreenWidth * kScreenHeight / 8;  // 16,320
constexpr int kPageRowBytes = 132;
constexpr int kMaxWidgets = 12;
constexpr int kTextSize = 64;
constexpr int kDefaultFontSize = 24;
constexpr uint8_t kNoFocus = 255;

enum WidgetKind : uint8_t { kWidgetText = 0, kWidgetEdit = 1, kWidgetPassword = 2 };
enum WidgetAlign : uint8_t { kAlignLeft = 0, kAlignCentre = 1, kAlignRight = 2 };

// What a caller fills in for one widget.
struct WidgetDesc {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int valueWidth = 0;
    uint8_t align = kAlignLeft;
    uint8_t fontSize = kDefaultFontSize;
    uint8_t border = 0;
    uint8_t inverse = 0;
    uint8_t kind = kWidgetText;
    char label[kTextSize] = {};
    char value[kTextSize] = {};
};

struct DialogDesc {
    uint8_t initialFocus = kNoFocus;
    uint8_t firstFocus = 0;
    uint8_t lastFocus = 0;
    WidgetDesc widgets[kMaxWidgets];
};

// A widget as laid out on the screen, with its text-entry state.
struct Widget {
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
    int16_t valueWidth = 0;
    uint8_t kind = kWidgetText;
    bool dirty = false;
    bool hidden = false;
    uint8_t align = kAlignLeft;
    uint8_t inverse = 0;
    uint8_t border = 0;
    bool focused = false;
    uint8_t fontSize = kDefaultFontSize;
    char label[kTextSize] = {};
    char value[kTextSize] = {};
    int cursor = 0;
    bool cursorShown = false;
    int inputMode = 1;
    char lastKey = 0;
    int tapIndex = 0;
    bool pending = false;
    int tickCount = 0;
};

// The one dialog on the screen.
struct DialogController {
    void LayOut(const DialogDesc& desc);
    void Draw(bool everything);
    int HandleKey(int code);
    void Tick();

    int x = 0;
    int y = 0;
    int width = kScreenWidth;
    int height = kScreenHeight;
    uint8_t id = 0;
    bool dirty = true;
    int widgetCount = 0;
    int focus = kNoFocus;
    int firstFocus = 0;
    int lastFocus = 0;
    int scroll = 0;
    bool redraw = false;
    int background = 0;  // 0 clear, 1 set, otherwise see backgroundBitmap
    const uint8_t* backgroundBitmap = nullptr;
    Widget widgets[kMaxWidgets];
    DialogDesc* desc = nullptr;  // where accepted values go back to
};

DialogController& Dialog();

// Screen buffer.
uint8_t* ScreenBuffer();
void SetPixel(int x, int y, bool on);
int GetBitHByte(int x, int y);  // 0 or 1, -1 outside the buffer
int SetBitVByte(int x, int y);
int ClearBitVByte(int x, int y);
int GetBitVByte(int x, int y);
void FlushScreen();
void FillScreen(int set);

// Runs a dialog; with wait it returns 1 (accepted) or 2 (cancelled).
int OpenDialog(DialogDesc* desc, bool wait);

int ShowInfo(const char* const* lines, int count);
int ShowProgress(int percentage);
int ShowMessage(const char* text);

struct UserSetting {
    char* user = nullptr;
    int userSize = 0;
    char* passwd = nullptr;
    int passwdSize = 0;
    int result = 0;
};
int OpenUserSetting(UserSetting* record);

int ShowUpgradingFailedInfo(const char* message, int code);
int ShowUpgradingExtFailed();
int ShowUpgradingExtInfo(int count);
int ShowUpgradedExtInfo(int count);
int ShowUpgradingAutop2FailedInfoWithID(int code, int id);

void PrintVersion();

// Width in pixels of the progress bar's inner part.
int ProgressWidth(int percentage);

}  // namespace basicui
