/*
 * Draws the upgrade program's dialogs into a one-bit frame in memory and sends that frame to the
 * panel. A caller's text goes into a DialogDesc on the stack, OpenDialog copies it into the one
 * shared controller, and Draw paints the widgets and flushes the frame. A dialog that waits then
 * polls for keys, which edit the controller's copies; only an accept key copies the values back to
 * the description. The frame and the controller are shared by all calls and have no lock, so calls
 * must not overlap.
 */
#include "upgrader/basicUI.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/log/log.h"
#include "upgrader/display.h"
#include "upgrader/font.h"
#include "upgrader/kpad.h"

namespace basicui {

namespace {

const char kVersion[] = "2.0.0.7";

// One bit per pixel, row after row without padding, lowest bit leftmost. The VByte functions
// address the same bytes by pages instead, so equal coordinates mean different bits in the two
// schemes.
uint8_t g_screen[kScreenBytes];
DialogController g_dialog;

// Smallest and largest x and y touched since the last flush.
struct DirtyRect {
    // The empty rectangle is inside out, so the first Extend replaces all four edges: a pixel at
    // (5, 7) gives 5, 7, 5, 7.
    int x0 = kScreenWidth;
    int y0 = kScreenHeight;
    int x1 = -1;
    int y1 = -1;
    void Extend(int ax0, int ay0, int ax1, int ay1) {
        x0 = std::min(x0, ax0);
        y0 = std::min(y0, ay0);
        x1 = std::max(x1, ax1);
        y1 = std::max(y1, ay1);
    }
    void Reset() { *this = DirtyRect(); }
} g_dirtyRect;

// Cuts text that is too long and ends it with a zero; null gives an empty string. The fixed format
// keeps percent signs in the text from being read as conversions.
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    snprintf(out, size, "%s", text ? text : "");
}

bool InScreen(int x, int y) {
    return x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight;
}

struct Clip {
    int x0, y0, x1, y1;  // inclusive
    bool Holds(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The loop bounds are clamped to the screen, so an area partly outside draws its visible part, and
// a width or height of 0 or less draws nothing.
void FillRect(int x, int y, int w, int h, bool on) {
    for (int row = std::max(y, 0); row < std::min(y + h, kScreenHeight); ++row)
        for (int col = std::max(x, 0); col < std::min(x + w, kScreenWidth); ++col) SetPixel(col, row, on);
}

// Whole-number zoom of the font: size 12 to 23 gives 1, 24 gives 2, and anything under 12 is still
// drawn at 1.
int GlyphScale(uint8_t fontSize) {
    return std::max(1, fontSize / 12);
}
// The extra column is the blank gap between characters, and it grows with the scale.
int GlyphAdvance(uint8_t fontSize) {
    return (kFontColumns + 1) * GlyphScale(fontSize);
}
int GlyphHeight(uint8_t fontSize) {
    return kFontRows * GlyphScale(fontSize);
}

// Draws one character cell at (x, y); inverted cells swap ink and paper.
void DrawGlyph(int x, int y, unsigned char c, uint8_t fontSize, bool ink, bool inverted, const Clip& clip) {
    if (c > 128) c = ' ';
    // Each font dot becomes a square of scale by scale pixels, so dividing the cell position by
    // the scale finds the dot.
    int scale = GlyphScale(fontSize);
    int cellW = GlyphAdvance(fontSize);
    int cellH = GlyphHeight(fontSize);
    bool paper = !ink;
    if (inverted) std::swap(ink, paper);
    for (int row = 0; row < cellH; ++row) {
        for (int col = 0; col < cellW; ++col) {
            int gx = col / scale;
            int gy = row / scale;
            // Bit 4 of a glyph row is its leftmost column. The gap column fails the first test and
            // counts as blank.
            bool bit = gx < kFontColumns && (kFontGlyphs[c][gy] & (0x10 >> gx));
            // Blank dots are skipped in a normal cell, which keeps the background already there.
            // An inverted cell must paint them, or its block would have holes.
            if (!bit && !inverted) continue;
            int px = x + col;
            int py = y + row;
            if (clip.Holds(px, py)) SetPixel(px, py, bit ? ink : paper);
        }
    }
}

void DrawText(int x, int y, const char* text, uint8_t fontSize, bool ink, const Clip& clip) {
    int advance = GlyphAdvance(fontSize);
    for (const char* p = text; *p; ++p, x += advance)
        DrawGlyph(x, y, static_cast<unsigned char>(*p), fontSize, ink, false, clip);
}

// A frame running past the right or bottom edge is closed at the screen's edge instead of being
// left open.
void DrawFrame(int x, int y, int w, int h, bool on) {
    int right = std::min(x + w - 1, kScreenWidth - 1);
    int bottom = std::min(y + h - 1, kScreenHeight - 1);
    for (int col = x; col <= right; ++col) {
        SetPixel(col, y, on);
        SetPixel(col, bottom, on);
    }
    for (int row = y; row <= bottom; ++row) {
        SetPixel(x, row, on);
        SetPixel(right, row, on);
    }
}

// The value takes the last valueWidth pixels of the widget: at x 0 with width 400 and valueWidth
// 300, text starts at 101. A pending character, the one before the cursor, is drawn inverted.
void DrawValue(const Widget& w, bool ink, const Clip& clip) {
    int advance = GlyphAdvance(w.fontSize);
    int textY = w.y + (w.height - GlyphHeight(w.fontSize)) / 2;
    int vx = w.x + w.width - w.valueWidth + 1;
    int len = static_cast<int>(strlen(w.value));
    // A password shows only the character just typed, until it has aged.
    int plain = (w.tickCount <= 1 && w.cursor > 0) ? w.cursor - 1 : -1;
    for (int i = 0; i < len; ++i) {
        char c = w.value[i];
        if (w.kind == kWidgetPassword && i != plain) c = '*';
        bool inverted = w.pending && i == w.cursor - 1;
        DrawGlyph(vx + i * advance, textY, static_cast<unsigned char>(c), w.fontSize, ink, inverted, clip);
    }
    if (w.cursorShown) {
        // The cursor line falls in the blank gap after the previous character, so it covers no
        // ink, and it stops two pixels short of the top and bottom edges.
        int cx = vx + w.cursor * advance - 1;
        for (int row = w.y + 2; row <= w.y + w.height - 3; ++row)
            if (clip.Holds(cx, row)) SetPixel(cx, row, ink);
    }
}

void DrawWidget(Widget& w, bool everything) {
    // Entries without a size are skipped. This lets dialogs leave slots of the fixed widget array
    // unused, and lets a progress bar of width 0 vanish.
    if (w.width <= 0 || w.height <= 0) return;
    if (!w.dirty && !everything) return;
    g_dirtyRect.Extend(w.x, w.y, w.x + w.width - 1, w.y + w.height - 1);
    bool ink = !w.inverse;
    // The fill must come first, since it wipes the old text, frame and cursor. A hidden widget
    // still gets its fill and frame but no text.
    FillRect(w.x, w.y, w.width, w.height, !ink);
    if (w.border || w.focused) DrawFrame(w.x, w.y, w.width, w.height, ink);
    if (!w.hidden) {
        Clip clip{w.x, w.y, w.x + w.width - 1, w.y + w.height - 1};
        int labelWidth = w.width - w.valueWidth;
        int textWidth = static_cast<int>(strlen(w.label)) * GlyphAdvance(w.fontSize);
        // Room left beside the label: 116 pixels of label area and 40 of text leave 76, so centred
        // text starts at 38. A label that is too wide gives 0 and is cut at the widget's edge.
        int free = std::max(labelWidth - textWidth, 0);
        int start = w.align == kAlignCentre ? free / 2 : w.align == kAlignRight ? free : 1;
        int textY = w.y + (w.height - GlyphHeight(w.fontSize)) / 2;
        DrawText(w.x + start, textY, w.label, w.fontSize, ink, clip);
        if (w.kind == kWidgetEdit || w.kind == kWidgetPassword) DrawValue(w, ink, clip);
    }
    w.dirty = false;
}

void MoveFocus(DialogController& d, bool forward) {
    // A range past the last widget would move the focus off the dialog.
    if (d.focus < d.firstFocus || d.focus > d.lastFocus || d.lastFocus >= kMaxWidgets) return;
    Widget& old = d.widgets[d.focus];
    old.focused = false;
    old.cursorShown = false;
    // At 2 the typed character counts as aged, so a password box that loses the focus shows only
    // asterisks.
    old.tickCount = 2;
    old.pending = false;
    old.dirty = true;
    bool wrapped;
    if (forward) {
        wrapped = d.focus == d.lastFocus;
        d.focus = wrapped ? d.firstFocus : d.focus + 1;
    } else {
        wrapped = d.focus == d.firstFocus;
        d.focus = wrapped ? d.lastFocus : d.focus - 1;
    }
    // With a single box in the range this is the same widget as old, so its flags must be cleared
    // above before they are set here.
    Widget& now = d.widgets[d.focus];
    now.focused = true;
    now.dirty = true;
    if (!forward) now.cursorShown = true;
    // The input mode follows the focus, so the mode shown on the button stays true for the new
    // box.
    now.inputMode = old.inputMode;
    if (d.lastFocus - d.firstFocus + 1 > 4) {
        if (forward) {
            if (wrapped) {
                d.scroll = 0;
            } else if (d.focus == d.firstFocus + d.scroll + 4) {
                d.scroll++;
            }
        } else {
            if (wrapped) {
                d.scroll = d.lastFocus - 3;
            } else if (d.focus < d.scroll) {
                d.scroll--;
            }
        }
    }
    d.redraw = true;
}

// Places one widget and returns its entry, so the caller can set the text and style. The index is
// not checked and must lie inside the widget array.
WidgetDesc& Band(DialogDesc& desc, int index, int x, int y, int w, int h) {
    WidgetDesc& wd = desc.widgets[index];
    wd.x = x;
    wd.y = y;
    wd.width = w;
    wd.height = h;
    return wd;
}

}  // namespace

DialogController& Dialog() {
    return g_dialog;
}

uint8_t* ScreenBuffer() {
    return g_screen;
}

// Pixels off the screen are dropped, so the drawing code above may pass coordinates outside it.
// For (10, 0) the position is 10, which is bit 2 of byte 1.
void SetPixel(int x, int y, bool on) {
    if (!InScreen(x, y)) return;
    int pos = x + kScreenWidth * y;
    uint8_t mask = static_cast<uint8_t>(1u << (pos % 8));
    if (on) {
        g_screen[pos / 8] |= mask;
    } else {
        g_screen[pos / 8] &= static_cast<uint8_t>(~mask);
    }
    g_dirtyRect.Extend(x, y, x, y);
}

// Returns 0 or 1, or -1 for a position outside the buffer.
int GetBitHByte(int x, int y) {
    long long pos = static_cast<long long>(x) + static_cast<long long>(kScreenWidth) * y;
    // Division rounds toward zero, so positions -7 to -1 would otherwise give offset 0 and pass
    // the range check.
    long long offset = pos < 0 ? -1 : pos / 8;
    if (offset < 0 || offset >= kScreenBytes || x < 0) {
        log_err("%s failed: byte_offset = %d, size = %d", "GetBitHByte", static_cast<int>(offset),
                kScreenBytes);
        return -1;
    }
    return (g_screen[offset] >> (pos % 8)) & 1;
}

namespace {
// Page addressing: 8 rows per page, one byte per column, 132 bytes a page.
long long PageOffset(int x, int y, const char* caller) {
    long long offset = static_cast<long long>(y < 0 ? -1 : y / 8) * kPageRowBytes + x;
    if (y < 0 || x < 0 || offset >= kScreenBytes) {
        log_err("%s failed: byte_offset = %d, size = %d", caller, static_cast<int>(offset), kScreenBytes);
        return -1;
    }
    return offset;
}
}  // namespace

int SetBitVByte(int x, int y) {
    long long offset = PageOffset(x, y, "SetBitVByte");
    if (offset < 0) return -1;
    g_screen[offset] |= static_cast<uint8_t>(1u << (y % 8));
    return 0;
}

int ClearBitVByte(int x, int y) {
    long long offset = PageOffset(x, y, "ClearBitVByte");
    if (offset < 0) return -1;
    g_screen[offset] &= static_cast<uint8_t>(~(1u << (y % 8)));
    return 0;
}

int GetBitVByte(int x, int y) {
    long long offset = PageOffset(x, y, "GetBitVByte");
    if (offset < 0) return -1;
    return (g_screen[offset] >> (y % 8)) & 1;
}

// Sends the whole frame, however little changed, and writes the data before asking for the
// refresh.
void FlushScreen() {
    display_write_frame(g_screen, kScreenBytes);
    display_refresh();
    g_dirtyRect.Reset();
}

// Shows the result at once. Widgets are not marked dirty, so a dialog that was on the screen needs
// a full Draw to come back.
void FillScreen(int set) {
    memset(g_screen, set ? 0xFF : 0x00, sizeof g_screen);
    g_dirtyRect.Extend(0, 0, kScreenWidth - 1, kScreenHeight - 1);
    FlushScreen();
}

// Resets every widget before copying, so nothing of the previous dialog survives. Texts are copied
// too, so typing changes the controller's values and not the description.
void DialogController::LayOut(const DialogDesc& d) {
    for (int i = 0; i < kMaxWidgets; ++i) {
        const WidgetDesc& wd = d.widgets[i];
        Widget& w = widgets[i];
        w = Widget();
        w.x = static_cast<int16_t>(wd.x);
        w.y = static_cast<int16_t>(wd.y);
        w.width = static_cast<int16_t>(wd.width);
        w.height = static_cast<int16_t>(wd.height);
        w.valueWidth = static_cast<int16_t>(wd.valueWidth);
        w.fontSize = kDefaultFontSize;
        // Mode 1 must agree with the mode name OpenUserSetting puts on its button at the start.
        w.inputMode = 1;
        w.dirty = true;
        w.kind = wd.kind;
        w.align = wd.align;
        w.inverse = wd.inverse;
        w.border = wd.border;
        CopyText(w.label, sizeof w.label, wd.label);
        CopyText(w.value, sizeof w.value, wd.value);
    }
    focus = d.initialFocus;
    if (focus < kMaxWidgets) widgets[focus].focused = true;
    firstFocus = d.firstFocus;
    lastFocus = d.lastFocus;
    scroll = 0;
    redraw = false;
    dirty = true;
    widgetCount = kMaxWidgets;
}

// Paints the background only when asked for everything or when the dialog itself is dirty, then
// the widgets in index order, so a later one covers an earlier one. The frame is flushed even if
// nothing changed.
void DialogController::Draw(bool everything) {
    if (everything || dirty) {
        g_dirtyRect.Extend(x, y, x + width - 1, y + height - 1);
        if (background == 0 || background == 1) {
            // Bands of 8 rows, as the panel's pages go.
            for (int row = y; row < y + height; row += 8)
                FillRect(x, row, width, std::min(8, y + height - row), background == 1);
        } else if (backgroundBitmap) {
            for (int row = 0; row < height; ++row)
                for (int col = 0; col < width; ++col) {
                    // The bitmap is packed like the frame, but with the dialog's width as its row
                    // length and no padding between rows.
                    int pos = col + width * row;
                    SetPixel(x + col, y + row, (backgroundBitmap[pos / 8] >> (pos % 8)) & 1);
                }
        }
        dirty = false;
    }
    for (int i = 0; i < widgetCount && i < kMaxWidgets; ++i) DrawWidget(widgets[i], everything);
    FlushScreen();
}

// Applies one key to the focused box and redraws. Accept gives 1 and cancel gives 2, the two
// results that end OpenDialog's loop; without a valid focus it returns -1 and draws nothing.
int DialogController::HandleKey(int code) {
    if (widgetCount <= 0 || focus < 0 || focus >= kMaxWidgets) return -1;
    Widget& box = widgets[focus];
    int result = 0;
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            result = MultiTap(box, static_cast<char>('0' + code));
            break;
        case kKeyZero:
            result = MultiTap(box, '0');
            break;
        case kKeyStar:
            result = MultiTap(box, '*');
            break;
        case kKeyHash:
            result = MultiTap(box, '#');
            break;
        case kKeyPrevBox:
            MoveFocus(*this, false);
            break;
        case kKeyNextBox:
            MoveFocus(*this, true);
            break;
        case kKeyCursorLeft:
            CursorLeft(box);
            break;
        case kKeyCursorRight:
            CursorRight(box);
            break;
        case kKeyAccept:
        case kKeyAccept2:
            // The only place where edited values reach the description; after a cancel it still
            // holds the values it was opened with.
            if (desc)
                for (int i = 0; i < kMaxWidgets; ++i)
                    CopyText(desc->widgets[i].value, sizeof desc->widgets[i].value, widgets[i].value);
            result = 1;
            break;
        case kKeyDelete:
        case kKeyDelete2:
            result = DeleteChar(box);
            break;
        case kKeyCancel:
            result = 2;
            break;
        case kKeyNextMode:
            NextInputMode(box);
            // Widget 9 is the button that shows the input mode, so its position in OpenUserSetting
            // and this index must change together.
            CopyText(widgets[9].label, sizeof widgets[9].label, InputModeName(box.inputMode));
            widgets[9].dirty = true;
            break;
        default:
            break;
    }
    // A focus move sets redraw, which repaints the whole dialog; other keys repaint just the dirty
    // widgets.
    Draw(redraw);
    redraw = false;
    return result;
}

// Ages the focused box when it takes text and repaints what that changed; other kinds have nothing
// to age.
void DialogController::Tick() {
    if (focus < 0 || focus >= kMaxWidgets) return;
    Widget& box = widgets[focus];
    if (box.kind != kWidgetEdit && box.kind != kWidgetPassword) return;
    TickBox(box);
    Draw(false);
}

// Without wait it draws once and returns 0, leaving the picture on the screen. With wait it blocks
// until a key gives 1 or 2; a null description returns -1.
int OpenDialog(DialogDesc* desc, bool wait) {
    if (!desc) return -1;
    DialogController& d = g_dialog;
    log_debug("Opened Dialog 0x%X.", d.id);
    d.desc = desc;
    d.LayOut(*desc);
    d.Draw(true);
    int result = 0;
    for (int pass = 1; wait && result != 1 && result != 2; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int key = ReadKey();
        if (key != 0) {
            log_info("KEY = %d", key);
            result = d.HandleKey(key);
        }
        // Ten passes of 50 ms make a tick about every half second. A key that ended the dialog
        // gets no further tick.
        if (result != 1 && result != 2 && pass % 10 == 0) d.Tick();
    }
    // The description is the caller's and ends with this call.
    d.desc = nullptr;
    return result;
}

int ShowInfo(const char* const* lines, int count) {
    if (!lines || count < 1) {
        log_err("%s: invalid params.", "ShowInfo");
        return -1;
    }
    // Lines after the third are dropped. The bands start at rows 0, 26 and 52, and the first is
    // the inverted title.
    count = std::min(count, 3);
    DialogDesc desc;
    for (int i = 0; i < count; ++i) {
        WidgetDesc& wd = Band(desc, i, 0, 26 * i, kScreenWidth, 26);
        CopyText(wd.label, sizeof wd.label, lines[i]);
    }
    desc.widgets[0].align = kAlignCentre;
    desc.widgets[0].inverse = 1;
    return OpenDialog(&desc, false);
}

// Scales to the bar's 396 pixels, multiplying first to keep the fraction: 33 gives 13068 / 100 =
// 130. Values outside 0 to 100 are held at the ends.
int ProgressWidth(int percentage) {
    if (percentage <= 0) return 0;
    if (percentage > 100) return 396;
    return percentage * 396 / 100;
}

int ShowProgress(int percentage) {
    DialogDesc desc;
    // Three nested boxes, painted in index order: a dark one 404 wide, a light one 2 pixels inside
    // it, and the bar 2 pixels further in, which leaves 404 - 8 = 396 at full length.
    Band(desc, 1, 40, 220, 404, 20).inverse = 1;
    Band(desc, 2, 42, 222, 400, 16);
    Band(desc, 3, 44, 224, ProgressWidth(percentage), 12).inverse = 1;
    return OpenDialog(&desc, false);
}

int ShowMessage(const char* text) {
    DialogDesc desc;
    WidgetDesc& wd = Band(desc, 0, 0, 123, kScreenWidth, 26);
    wd.align = kAlignCentre;
    CopyText(wd.label, sizeof wd.label, text);
    return OpenDialog(&desc, false);
}

// Lets the user edit the name and password and blocks until accept or cancel. Both buffers must
// hold terminated text on entry, and the sizes are their full capacity, including the ending zero.
int OpenUserSetting(UserSetting* record) {
    if (!record || !record->user || !record->passwd) {
        log_err("%s:invalid params.", "OpenUserSetting");
        return -1;
    }
    DialogDesc desc;
    WidgetDesc& title = Band(desc, 0, 0, 0, kScreenWidth, 26);
    title.align = kAlignCentre;
    title.inverse = 1;
    CopyText(title.label, sizeof title.label, "User Settings");
    WidgetDesc& user = Band(desc, 1, 0, 27, kScreenWidth, 26);
    user.kind = kWidgetEdit;
    user.valueWidth = 300;
    CopyText(user.label, sizeof user.label, "User:");
    CopyText(user.value, sizeof user.value, record->user);
    WidgetDesc& passwd = Band(desc, 2, 0, 54, kScreenWidth, 26);
    passwd.kind = kWidgetPassword;
    passwd.valueWidth = 300;
    CopyText(passwd.label, sizeof passwd.label, "Passwd:");
    CopyText(passwd.value, sizeof passwd.value, record->passwd);
    const char* const buttons[4] = {"Cancel", InputModeName(1), "Delete", "OK"};
    for (int i = 0; i < 4; ++i) {
        // The buttons take slots 8 to 11 and start at x 0, 120, 240 and 360, with 4 pixels between
        // them.
        WidgetDesc& b = Band(desc, 8 + i, 120 * i, 246, 116, 26);
        b.align = kAlignCentre;
        b.inverse = 1;
        CopyText(b.label, sizeof b.label, buttons[i]);
    }
    desc.initialFocus = 1;
    // The focus range covers just the two text boxes, so moving the focus never lands on the title
    // or the buttons.
    desc.firstFocus = 1;
    desc.lastFocus = 2;
    int result = OpenDialog(&desc, true);
    // Copied back after a cancel as well, which then returns the starting text. A size of 0 or
    // less leaves the buffer alone, and longer text is cut to fit.
    if (record->userSize > 0)
        CopyText(record->user, static_cast<size_t>(record->userSize), desc.widgets[1].value);
    if (record->passwdSize > 0)
        CopyText(record->passwd, static_cast<size_t>(record->passwdSize), desc.widgets[2].value);
    record->result = result;
    return result;
}

namespace {
int ShowThree(const char* name, const char* a, const char* b, const char* c) {
    log_debug("Do %s", name);
    const char* lines[3] = {a, b, c};
    return ShowInfo(lines, 3);
}
}  // namespace

int ShowUpgradingFailedInfo(const char* message, int code) {
    log_debug("Do %s", "ShowUpgradingFailedInfo");
    char line[kTextSize];
    // The code is added only when it is not 0: "Write failed" with 7 shows "Write failed:7". The
    // local line may go out of scope afterwards, because ShowInfo copies the text.
    if (code != 0) {
        snprintf(line, sizeof line, "%s:%d", message ? message : "", code);
    } else {
        CopyText(line, sizeof line, message);
    }
    const char* lines[2] = {"Upgrade Status", line};
    return ShowInfo(lines, 2);
}

int ShowUpgradingExtFailed() {
    return ShowThree("ShowUpgradingExtFailed", "Upgrading Expansion Status", "Upgrade Expansion failed,",
                     "Please check the ROM file!");
}

// The argument is not used; the text is the same for any count.
int ShowUpgradingExtInfo(int) {
    return ShowThree("ShowUpgradingExtInfo", "Upgrading Expansion Status",
                     "Please connect Expansion to upgrade.", "Start");
}

int ShowUpgradedExtInfo(int) {
    return ShowThree("ShowUpgradedExtInfo", "Upgrading Expansion Status",
                     "Please connect Expansion to upgrade.", "Start");
}

// Shows the code but not the second argument.
int ShowUpgradingAutop2FailedInfoWithID(int code, int) {
    char line[kTextSize];
    snprintf(line, sizeof line, "Upgrade failed:%d", code);
    return ShowThree("ShowUpgradingAutop2FailedInfoWithID", "Upgrade Status", line, "Autoprovision failed,");
}

// The date and time come from the compiler's predefined macros, so they tell when this source was
// last compiled, not when the whole program was linked.
void PrintVersion() {
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", "basicUI", kVersion, __DATE__, __TIME__);
}

}  // namespace basicui
