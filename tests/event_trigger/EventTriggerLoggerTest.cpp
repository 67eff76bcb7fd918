/*
 * Covers the logger's handler and formatting, the scoped mutex lock, the bounded conversion of
 * character fields to std::string, and the layout and zeroed start of the boundary records.
 * LoggerTest installs a fake host as the handler and reads back what reaches it; the remaining
 * tests use no handler.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "event_trigger/EventTriggerInterface.h"
#include "support/FakeRuleHandler.h"

using testsupport::FakeRuleHandler;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { EventTriggerLogger::SetHandler(&host); }
    // The handler is a pointer to this fixture's member, so it is cleared before the member is
    // destroyed.
    void TearDown() override { EventTriggerLogger::SetHandler(nullptr); }
    FakeRuleHandler host;
};

TEST_F(LoggerTest, EachLevelReachesTheHostWithItsOrigin) {
    EventTriggerLogger::Debug("M.cpp", "F", 1, "d%d", 0);
    EventTriggerLogger::Info("M.cpp", "F", 2, "i%s", "1");
    EventTriggerLogger::Warn("M.cpp", "F", 3, "w");
    // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowed argument would change the
    // text.
    EventTriggerLogger::Error("M.cpp", "G", 4, "e%lld", static_cast<long long>(1) << 40);
    auto logs = host.Logs();
    ASSERT_EQ(logs.size(), 4u);
    const EventTriggerLogLevel levels[] = {EventTriggerLogLevel::Debug, EventTriggerLogLevel::Info,
                                           EventTriggerLogLevel::Warn, EventTriggerLogLevel::Error};
    const char* texts[] = {"d0", "i1", "w", "e1099511627776"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(logs[i].level, levels[i]);
        // Pins the numeric values of the levels, 0 for Debug up to 3 for Error.
        EXPECT_EQ(static_cast<int>(logs[i].level), i);
        EXPECT_EQ(logs[i].text, texts[i]);
        EXPECT_EQ(logs[i].line, i + 1);
    }
    EXPECT_EQ(logs[3].function, "G");
}

TEST_F(LoggerTest, LongLineIsCutAt1023Characters) {
    std::string longText(3000, 'x');
    // Index 1022 holds the last of the 1023 characters kept, so a 'y' at the end shows exactly
    // where the cut falls.
    longText[1022] = 'y';
    EventTriggerLogger::Warn("M.cpp", "F", 1, "%s", longText.c_str());
    auto logs = host.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text.size(), 1023u);
    EXPECT_EQ(logs[0].text.back(), 'y');
}

TEST_F(LoggerTest, NoHandlerOrNoFormatWritesNothing) {
    // This call has a handler but no format; the later one has a format but no handler. Neither
    // may reach the host.
    EventTriggerLogger::Info("M.cpp", "F", 1, nullptr);
    EventTriggerLogger::SetHandler(nullptr);
    EventTriggerLogger::Error("M.cpp", "F", 1, "dropped");
    EXPECT_TRUE(host.Logs().empty());
}

TEST_F(LoggerTest, ConditionalResetKeepsAnotherHandler) {
    FakeRuleHandler other;
    // The reset takes effect only if its argument is the current handler, so an owner that leaves
    // late cannot remove its successor's handler.
    EventTriggerLogger::ResetHandlerIf(&other);
    EXPECT_EQ(EventTriggerLogger::Handler(), &host);
    EventTriggerLogger::SetHandler(&other);
    EventTriggerLogger::ResetHandlerIf(&host);
    EXPECT_EQ(EventTriggerLogger::Handler(), &other);
    EventTriggerLogger::ResetHandlerIf(&other);
    EXPECT_EQ(EventTriggerLogger::Handler(), nullptr);
}

TEST(ScopedPthreadMutexLockTest, NullMutexIsRefusedAndRealMutexIsReleased) {
    {
        ScopedPthreadMutexLock guard(nullptr);
        EXPECT_FALSE(guard.IsLocked());
        // 22 is EINVAL on Linux.
        EXPECT_EQ(guard.Result(), 22);
    }
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        ScopedPthreadMutexLock guard(&mutex);
        EXPECT_TRUE(guard.IsLocked());
        // trylock reports a held mutex without blocking, even on the thread that holds it.
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    }
    // Success shows that the guard's destructor unlocked the mutex. This call takes the lock
    // itself, hence the unlock before the destroy.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

TEST(ToStdStringTest, BoundedConversionNeverReadsPastTheField) {
    // The field ends right at an inaccessible page, so any read past it faults.
    long page = sysconf(_SC_PAGESIZE);
    char* base = static_cast<char*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, static_cast<size_t>(page), PROT_NONE), 0);
    EventTriggerEvent event;
    // Placed so that the last byte of the field is the last byte of the readable page.
    char* field = base + page - sizeof(event.credential);
    std::memset(field, 'c', sizeof(event.credential));
    EXPECT_EQ(ToStdString(field, sizeof(event.credential)), std::string(sizeof(event.credential), 'c'));
    field[5] = '\0';
    EXPECT_EQ(ToStdString(field, sizeof(event.credential)), "ccccc");
    munmap(base, static_cast<size_t>(page) * 2);

    EXPECT_EQ(ToStdString(nullptr), "");
    EXPECT_EQ(ToStdString(nullptr, 10), "");
    EXPECT_EQ(ToStdString("abc"), "abc");
}

TEST(BoundaryRecordsTest, ConstructToZerosAndEmptyTexts) {
    // offsetof is only unconditionally supported for standard-layout types, so these checks come
    // before the ones on member order.
    static_assert(std::is_standard_layout<EventTriggerEvent>::value, "");
    static_assert(std::is_standard_layout<EventTriggerReport>::value, "");
    static_assert(std::is_standard_layout<EventTriggerRuleManagerConfig>::value, "");
    // Reordering these members would break the build instead of silently changing the binary
    // layout.
    static_assert(offsetof(EventTriggerReport, sourceIndex) < offsetof(EventTriggerReport, sourceType), "");
    static_assert(offsetof(EventTriggerEvent, perId) < offsetof(EventTriggerEvent, timestamp) &&
                      offsetof(EventTriggerEvent, timestamp) < offsetof(EventTriggerEvent, doorLogTraceId),
                  "");
    static_assert(sizeof(EventTriggerRuleManagerConfig::dbPath) == 256, "");
    EventTriggerReport report;
    EXPECT_EQ(report.timestamp, 0);
    EXPECT_EQ(report.reportStatus, 0);
    EXPECT_EQ(report.traceId[0], '\0');
    EventTriggerRuleManagerConfig config;
    EXPECT_EQ(config.maxQueueSize, 0u);
    EXPECT_EQ(config.deviceProfile.inputCount, 0);
    // An empty text needs just a zero at index 0; looking at index 255 checks that the array is
    // cleared further in.
    EXPECT_EQ(config.secondPictureDir[255], '\0');
    EventTriggerFact fact;
    EXPECT_FALSE(fact.extInfo.derived);
    EXPECT_EQ(fact.timestamp, 0);
}

}  // namespace
