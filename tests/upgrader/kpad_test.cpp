/*
 * Drives the key pad dialog at three levels. The fixture tests feed key codes and ticks straight
 * into the shared Dialog() state and look at the boxes afterwards. The device tests run the reader
 * in a child process, because its thread outlives the call that starts it. The last test joins the
 * parts: a fake input device feeds the reader thread, and the dialog loop on another thread takes
 * the keys one at a time.
 */
#include "upgrader/kpad.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FakeInput.h"
#include "support/SandboxRoot.h"
#include "upgrader/basicUI.h"

using namespace basicui;

namespace {

// Stands for a timer tick in a key list; it is negative so that it can't be mistaken for one of
// the key codes used here.
constexpr int kTick = -1;

// Widget 1 an edit box, 2 a password box, 9 the mode button; focus on 1.
DialogDesc BoxDialog() {
    DialogDesc d;
    d.initialFocus = 1;
    d.firstFocus = 1;
    d.lastFocus = 2;
    d.widgets[0] = WidgetDesc{0, 0, 480, 26};
    d.widgets[1] = WidgetDesc{0, 27, 480, 26, 300};
    d.widgets[1].kind = kWidgetEdit;
    d.widgets[2] = WidgetDesc{0, 54, 480, 26, 300};
    d.widgets[2].kind = kWidgetPassword;
    d.widgets[9] = WidgetDesc{120, 246, 116, 26};
    return d;
}

class KeyHandlerTest : public ::testing::Test {
protected:
    // LayOut takes the starting texts and focus from the description, while desc keeps pointing at
    // desc_, where accepted values are written back. Tests with several cases call this again to
    // start from empty boxes.
    void SetUp() override {
        desc_ = BoxDialog();
        Dialog().desc = &desc_;
        Dialog().LayOut(desc_);
    }
    // Runs keys (kTick for a tick) and gives the last key's result.
    int Run(const std::vector<int>& keys) {
        int result = 0;
        for (int k : keys) {
            if (k == kTick) {
                Dialog().Tick();
            } else {
                result = Dialog().HandleKey(k);
            }
        }
        return result;
    }
    Widget& Box(int i) { return Dialog().widgets[i]; }

    testsupport::SandboxRoot root_;
    DialogDesc desc_;
};

TEST_F(KeyHandlerTest, MultiTapEntry) {
    // Code 33 steps the input mode from abc to 123, 1Ab, ABC and back, so {33, 33, 2, 2} types in
    // 1Ab: the first tap gives 2 and the second turns it into a. In {2, tick, tick, 3, 15, 4} the
    // text is "ad", the cursor steps back to 1, and g goes in between: "agd" with the cursor at 2.
    struct Case {
        const char* name;
        std::vector<int> keys;
        const char* value;
        int cursor;
        int result;
    } cases[] = {
        {"three quick 2s give c", {2, 2, 2}, "c", 1, 0},
        {"2, two ticks, 2 gives aa", {2, kTick, kTick, 2}, "aa", 2, 0},
        {"one tick keeps the cycle", {2, kTick, 2}, "b", 1, 0},
        {"cycle wraps", {7, 7, 7, 7, 7}, "p", 1, 0},
        {"mode 123 never cycles", {33, 2, 2}, "22", 2, 0},
        {"key 0 in mode ABC: space, then 0", {33, 33, 33, 10, 10}, "0", 1, 0},
        {"key 0 in mode ABC once", {33, 33, 33, 10}, " ", 1, 0},
        {"mode 1Ab starts with the digit", {33, 33, 2, 2}, "a", 1, 0},
        {"symbols in mode abc", {11, 11, 11, 11}, "@", 1, 0},
        {"symbols in mode 123", {33, 11, 11, 11}, ":", 1, 0},
        {"hash", {12}, "#", 1, 0},
        {"another key starts a new character", {2, 3}, "ad", 2, 0},
        {"delete before the cursor", {2, kTick, kTick, 3, 18}, "a", 1, 0},
        {"second delete code", {2, 34}, "", 0, 0},
        {"delete at the start", {18}, "", 0, -1},
        {"cursor left then insert", {2, kTick, kTick, 3, 15, 4}, "agd", 2, 0},
        {"cursor stays inside the text", {15, 16, 2, 16, 16}, "a", 1, 0},
        {"cursor move ends the cycle", {2, 15, 16, 2}, "aa", 2, 0},
        {"unknown code only redraws", {99}, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture object, so the text, cursor and mode of the case before must
        // be cleared.
        SetUp();
        EXPECT_EQ(Run(c.keys), c.result);
        EXPECT_STREQ(Box(1).value, c.value);
        EXPECT_EQ(Box(1).cursor, c.cursor);
    }
}

TEST_F(KeyHandlerTest, FullValueTakesNoMoreCharacters) {
    // 63 characters and the terminator are the most a box holds; one more must be refused without
    // changing the text.
    std::string full(63, 'x');
    snprintf(desc_.widgets[1].value, sizeof desc_.widgets[1].value, "%s", full.c_str());
    Dialog().LayOut(desc_);
    // The delete further down removes the character before the cursor and is refused at the start
    // of the text, so the cursor is moved right first.
    EXPECT_EQ(Run({16, 16}), 0);
    EXPECT_EQ(Run({2}), -1);
    EXPECT_EQ(std::string(Box(1).value), full);
    EXPECT_EQ(InsertChar(Box(1), 'y'), -1);
    // 62 characters still take one more.
    Run({18});
    EXPECT_EQ(Run({2}), 0);
    EXPECT_EQ(strlen(Box(1).value), 63u);
}

TEST_F(KeyHandlerTest, FocusMovesWrapAndCarryTheInputMode) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        int focus;
        int mode;
    } cases[] = {
        {"next", {14}, 2, 1},
        {"next wraps from the last", {14, 14}, 1, 1},
        {"previous wraps from the first", {13}, 2, 1},
        {"mode goes with the focus", {33, 14}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Run(c.keys);
        EXPECT_EQ(Dialog().focus, c.focus);
        EXPECT_TRUE(Box(c.focus).focused);
        // The boxes are numbered 1 and 2, so 3 minus the focused one is the other.
        EXPECT_FALSE(Box(3 - c.focus).focused);
        EXPECT_EQ(Box(c.focus).inputMode, c.mode);
    }
    SetUp();
    Run({2, 14});
    // Leaving a box ends its multi-tap at once: the count is set to 2, the age at which the same
    // key starts a new character, so a tap after coming back can't change the old letter.
    EXPECT_FALSE(Box(1).pending);
    EXPECT_EQ(Box(1).tickCount, 2);
    EXPECT_FALSE(Box(1).cursorShown);
    Run({13});
    EXPECT_TRUE(Box(1).cursorShown);
}

TEST_F(KeyHandlerTest, FocusScrollsWhenMoreThanFourBoxes) {
    desc_.firstFocus = 1;
    desc_.lastFocus = 6;
    Dialog().LayOut(desc_);
    std::vector<int> scrolls;
    for (int i = 0; i < 6; ++i) {
        Run({14});
        scrolls.push_back(Dialog().scroll);
    }
    // Going forward, the view moves only when the focus passes the fourth box: focus 5 gives 1,
    // focus 6 gives 2, and wrapping to 1 gives 0 again.
    EXPECT_EQ(scrolls, (std::vector<int>{0, 0, 0, 1, 2, 0}));  // focus 2..6, then 1
    Run({13});
    EXPECT_EQ(Dialog().focus, 6);
    // Wrapping backwards to the same box 6 gives 3, not 2, so the scroll depends on the way taken
    // and not on the focus alone.
    EXPECT_EQ(Dialog().scroll, 3);
}

TEST_F(KeyHandlerTest, FocusRangePastTheWidgetsMovesNothing) {
    desc_.initialFocus = 11;
    desc_.lastFocus = 200;
    Dialog().LayOut(desc_);
    // With the range reaching to 200, a step would leave the widgets, so next and previous are
    // both taken without an error but move nothing.
    for (int key : {14, 13}) {
        EXPECT_EQ(Run({key}), 0);
        EXPECT_EQ(Dialog().focus, 11);
    }
}

TEST_F(KeyHandlerTest, InputModeKeyCyclesAndNamesTheMode) {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        Run({33});
        names.push_back(Box(9).label);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"123", "1Ab", "ABC", "abc"}));
    // Four presses come full circle to mode 1, which is abc. Mode numbers without a name of their
    // own, such as 7 and -1, fall back to abc as well.
    EXPECT_EQ(Box(1).inputMode, 1);
    EXPECT_STREQ(InputModeName(7), "abc");
    EXPECT_STREQ(InputModeName(-1), "abc");
}

TEST_F(KeyHandlerTest, TickAgesTheMultiTap) {
    Run({2});
    EXPECT_TRUE(Box(1).pending);
    Run({kTick});
    EXPECT_EQ(Box(1).tickCount, 1);
    EXPECT_TRUE(Box(1).cursorShown);
    Run({kTick});
    // At two ticks the tap is still pending, yet the same key already starts a new character, as
    // the "aa" case of the entry test shows. Only the third tick clears the flag.
    EXPECT_EQ(Box(1).tickCount, 2);
    EXPECT_TRUE(Box(1).pending);
    Run({kTick});
    EXPECT_FALSE(Box(1).pending);
    EXPECT_TRUE(Box(1).cursorShown);  // on, off, on
}

TEST_F(KeyHandlerTest, AcceptCopiesValuesBackAndCancelDoesNot) {
    EXPECT_EQ(Run({2, 14, 3}), 0);
    // Cancel returns 2 but leaves the boxes as they are, so the accept that follows can still copy
    // "a" and "d" into the description.
    EXPECT_EQ(Run({32}), 2);
    EXPECT_STREQ(desc_.widgets[1].value, "");
    EXPECT_EQ(Run({17}), 1);
    EXPECT_STREQ(desc_.widgets[1].value, "a");
    EXPECT_STREQ(desc_.widgets[2].value, "d");
    EXPECT_EQ(Run({35}), 1);
}

TEST_F(KeyHandlerTest, RefusedKeys) {
    desc_.initialFocus = 0;  // a text widget
    Dialog().LayOut(desc_);
    EXPECT_EQ(Run({2}), -1);
    EXPECT_STREQ(Box(0).value, "");
    desc_.initialFocus = kNoFocus;
    Dialog().LayOut(desc_);
    EXPECT_EQ(Run({2}), -1);
    // Without a focused widget even the cancel code is refused, instead of returning 2.
    EXPECT_EQ(Run({32}), -1);
    EXPECT_EQ(MultiTapChars(1, 'x'), nullptr);
    // The order is the tapping order: four taps on code 11 in mode abc stop at the fourth
    // character, @.
    EXPECT_STREQ(MultiTapChars(0, '*'), "*.!@$^-_+{}[]():;\"/,'<>~#");
    EXPECT_EQ(strlen(MultiTapChars(3, '*')), 25u);
}

TEST(KeyPad, UnopenableDeviceEndsTheReaderAndNoKeyComes) {
    testsupport::ChildResult r = testsupport::runInChild([] {
        unsetenv("DEVICE_ROOT");  // the device path is refused
        // The first call sets the reader going; the second must then return 0 at once or later,
        // but never a key.
        ReadKey();
        return ReadKey() == 0 && PendingKey() == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_NE(r.out.find("can't open /dev/input/event0.\n"), std::string::npos) << r.out;
}

// An input device that fails or ends is read once and given up, with one
// line, instead of being read again at full speed.
TEST(KeyPad, DeviceThatFailsOrEndsIsGivenUpOnce) {
    struct EndingInput : BoardDevice {
        explicit EndingInput(int err) : err_(err) {}
        int open(int flags) override {
            int fd = BoardDevice::open(flags);
            if (fd >= 0 && ::write(peer(), "", 1) != 1) return -1;  // polls readable
            return fd;
        }
        // Leaves the byte written in open unread, so the device keeps polling readable and a
        // reader that didn't give up would come back here and raise the count.
        ssize_t read(int, void*, size_t) override {
            std::lock_guard<std::mutex> lock(mutex);
            ++reads;
            errno = err_;
            return err_ ? -1 : 0;
        }
        // Closing the device is the sign that the reader has given up, so it wakes the waiting
        // main thread.
        int close(int fd) override {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            cv.notify_all();
            return BoardDevice::close(fd);
        }
        int err_;
        // Guards reads and closed, which the reader thread writes and the main thread of the child
        // reads.
        std::mutex mutex;
        std::condition_variable cv;
        int reads = 0;
        bool closed = false;
    };
    for (int err : {EIO, 0}) {
        SCOPED_TRACE(err);
        // Made here, so that it is removed although the child leaves with _exit.
        testsupport::SandboxRoot root;
        testsupport::ChildResult r = testsupport::runInChild([err]() -> int {
            EndingInput input(err);
            board_register_device("/dev/input/event0", &input);
            ReadKey();
            std::unique_lock<std::mutex> lock(input.mutex);
            // The predicate also covers a close that came before the wait began. The lock is held
            // again afterwards, so the count can't change between printing and checking it.
            bool closed = input.cv.wait_for(lock, std::chrono::seconds(10), [&] { return input.closed; });
            printf("reads=%d\n", input.reads);
            // The reader may still spin on the device, so leave at once.
            fflush(stdout);
            _exit(closed && input.reads == 1 ? 0 : 1);
        });
        EXPECT_TRUE(r.exitedWith(0)) << r.out;
        const std::string line = std::string("kpad_thread no key read: ") + (err ? strerror(err) : "end of file");
        size_t at = r.out.find(line);
        EXPECT_NE(at, std::string::npos) << r.out;
        // Searches behind the first message, so a second one, from a repeated read, is caught.
        EXPECT_EQ(r.out.find("no key read", at + line.size()), std::string::npos) << r.out;
    }
}

// The whole road: reader thread, dialog loop, key pad device.
TEST(UserSettingDialog, EntersAndCancelsThroughTheKeyPad) {
    // Tried in a child, so that a thread that can't be started ends the child and not the whole
    // test run.
    if (!testsupport::runInChild([] {
             std::thread([] {}).join();
             return 0;
         }).exitedWith(0))
        GTEST_SKIP() << "this emulator cannot start threads";
    testsupport::SandboxRoot root;
    // The reader thread lives as long as the process, and so does its device.
    static testsupport::FakeInput* input = new testsupport::FakeInput;
    board_register_device("/dev/input/event0", input);

    auto press = [](int code) {
        input->Press(code);
        // Two waits, because a key passes two hands: the reader thread empties the device, then
        // the dialog takes the pending key.
        ASSERT_TRUE(input->WaitDrained());
        // The dialog polls every 50 ms; the key must be taken before the next.
        for (int i = 0; i < 10000 && PendingKey() != 0; ++i) usleep(1000);
        ASSERT_EQ(PendingKey(), 0);
    };

    char user[8] = "old";
    // Room for exactly one more character and the terminator, which the accepted "pwd" uses up.
    char passwd[4] = "pw";
    UserSetting record{user, sizeof user, passwd, sizeof passwd};
    auto dialog = std::async(std::launch::async, [&] { return OpenUserSetting(&record); });
    // Three moves right reach the end of "old" and two quick 2s add b; after 14 the second box
    // gets d behind "pw", and 17 accepts.
    for (int code : {16, 16, 16, 2, 2, 14, 16, 16, 3, 17}) press(code);
    ASSERT_EQ(dialog.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(dialog.get(), 1);
    EXPECT_EQ(record.result, 1);
    EXPECT_STREQ(user, "oldb");
    EXPECT_STREQ(passwd, "pwd");

    // The buffer is already full, so the letter typed into the box would not fit; cancelling must
    // leave it alone.
    char longUser[3] = "ab";
    UserSetting cancelled{longUser, sizeof longUser, passwd, sizeof passwd};
    dialog = std::async(std::launch::async, [&] { return OpenUserSetting(&cancelled); });
    for (int code : {2, 32}) press(code);
    ASSERT_EQ(dialog.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(dialog.get(), 2);
    EXPECT_EQ(cancelled.result, 2);
    EXPECT_STREQ(longUser, "ab");

    // Called on this thread with no key to follow, so it has to fail before waiting for input.
    UserSetting missing{nullptr, 0, passwd, sizeof passwd};
    EXPECT_EQ(OpenUserSetting(&missing), -1);
}

}  // namespace
