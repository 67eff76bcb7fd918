/*
 * Draws dialogs into the shared in-memory frame and judges them by reading pixels back through Px
 * and the two rectangle helpers. The fixture blanks that frame before each of its tests and
 * supplies a sandbox where flushed frames and refresh requests land as ordinary files. The last
 * two tests do without the fixture: one draws with no device root, the other routes LED and
 * backlight calls to a fake device registered with the board layer.
 */
#include "upgrader/basicUI.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "support/SandboxRoot.h"
#include "upgrader/UpgraderUi.h"
#include "upgrader/display.h"

using namespace basicui;

namespace {

int Px(int x, int y) {
    return GetBitHByte(x, y);
}

// Both corners are inclusive. Pixels outside the screen read as -1, so they match neither 0 nor 1.
bool AnyInRect(int x0, int y0, int x1, int y1, int value) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (Px(x, y) == value) return true;
    return false;
}

// Works only for value 0 or 1, because the opposite is taken with !value. An empty rectangle
// passes.
bool AllInRect(int x0, int y0, int x1, int y1, int value) {
    return !AnyInRect(x0, y0, x1, y1, !value);
}

class BasicUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The refresh node has to exist before the first flush, and the frame outlives each test,
        // so it is cleared here.
        root_.write("/proc/glcd/refresh", "");
        FillScreen(0);
    }
    testsupport::SandboxRoot root_;
};

TEST_F(BasicUiTest, ShowInfoDrawsThreeBandsWithInverseTitle) {
    const char* lines[5] = {"  Upgrade Mode ", "Get Rom Failed.", "", "four", "five"};
    ASSERT_EQ(ShowInfo(lines, 5), 0);
    // Title band: set background at its corners, clear text pixels inside.
    for (auto [x, y] : {std::pair{0, 0}, {479, 0}, {0, 25}, {479, 25}})
        EXPECT_EQ(Px(x, y), 1) << x << "," << y;
    EXPECT_TRUE(AnyInRect(0, 0, 479, 25, 0));
    // Line 2 is plain, left-aligned text; line 3 is empty; line 4 is not shown.
    for (auto [x, y] : {std::pair{0, 26}, {479, 26}, {0, 51}, {479, 51}})
        EXPECT_EQ(Px(x, y), 0) << x << "," << y;
    EXPECT_TRUE(AnyInRect(1, 26, 40, 51, 1));
    // Nothing from column 300 on shows that the short text starts at the left and is not centred.
    EXPECT_TRUE(AllInRect(300, 26, 479, 51, 0));
    EXPECT_TRUE(AllInRect(0, 52, 479, 271, 0));
}

TEST_F(BasicUiTest, ShowInfoRefusesBadArgumentsWithoutDrawing) {
    // A frame of ones exposes a stray clear as well as stray drawing; the copy is needed because
    // ScreenBuffer() points at the live frame.
    FillScreen(1);
    std::vector<uint8_t> before(ScreenBuffer(), ScreenBuffer() + kScreenBytes);
    const char* lines[1] = {"x"};
    UpgraderUi ui;
    ui.ShowInfo(lines, 0);
    ui.ShowInfo(nullptr, 2);
    EXPECT_EQ(std::memcmp(before.data(), ScreenBuffer(), kScreenBytes), 0);
}

TEST_F(BasicUiTest, NullLinesDrawAsEmpty) {
    const char* lines[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(ShowInfo(lines, 3), 0);
    // With no text to cut out, the inverse title is a solid band of 26 rows.
    EXPECT_TRUE(AllInRect(0, 0, 479, 25, 1));
    EXPECT_TRUE(AllInRect(0, 26, 479, 271, 0));
}

TEST_F(BasicUiTest, ProgressBarWidths) {
    struct Case {
        int percentage;
        // Width is 396 * percentage / 100, rounded down and clamped to 0..396: 1 gives 3.96, so 3,
        // and 150 gives 396. Going from 150 to -20 also shows that a redraw erases the longer bar
        // before it.
        int width;
    } cases[] = {{0, 0}, {50, 198}, {100, 396}, {150, 396}, {-20, 0}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percentage);
        EXPECT_EQ(ProgressWidth(c.percentage), c.width);
        ShowProgress(c.percentage);
        EXPECT_EQ(Px(40, 220), 1);  // outer frame
        EXPECT_EQ(Px(443, 239), 1);
        EXPECT_EQ(Px(42, 222), 0);  // plain inner part
        if (c.width > 0) {
            EXPECT_TRUE(AllInRect(44, 224, 44 + c.width - 1, 235, 1));
        }
        // At 50 the bar covers columns 44 to 241 and 242 to 441 must be clear; even a full bar
        // ends at 439, leaving two clear columns.
        EXPECT_TRUE(AllInRect(44 + c.width, 224, 441, 235, 0));
    }
}

TEST_F(BasicUiTest, NewDialogReplacesThePreviousOne) {
    const char* lines[2] = {"Title", "line"};
    ShowInfo(lines, 2);
    ShowProgress(100);
    EXPECT_TRUE(AllInRect(0, 0, 479, 219, 0));
    ShowMessage("Done");
    EXPECT_TRUE(AllInRect(0, 0, 479, 122, 0));
    // The single message line is centred vertically: (272 - 26) / 2 = 123, so it fills rows 123 to
    // 148.
    EXPECT_TRUE(AnyInRect(0, 123, 479, 148, 1));
    EXPECT_TRUE(AllInRect(0, 149, 479, 271, 0));
}

TEST_F(BasicUiTest, FailedInfoAppendsANonZeroCode) {
    // Same text, with and without ":7": the longer line reaches further right.
    ShowUpgradingFailedInfo("Write failed", 0);
    std::vector<uint8_t> plain(ScreenBuffer(), ScreenBuffer() + kScreenBytes);
    ShowUpgradingFailedInfo("Write failed:7", 0);
    std::vector<uint8_t> longer(ScreenBuffer(), ScreenBuffer() + kScreenBytes);
    ShowUpgradingFailedInfo("Write failed", 7);
    // Equality also proves that code 0 adds nothing: a ":0" suffix would make the earlier frame
    // differ from this one.
    EXPECT_EQ(std::memcmp(longer.data(), ScreenBuffer(), kScreenBytes), 0);
    EXPECT_NE(std::memcmp(plain.data(), ScreenBuffer(), kScreenBytes), 0);
}

TEST_F(BasicUiTest, FillAndFlushWriteTheFrameAndAskForARefresh) {
    // Set first, then clear, so each pass must replace the file's content; the exact size rules
    // out appending.
    for (int set : {1, 0}) {
        UpgraderUi().FillScreen(set);
        std::string fb = root_.read("/dev/fb0");
        ASSERT_EQ(fb.size(), static_cast<size_t>(kScreenBytes));
        EXPECT_EQ(fb, std::string(kScreenBytes, set ? '\xFF' : '\0'));
        // The explicit length keeps the trailing NUL, which is part of the expected request.
        EXPECT_EQ(root_.read("/proc/glcd/refresh"), std::string("1\0", 2));
    }
    ShowProgress(50);
    EXPECT_EQ(std::memcmp(root_.read("/dev/fb0").data(), ScreenBuffer(), kScreenBytes), 0);
}

TEST_F(BasicUiTest, PixelAddressingAndPageHelperBounds) {
    SetPixel(9, 1, true);  // bit (9 + 480) % 8 = 1 of byte 61
    EXPECT_EQ(ScreenBuffer()[61], 0x02);
    EXPECT_EQ(Px(9, 1), 1);
    // Row 272 is the first below the screen; -1 keeps "outside" distinct from a clear pixel.
    EXPECT_EQ(Px(0, 272), -1);
    EXPECT_EQ(Px(-1, 0), -1);

    // The page helpers address the same buffer with 132 bytes per page of eight rows: 10 / 8 = 1,
    // 132 + 5 = 137, 10 % 8 = 2.
    EXPECT_EQ(SetBitVByte(5, 10), 0);  // page 1, byte 137, bit 2
    EXPECT_EQ(ScreenBuffer()[137], 0x04);
    EXPECT_EQ(GetBitVByte(5, 10), 1);
    EXPECT_EQ(ClearBitVByte(5, 10), 0);
    EXPECT_EQ(ScreenBuffer()[137], 0x00);

    std::vector<uint8_t> before(ScreenBuffer(), ScreenBuffer() + kScreenBytes);
    EXPECT_EQ(SetBitVByte(0, 124 * 8), -1);  // 124 * 132 is past the buffer
    EXPECT_EQ(SetBitVByte(0, -1), -1);
    // Page 123 starts inside the buffer at 16236, but column 100 lands on 16336, past its 16320
    // bytes, so the limit applies to the whole offset.
    EXPECT_EQ(GetBitVByte(100, 123 * 8), -1);
    EXPECT_EQ(std::memcmp(before.data(), ScreenBuffer(), kScreenBytes), 0);
}

TEST_F(BasicUiTest, InitOpensTheDisplayOnce) {
    UpgraderUi ui;
    EXPECT_EQ(ui.Init("/app/bin/upgrader", nullptr), 0);
    EXPECT_EQ(ui.Init("/app/bin/upgrader", nullptr), 0);
}

TEST(BasicUiDisplay, FailingDeviceLeavesTheDialogsGoingOn) {
    unsetenv("DEVICE_ROOT");  // every device path refused
    const char* lines[1] = {"x"};
    // A failed flush does not turn into a failed dialog; the pixel below shows that the title
    // still reached memory.
    EXPECT_EQ(ShowInfo(lines, 1), 0);
    EXPECT_EQ(Px(0, 0), 1);
}

}  // namespace

namespace {

// Stands in for the misc device: it logs each request, even one it then fails, and keeps the last
// LED value written.
class FakeMisc : public BoardDevice {
public:
    int ioctl(int, unsigned long request, void* arg) override {
        requests.push_back(request);
        if (fail) {
            errno = EIO;
            return -1;
        }
        int* value = static_cast<int*>(arg);
        if (request == 0x40044D07) {
            // Only this request reads the caller's int; the others write to it. The fixed 7
            // differs from the LED value, so a mixed-up getter would show.
            led = *value;
        } else {
            *value = request == 0x80044D0A ? 7 : led;
        }
        return 0;
    }
    std::vector<unsigned long> requests;
    int led = 0;
    bool fail = false;
};

TEST(BasicUiDisplay, LedAndBacklightGoThroughTheMiscDevice) {
    FakeMisc misc;
    // The board layer is given the address of a local object, so it must be unregistered before
    // the test returns.
    board_register_device("/dev/input/misc0", &misc);
    int on = 1;
    EXPECT_EQ(devctrl_set_led(&on), 0);
    EXPECT_EQ(devctrl_get_led(), 1);
    EXPECT_EQ(devctrl_get_bklight(), 7);
    EXPECT_EQ(misc.requests, (std::vector<unsigned long>{0x40044D07, 0x80044D08, 0x80044D0A}));
    misc.fail = true;
    EXPECT_EQ(devctrl_set_led(&on), -1);
    // The fake still holds 1 here, so the 0 is the getter's own answer to a failed request.
    EXPECT_EQ(devctrl_get_led(), 0);
    EXPECT_EQ(devctrl_get_bklight(), 0);
    board_unregister_device("/dev/input/misc0");
    EXPECT_EQ(devctrl_set_bklight(1), 0);
    EXPECT_EQ(devctrl_set_lcd_power(1), 0);
    unsetenv("DEVICE_ROOT");
    EXPECT_EQ(devctrl_set_led(&on), -1);  // no device at all
    EXPECT_EQ(devctrl_get_led(), 0);
}

}  // namespace
