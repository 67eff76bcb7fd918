/*
 * Tests the logger's level filter, line format, syslog copy and product model lookup. Level, ident
 * and pid are process-wide, so most tests log in a child process and compare its captured output,
 * which leaves the parent at the default level 3. The syslog test logs in the test process itself
 * and therefore restores the level at the end.
 */
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"
#include "support/SyslogCapture.h"

using testsupport::runInChild;
using testsupport::SandboxRoot;

#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"

namespace {

// The children print their own thread ids: compare them as "tid*".
std::string prefix(const char* ident, int pid, int level) {
    // The level is printed as a signed number, so an unsigned -1 appears as "l-1".
    return std::string(ident) + " pid" + std::to_string(pid) + ",tid*,l" + std::to_string(level) + ": ";
}

std::string anyTid(const std::string& out) {
    return std::regex_replace(out, std::regex(",tid[0-9]+,"), ",tid*,");
}

}  // namespace

TEST(Log, LevelsFilterTheFixedFunctions) {
    using Fn = void (*)(const char*, ...);
    // The order matters: the index of each function is its level.
    const Fn fns[] = {log_emerg, log_alert, log_crit, log_err, log_warning, log_notice, log_info, log_debug};
    for (int current : {-1, 0, 3, 7}) {
        SCOPED_TRACE(current);
        auto r = runInChild([&] {
            // Level 3 is left unset, which checks that it is the default.
            if (current != 3) log_set_level(current);
            for (int level = 0; level < 8; ++level) fns[level]("f%d", level);
            return 0;
        });
        std::string expected;
        // The ident is empty and the pid 0 until log_init runs. At level -1 the loop adds nothing,
        // so silence is expected.
        for (int level = 0; level <= current; ++level)
            expected += prefix("", 0, level) + "f" + std::to_string(level) + " \n";
        EXPECT_EQ(expected, anyTid(r.out));
    }
}

TEST(Log, PrintComparesUnsigned) {
    auto r = runInChild([] {
        log_print(4, "not at 3");
        // As unsigned, -1 is the largest value and lies above the threshold 3, so the line is
        // dropped.
        log_print(static_cast<unsigned>(-1), "not at 3 either");
        log_print(3, "three");
        // Now the threshold itself is the largest unsigned value and log_print lets everything
        // through, while log_err, which compares signed, stays silent.
        log_set_level(-1);
        log_err("silent");
        log_print(7, "seven");
        log_print(static_cast<unsigned>(-1), "minus one");
        return 0;
    });
    EXPECT_EQ(
        prefix("", 0, 3) + "three \n" + prefix("", 0, 7) + "seven \n" + prefix("", 0, -1) + "minus one \n",
        anyTid(r.out));
}

TEST(Log, NullOrEmptyFormatPrintsNothing) {
    auto r = runInChild([] {
        log_set_level(7);
        log_emerg(nullptr);
        log_emerg("");
        log_debug("");
        log_print(0, nullptr);
        log_print(0, "");
        return 0;
    });
    EXPECT_EQ("", r.out);
}

TEST(Log, LineBeforeAndAfterInit) {
    SandboxRoot sb;
    auto r = runInChild([] {
        log_err("open %s failed\n", "/dev/a");
        log_init("abcdefghijklmnopqrst", 6);
        // A second log_init has no effect: the next line still carries the first ident, and level
        // 6 still lets it pass.
        log_init("other", 3);
        log_info("v%d", 2);
        log_debug("hidden");
        return 0;
    });
    std::string out = r.out;
    // The child's pid is its main thread's tid.
    size_t cut = out.find("abcdefghijklmn pid");
    ASSERT_NE(std::string::npos, cut) << out;
    std::string first = out.substr(0, cut);
    std::string second = out.substr(cut);
    size_t p = second.find(",tid");
    // The pid starts at 18: 14 letters of ident plus the four characters of " pid".
    int pid = std::stoi(second.substr(18, p - 18));
    // The newline in the message is kept, and the usual space and newline follow it.
    EXPECT_EQ(" pid0,tid" + std::to_string(pid) + ",l3: open /dev/a failed\n \n", first);
    EXPECT_EQ("abcdefghijklmn pid" + std::to_string(pid) + ",tid" + std::to_string(pid) + ",l6: v2 \n",
              second);
}

TEST(Log, IdentAndLongLinesInjectNothing) {
    auto r = runInChild([] {
        // The ident holds conversions; they must come out as plain text and not be run as part of
        // a format.
        log_init("%s%n%d", 7);
        log_err("%s", std::string(5000, 'x').c_str());
        log_err("100%% %s", "done");
        return 0;
    });
    std::string out = r.out;
    size_t nl = out.find(" \n");
    ASSERT_NE(std::string::npos, nl);
    std::string line = out.substr(0, nl);
    // The limit of 4095 covers prefix and text together, so the 5000 letters lose their end while
    // the line ending is still written.
    EXPECT_EQ(4095u, line.size());
    EXPECT_EQ(0u, line.find("%s%n%d pid"));
    EXPECT_EQ(std::string(10, 'x'), line.substr(line.size() - 10));
    EXPECT_NE(std::string::npos, out.find("l3: 100% done \n"));
}

TEST(Log, SyslogGetsTheSameLineAtItsLevel) {
    testsupport::ClearSyslog();
    testing::internal::CaptureStdout();
    log_emerg("e%d", 0);
    log_err("%s", "50% %n%s done");  // conversions in the text stay text
    log_set_level(-1);
    log_print(7, "seven");
    log_set_level(3);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    // Syslog gets the line without the closing space and newline that stdout has.
    for (const std::string& line : testsupport::SyslogLines()) expected += line + " \n";
    EXPECT_EQ(out, expected);
    EXPECT_NE(std::string::npos, out.find(",l3: 50% %n%s done \n")) << out;
    std::vector<int> levels;
    for (int priority : testsupport::SyslogPriorities()) {
        // A priority combines facility and level; LOG_PRI keeps the level.
        levels.push_back(LOG_PRI(priority));
        // No facility falls back to the user facility that openlog names.
        EXPECT_TRUE((priority & LOG_FACMASK) == 0 || (priority & LOG_FACMASK) == LOG_USER) << priority;
    }
    EXPECT_EQ((std::vector<int>{0, 3, 7}), levels);
}

TEST(Log, ProductModel) {
    SandboxRoot sb;
    // 29 is the fallback for a missing file, an empty one or one without a known model; "K2O8" has
    // a letter O. Where the text names two models, the second one is expected.
    struct Case {
        const char* content;  // null: no file
        int model;
    } cases[] = {
        {nullptr, 29},       {"", 29},     {"xxK209yy", 209}, {"K209 K208", 208},
        {"M740\nM741", 741}, {"K2O8", 29}, {"M740", 740},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        std::remove(sb.path("/info/product_model_ex").c_str());
        if (c.content) sb.write("/info/product_model_ex", c.content);
        // A value no case expects, so a load that changes nothing cannot pass.
        ProductModel = 1;
        log_load_product_model();
        EXPECT_EQ(c.model, ProductModel);
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The search must go on past it.
    std::string nulFirst("\0K208", 5);
    sb.write("/info/product_model_ex", nulFirst);
    log_load_product_model();
    EXPECT_EQ(208, ProductModel);

    auto r = runInChild([] {
        log_init("m", 3);
        return ProductModel == 208 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0));
}
