/*
 * Checks how the INI reader finds a value and what it leaves in the caller's buffer, and how
 * version reading copes with a FIFO. The string tests write a text to a fresh file and go through
 * loading, search, copying and trimming in one call; the position test calls the search and load
 * steps directly. The version test works in a sandbox root and reads on a second thread, since a
 * blocked read can only be noticed from outside.
 */
#include "upgrader/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "support/SandboxRoot.h"
#include "support/TempDir.h"
#include "upgrader/UpgraderControl.h"

namespace {

class IniTest : public ::testing::Test {
protected:
    // The counter gives a new name per call, so one test can hold several files. Binary mode keeps
    // CR and CRLF as written, and the temporary stream closes at the end of its statement, so the
    // text is written out before the path is returned.
    std::string File(const std::string& text) {
        std::string path = dir_.file("f" + std::to_string(++count_) + ".ini");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    testsupport::TempDir dir_;
    int count_ = 0;
};

TEST_F(IniTest, GetString) {
    // size is what the reader is told, not the real size of out. With size 5 and the value "
    // abcdef", four characters are copied, "   a", and trimming leaves "a"; trimming first would
    // give "abcd".
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        int found;
        const char* value;
        int size = 64;
    } cases[] = {
        {"plain", "[Version]\nkernel=4.19\n", "Version", "kernel", 1, "4.19"},
        {"blanks in the brackets", "[ \tVersion ]\nkernel=1\n", "Version", "kernel", 1, "1"},
        {"blank before [ starts no section", " [Version]\nkernel=1\n", "Version", "kernel", 0, "dflt"},
        {"case-sensitive", "[version]\nkernel=1\n", "Version", "kernel", 0, "dflt"},
        {"trimmed key and value", "[Version]\n \tkernel \t=  4.19 \t\n", "Version", "kernel", 1, "4.19"},
        {"note after ; stays", "[Version]\nkernel=4.19 ; old\n", "Version", "kernel", 1, "4.19 ; old"},
        {"comment line", "[Version]\n;kernel=9\nkernel=2\n", "Version", "kernel", 1, "2"},
        {"only a comment", "[Version]\n;kernel=9\n", "Version", "kernel", 0, "dflt"},
        {"split at the first =", "[Version]\nkernel=a=b\n", "Version", "kernel", 1, "a=b"},
        {"CR line ends", "[Other]\rkernel=0\r[Version]\rrootfs=3\rkernel=2\r", "Version", "kernel", 1, "2"},
        {"CRLF line ends", "[Version]\r\nrootfs=3\r\nkernel=2\r\n", "Version", "kernel", 1, "2"},
        {"key in another section", "[A]\nkernel=1\n[Version]\nrootfs=2\n", "Version", "kernel", 0, "dflt"},
        {"second section of the name", "[Version]\nrootfs=2\n[A]\nx=1\n[Version]\nkernel=5\n", "Version",
         "kernel", 1, "5"},
        {"0xFF ends the text", std::string("[Version]\nrootfs=1\n\xFFkernel=2\n"), "Version", "kernel", 0,
         "dflt"},
        {"section without ]", "[Version\nkernel=1\n", "Version\nkernel=1", "kernel", 0, "dflt"},
        {"empty value", "[Version]\nkernel=\n", "Version", "kernel", 1, ""},
        {"blank value", "[Version]\nkernel= \t \n", "Version", "kernel", 1, ""},
        {"last line without end", "[Version]\nkernel=7", "Version", "kernel", 1, "7"},
        {"copied, then trimmed", "[Version]\nkernel=   abcdef\n", "Version", "kernel", 1, "a", 5},
        {"small buffer", "[Version]\nkernel=abcdef\n", "Version", "kernel", 1, "abc", 4},
        {"small buffer default", "[Version]\n", "Version", "kernel", 0, "dfl", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        // The fill leaves no zero byte behind, so a missing terminator shows up as extra Z
        // characters after the value.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(ini_get_string(c.section, c.key, out, c.size, "dflt", File(c.text).c_str()), c.found);
        EXPECT_STREQ(out, c.value);
    }
}

TEST_F(IniTest, MissingFileAndNullArguments) {
    char out[16] = "keep";
    EXPECT_EQ(ini_get_string("Version", "kernel", out, 8, "255.255.255.255", dir_.file("none").c_str()), 0);
    EXPECT_STREQ(out, "255.255");  // at most size - 1, terminated
    std::string path = File("[Version]\nkernel=1\n");
    // Refilled so that the next calls can prove they write nothing: with a null section, key or
    // path not even the default is copied.
    snprintf(out, sizeof out, "keep");
    EXPECT_EQ(ini_get_string(nullptr, "kernel", out, sizeof out, "d", path.c_str()), 0);
    EXPECT_EQ(ini_get_string("Version", nullptr, out, sizeof out, "d", path.c_str()), 0);
    EXPECT_EQ(ini_get_string("Version", "kernel", out, sizeof out, "d", nullptr), 0);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(ini_get_string("Version", "kernel", nullptr, 4, "d", path.c_str()), 0);
    EXPECT_EQ(ini_get_string("Version", "absent", out, sizeof out, nullptr, path.c_str()), 0);
    EXPECT_STREQ(out, "keep");
}

TEST_F(IniTest, FindValuePositionsAndLoadLimit) {
    const char* text = "x\n[Version]\n  kernel = 4.19 \nrootfs=1\n";
    int s, b, ks, ke, vs, ve;
    ASSERT_EQ(ini_find_value("Version", "kernel", text, &s, &b, &ks, &ke, &vs, &ve), 1);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(b, 14);  // white space after "]" is skipped, the next line's included
    // Both ranges are half open and untrimmed: the key runs from 14 to the = at 21, the value from
    // 22 to the line end at 28.
    EXPECT_EQ(std::string(text + ks, text + ke), "kernel ");
    EXPECT_EQ(std::string(text + vs, text + ve), " 4.19 ");

    std::string big(kIniBufferSize + 100, 'a');
    std::unique_ptr<char[]> buf(new char[kIniBufferSize]);
    int length = -1;
    ASSERT_EQ(ini_load_file(File(big).c_str(), buf.get(), &length), 1);
    // An overlong file is cut, not refused; the last byte of the buffer is kept for the
    // terminator.
    EXPECT_EQ(length, kIniBufferSize - 1);
    EXPECT_EQ(buf[kIniBufferSize - 1], '\0');
    EXPECT_EQ(ini_load_file(dir_.file("none").c_str(), buf.get(), &length), 0);
}

// Anyone may leave a FIFO where the version file belongs: reading the
// versions must neither wait for a writer nor take the FIFO for a file.
TEST(VersionConf, FifoCountsAsAbsentWithoutWaiting) {
    testsupport::SandboxRoot root;
    const std::string fifo = root.path("/app/version.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UpgraderControl ctl;
    auto done = std::async(std::launch::async, [&] { ctl.ReadVersionConf(); });
    // The future from std::async waits in its destructor, so leaving the test with the reader
    // still stuck would hang.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Lets the stuck reader go (a writer that closes at once) so that the
        // test fails instead of hanging.
        for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
             ++i) {
            // A non-blocking open for writing fails while no reader has the FIFO open, hence the
            // retries. Once it succeeds, the close gives the reader end of file.
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) close(w);
        }
        done.wait();
        FAIL() << "reading the versions waited on a FIFO";
    }
    ASSERT_EQ(ctl.partitions.size(), static_cast<size_t>(UpgraderControl::kKindCount));
    for (const auto& p : ctl.partitions) EXPECT_EQ(p->installedVersion, "255.255.255.255");
    EXPECT_EQ(ctl.installedUpgraderVersion, "255.255.255.255");

    // A regular file there is read as before.
    unlink(fifo.c_str());
    root.write("/app/version.conf", "[Version]\nkernel=4.19.0.1\nupgrader=1.0.0.10\n");
    // A fresh object, so that no value can be left over from the first read.
    UpgraderControl again;
    again.ReadVersionConf();
    EXPECT_EQ(again.partitions[2]->installedVersion, "4.19.0.1");
    EXPECT_EQ(again.installedUpgraderVersion, "1.0.0.10");
}

}  // namespace
