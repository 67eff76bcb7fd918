/*
 * Drives EventTriggerReportScheduler with a fake host, a recording storage and hand-set clocks,
 * following a matched rule from submission to the report, the stored trigger time and the picture
 * uploads. Submission fixes the trace ID and asks the host for pictures; a worker thread then
 * waits for the files, renames them and reports. Tests therefore wait for reports on the host and
 * stop the scheduler before they judge what follows a report. The closing tests call the report
 * builder and the string and file helpers directly, without a worker.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_trigger/EventTriggerClock.h"
#include "event_trigger/EventTriggerReportScheduler.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"
#include "support/RecordingRuleStorage.h"
#include "support/TempDir.h"

using testsupport::FakeRuleHandler;
using testsupport::RecordingRuleStorage;
using testsupport::TempDir;
using PictureWrite = FakeRuleHandler::PictureWrite;

namespace {

// The fact is ten seconds older than the clock, so the two times cannot be mistaken for each
// other: reports, file names and trigger times carry the fact's, the trace key the clock's.
const int64_t kNow = 1700000000;
const int64_t kFactTime = 1699999990;
const EventTriggerPictureType kEvn = EventTriggerPictureType::Evn;
const EventTriggerPictureType kTcevn = EventTriggerPictureType::Tcevn;

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

class ReportSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventTriggerLogger::SetHandler(&host);
        EventTriggerClock::SetNowSeconds(kNow);
        // Must not be 0, which the scheduler takes for a failed clock and which makes a task ready
        // at once.
        EventTriggerClock::SetMonotonicMs(1000);
        evnDir = dir.file("evn");
        tcevnDir = dir.file("tcevn");
        mkdir(evnDir.c_str(), 0755);
        mkdir(tcevnDir.c_str(), 0755);
        fact = testsupport::MakeFact(EventTriggerSourceType::Relay, 1, 5, kFactTime);
        fact.perId = "per-1";
        fact.credential = "card";
        fact.doorLogTraceId = "door-trace";
        rule = testsupport::RuleFor(fact, "uuid-1");
        rule.ruleId = 3;
    }
    void TearDown() override {
        // Release comes first, since a worker held inside a host call could not finish while the
        // scheduler is torn down. The scheduler then goes before the log handler and the clocks
        // are reset, as its worker uses both.
        host.ReleaseHold();
        scheduler.reset();
        EventTriggerLogger::SetHandler(nullptr);
        EventTriggerClock::UseRealClocks();
    }

    void Start(const std::string& first, const std::string& second) {
        // The new scheduler is built before reset destroys the old one, so tests that call this in
        // a loop stop the old one first through ReportAndStop.
        scheduler.reset(new EventTriggerReportScheduler(&host, &storage, first.c_str(), second.c_str()));
        if (pollMs > 0) scheduler->SetPollIntervalMs(pollMs);
        ASSERT_TRUE(scheduler->Start());
    }
    // One directory is given without a trailing slash and one with it, so both ways of joining a
    // path are covered.
    void Start() { Start(evnDir, tcevnDir + "/"); }

    int64_t pollMs = 0;  // the scheduler's own poll when 0

    // Waits for `count` reports, then stops, so that everything after each
    // report (trigger time, uploads) has happened.
    void ReportAndStop(size_t count = 1) {
        // A failed ASSERT leaves only this helper, not the calling test, so the test body would
        // carry on.
        ASSERT_TRUE(host.WaitForReports(count));
        scheduler->Stop();
    }

    // Asks for pictures with the host's answers for both types.
    void SubmitWithPictures(int evn, PictureWrite evnWrite = PictureWrite::Now, int tcevn = 1,
                            PictureWrite tcevnWrite = PictureWrite::Now) {
        // An answer of 0 means the host will deliver the picture; other values, such as 1 or 7,
        // mean it will not. By default the second picture is declined, so most tests deal with EVN
        // alone.
        host.SetPictureAnswer(kEvn, evn, evnWrite);
        host.SetPictureAnswer(kTcevn, tcevn, tcevnWrite);
        rule.needReportPic = 1;
        ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    }

    // A task without pictures queued behind the others: once its report is
    // out, the worker has looked at every task submitted before it.
    void Barrier(size_t reportsExpected) {
        EventTriggerRuleRecord plain = rule;
        plain.eventUuid = "barrier";
        plain.needReportPic = 0;
        ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, plain));
        // The count covers every report the host has seen since the fixture was built, including
        // those of earlier schedulers.
        ASSERT_TRUE(host.WaitForReports(reportsExpected));
    }

    // Gives uuid-1-1699999990_1_EVN_tmp.jpg for the default rule. The sequence starts over with
    // each new scheduler, so its first task has 1.
    std::string TempName(const char* tag, int sequence = 1) const {
        return rule.eventUuid + "-" + std::to_string(kFactTime) + "_" + std::to_string(sequence) + "_" + tag +
               "_tmp.jpg";
    }
    // Gives dev-uuid-1699999990_1_EVN_stringmd5.jpg: the device's UUID takes the place of the
    // event's, and the string checksum that of "tmp". Both values are what the fake host answers
    // unless a test changes them.
    std::string FinalName(const char* tag, int sequence = 1) const {
        return "dev-uuid-" + std::to_string(kFactTime) + "_" + std::to_string(sequence) + "_" + tag +
               "_stringmd5.jpg";
    }

    TempDir dir;
    std::string evnDir;
    std::string tcevnDir;
    FakeRuleHandler host;
    RecordingRuleStorage storage;
    // Declared after the directory, host and storage it works on, so that it is destroyed before
    // them.
    std::unique_ptr<EventTriggerReportScheduler> scheduler;
    EventTriggerFact fact;
    EventTriggerRuleRecord rule;
};

TEST_F(ReportSchedulerTest, RuleWithoutPicturesIsReportedAtOnce) {
    Start();
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    ReportAndStop();

    const auto reports = host.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const EventTriggerReport& r = reports[0];
    EXPECT_EQ(r.eventType, 5);
    EXPECT_EQ(r.reportStatus, 1);
    EXPECT_STREQ(r.eventUuid, "uuid-1");
    EXPECT_EQ(r.sourceType, 0);
    EXPECT_EQ(r.sourceIndex, 1);
    EXPECT_STREQ(r.perId, "per-1");
    EXPECT_STREQ(r.pictureName, "");
    EXPECT_STREQ(r.secondPictureName, "");
    EXPECT_STREQ(r.traceId, "stringmd5");
    EXPECT_STREQ(r.doorLogTraceId, "door-trace");
    EXPECT_EQ(r.timestamp, kFactTime);
    EXPECT_TRUE(host.PictureRequests().empty());
    EXPECT_TRUE(host.Uploads().empty());
    // What is stored is the time of the fact, not the time of the report.
    EXPECT_EQ(storage.Updates(), (std::vector<std::pair<std::string, int64_t>>{{"uuid-1", kFactTime}}));

    // Trace key: "EventTrigger", the UUID, the seconds and ten random digits.
    const auto texts = host.StringMd5Texts();
    ASSERT_EQ(texts.size(), 1u);
    const std::string prefix = "EventTrigger" + std::string("uuid-1") + std::to_string(kNow);
    ASSERT_EQ(texts[0].size(), prefix.size() + 10);
    EXPECT_EQ(texts[0].compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(texts[0].find_first_not_of("0123456789", prefix.size()), std::string::npos);
}

TEST_F(ReportSchedulerTest, TraceIdFallsBackToSecondsAndSequence) {
    Start();
    // The trace ID is made during SubmitMatchedRule, so an answer changed between two submissions
    // applies to the next task only, however late the worker sends the reports.
    host.SetStringMd5(false, "ignored");
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    host.SetStringMd5(true, "");  // an empty answer counts as a failure too
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    host.SetStringMd5(true, std::string(64, 'b'));  // full buffer, no NUL
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    ReportAndStop(3);
    const auto reports = host.Reports();
    // The fallback is the clock's seconds followed by a six-digit sequence: 1700000000 and 000001.
    // The sequence moves on with the next task, which keeps IDs from the same second apart.
    EXPECT_STREQ(reports[0].traceId, "1700000000000001");
    EXPECT_STREQ(reports[1].traceId, "1700000000000002");
    // The 64-byte answer has no terminator, so 63 characters are kept and the last place goes to
    // the NUL.
    EXPECT_EQ(std::string(reports[2].traceId), std::string(63, 'b'));
}

TEST_F(ReportSchedulerTest, BothPicturesAreRenamedReportedThenUploaded) {
    Start();
    size_t reportsAtUpdate = 0;
    // Starts at 1 so that the 0 expected below can come only from the hook.
    size_t uploadsAtUpdate = 1;
    // Storing the trigger time falls between the report and the uploads. The counts taken here
    // prove that order: one report is out and no upload has begun.
    storage.OnUpdate([&](const std::string&, int64_t) {
        reportsAtUpdate = host.Reports().size();
        uploadsAtUpdate = host.Uploads().size();
    });
    SubmitWithPictures(0, PictureWrite::Now, 0);
    ReportAndStop();

    const auto requests = host.PictureRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, kEvn);
    EXPECT_EQ(requests[0].name, TempName("EVN"));
    EXPECT_EQ(requests[0].path, evnDir + "/" + TempName("EVN"));
    EXPECT_EQ(requests[1].type, kTcevn);
    EXPECT_EQ(requests[1].name, TempName("TCEVN"));
    EXPECT_EQ(requests[1].path, tcevnDir + "/" + TempName("TCEVN"));  // no doubled '/'

    const auto reports = host.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].pictureName, FinalName("EVN"));
    EXPECT_EQ(reports[0].secondPictureName, FinalName("TCEVN"));
    EXPECT_FALSE(Exists(requests[0].path));
    EXPECT_FALSE(Exists(requests[1].path));
    EXPECT_TRUE(Exists(evnDir + "/" + FinalName("EVN")));
    EXPECT_TRUE(Exists(tcevnDir + "/" + FinalName("TCEVN")));

    // The checksum key carries the device, the fact time and the file checksum.
    const auto texts = host.StringMd5Texts();
    // Both pictures yield the same key, because the fake host gives every file the same checksum;
    // only the EVN and TCEVN tags keep the final names apart.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "qa_xgm:dev-uuid:1699999990:filemd5"), 2);
    // The checksums are taken from the temporary paths, thus before the rename.
    EXPECT_EQ(host.FileMd5Paths(), (std::vector<std::string>{requests[0].path, requests[1].path}));

    EXPECT_EQ(reportsAtUpdate, 1u);
    EXPECT_EQ(uploadsAtUpdate, 0u);
    const auto uploads = host.Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].name, FinalName("EVN"));
    EXPECT_EQ(uploads[0].path, evnDir + "/" + FinalName("EVN"));
    EXPECT_EQ(uploads[1].name, FinalName("TCEVN"));
    EXPECT_EQ(uploads[1].path, tcevnDir + "/" + FinalName("TCEVN"));
    EXPECT_TRUE(host.LogTexts(EventTriggerLogLevel::Error).empty());
    EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Debug, "EventTrigger picture upload success, picName="),
              2u);
}

TEST_F(ReportSchedulerTest, HostWithoutPicturesGivesAnImmediateReport) {
    Start();
    SubmitWithPictures(1, PictureWrite::Now, 1);
    ReportAndStop();
    const auto reports = host.Reports();
    EXPECT_STREQ(reports[0].pictureName, "");
    EXPECT_STREQ(reports[0].secondPictureName, "");
    // The second type is requested even though the first was declined.
    EXPECT_EQ(host.PictureRequests().size(), 2u);
    EXPECT_TRUE(host.FileMd5Paths().empty());
    EXPECT_TRUE(host.Uploads().empty());
}

TEST_F(ReportSchedulerTest, MissingPictureIsGivenUpAfterFiveSeconds) {
    Start();
    SubmitWithPictures(0, PictureWrite::Now, 0, PictureWrite::Never);

    // The task was submitted at 1000 ms, so this brings the clock to 5999, one short of the limit.
    // The barrier's report shows that the worker looked at the task and left it waiting.
    EventTriggerClock::AdvanceMonotonicMs(4999);
    Barrier(1);
    ASSERT_EQ(host.Reports().size(), 1u);
    EXPECT_STREQ(host.Reports()[0].eventUuid, "barrier");

    // At 6000 ms the five seconds are complete. The rule goes out with the picture that did arrive
    // and an empty name for the other.
    EventTriggerClock::AdvanceMonotonicMs(1);
    ReportAndStop(2);
    const EventTriggerReport r = host.Reports()[1];
    EXPECT_STREQ(r.eventUuid, "uuid-1");
    EXPECT_EQ(r.pictureName, FinalName("EVN"));
    EXPECT_STREQ(r.secondPictureName, "");
    ASSERT_EQ(host.Uploads().size(), 1u);
    EXPECT_EQ(host.Uploads()[0].name, FinalName("EVN"));
    EXPECT_TRUE(host.LogTexts(EventTriggerLogLevel::Error).empty());  // a missing picture logs nothing
}

TEST_F(ReportSchedulerTest, LatePicturesAreTakenOnceWritten) {
    Start();
    SubmitWithPictures(0, PictureWrite::Later, 0, PictureWrite::Later);
    // Ensures the worker has already found both files missing and kept the task, so the files
    // really arrive late.
    Barrier(1);
    host.WritePendingPictures();
    ReportAndStop(2);
    const EventTriggerReport r = host.Reports()[1];
    EXPECT_EQ(r.pictureName, FinalName("EVN"));
    EXPECT_EQ(r.secondPictureName, FinalName("TCEVN"));
}

TEST_F(ReportSchedulerTest, ClockFailureMakesATaskReady) {
    // With no usable start time the five-second wait cannot be measured, so the task is reported
    // without its picture instead of waiting.
    EventTriggerClock::SetMonotonicMs(0);
    Start();
    SubmitWithPictures(0, PictureWrite::Never);
    ReportAndStop();
    EXPECT_STREQ(host.Reports()[0].pictureName, "");
}

TEST_F(ReportSchedulerTest, PicturePathProblemsFailOnlyThatPicture) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        int answer;
        std::string errorPart;  // empty: no Error line
    };
    // The second case joins '/', 254 - n letters, another '/' and a name of n characters, which
    // makes 256 characters whatever n is, before any terminator. The third is a plain refusal by
    // the host, which logs no error.
    const Case cases[] = {
        {"empty first directory", "", tcevnDir, 0,
         "BuildPicturePath failed, type=0, picName=uuid-1-1699999990_"},
        {"path of 256 bytes", "/" + std::string(254 - TempName("EVN").size(), 'd'), tcevnDir, 0,
         "BuildPicturePath failed, type=0, picName="},
        {"host answer 7", evnDir, tcevnDir, 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLogs();
        // The host outlives each case's scheduler and keeps the earlier reports, so the old count
        // is also the index of the new report.
        const size_t before = host.Reports().size();
        Start(c.first, c.second);
        SubmitWithPictures(c.answer, PictureWrite::Now, 0);
        ReportAndStop(before + 1);
        const EventTriggerReport r = host.Reports()[before];
        EXPECT_STREQ(r.pictureName, "");
        EXPECT_EQ(r.secondPictureName, FinalName("TCEVN"));
        EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Error, "BuildPicturePath failed"),
                  c.errorPart.empty() ? 0u : 1u);
        if (!c.errorPart.empty()) {
            EXPECT_TRUE(host.HasLog(EventTriggerLogLevel::Error, c.errorPart));
        }
    }
}

TEST_F(ReportSchedulerTest, NamingFailuresFailOnlyThatPicture) {
    // The final name adds 31 characters, "-1699999990_1_EVN_stringmd5.jpg", so this UUID makes
    // 131, more than the 127 a report's picture name can hold.
    const std::string longUuid(100, 'u');
    const std::string unterminatedUuid(128, 'v');  // fills the record without a NUL
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no runtime config", [&] { host.SetRuntimeConfig(false, "dev-uuid"); },
         "GetEventTriggerRuntimeConfig failed"},
        {"empty device uuid", [&] { host.SetRuntimeConfig(true, ""); },
         "GetEventTriggerRuntimeConfig failed"},
        {"file md5 fails", [&] { host.SetFileMd5(false, "x"); }, "GetFileMd5 failed, path=" + evnDir + "/"},
        {"file md5 empty", [&] { host.SetFileMd5(true, ""); }, "GetFileMd5 failed, path="},
        {"string md5 fails", [&] { host.SetStringMd5(false, ""); },
         "GetStringMd5 failed, key=qa_xgm:dev-uuid:1699999990:filemd5"},
        {"long device uuid", [&] { host.SetRuntimeConfig(true, longUuid); },
         "EventTrigger picture final name too long, deviceUuid=" + longUuid},
        {"unterminated device uuid", [&] { host.SetRuntimeConfig(true, unterminatedUuid); },
         "EventTrigger picture final name too long, deviceUuid=" + std::string(127, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins from good answers, because arrange spoils one of them and the host is
        // shared by all cases.
        host.SetRuntimeConfig(true, "dev-uuid");
        host.SetFileMd5(true, "filemd5");
        host.SetStringMd5(true, "stringmd5");
        host.ClearLogs();
        const size_t before = host.Reports().size();
        const size_t uploadsBefore = host.Uploads().size();
        Start();
        c.arrange();
        SubmitWithPictures(0);
        ReportAndStop(before + 1);
        EXPECT_STREQ(host.Reports()[before].pictureName, "");
        EXPECT_TRUE(Exists(evnDir + "/" + TempName("EVN")));  // the temporary file stays
        EXPECT_EQ(host.Uploads().size(), uploadsBefore);
        const auto errors = host.LogTexts(EventTriggerLogLevel::Error);
        // One line is expected even where the string checksum fails: the trace ID wants that
        // checksum too, but falls back to seconds and sequence without an Error.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].compare(0, c.error.size(), c.error), 0) << errors[0];
        // The next scheduler starts at sequence 1 and uses the same temporary name, so a file left
        // here would satisfy the next case's check by itself.
        unlink((evnDir + "/" + TempName("EVN")).c_str());
    }
}

TEST_F(ReportSchedulerTest, RenameFailureFailsThePicture) {
    // A regular file cannot be renamed over a directory. Unlike a permission change, this also
    // fails for a test run as root.
    ASSERT_EQ(mkdir((evnDir + "/" + FinalName("EVN")).c_str(), 0755), 0);  // a directory in the way
    Start();
    SubmitWithPictures(0);
    ReportAndStop();
    EXPECT_STREQ(host.Reports()[0].pictureName, "");
    EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Error),
              (std::vector<std::string>{"rename EventTrigger picture failed, src=" + evnDir + "/" +
                                        TempName("EVN") + ", dst=" + evnDir + "/" + FinalName("EVN")}));
}

TEST_F(ReportSchedulerTest, UnterminatedFileMd5IsReadWithinItsBuffer) {
    Start();
    host.SetFileMd5(true, std::string(64, 'a'));
    SubmitWithPictures(0);
    ReportAndStop();
    const auto texts = host.StringMd5Texts();
    // The last text is the picture's key, since the trace key was asked for earlier, at
    // submission. Of the 64 unterminated bytes, 63 are used.
    EXPECT_EQ(texts.back(), "qa_xgm:dev-uuid:1699999990:" + std::string(63, 'a'));
    EXPECT_EQ(host.Reports()[0].pictureName, FinalName("EVN"));
}

TEST_F(ReportSchedulerTest, UuidWithSlashStaysInsideThePictureDirectory) {
    Start();
    // The literal is split because a hex escape takes every hex digit that follows: "\x01c" would
    // be read as a single escape.
    rule.eventUuid =
        "../a/b\x01"
        "c";
    SubmitWithPictures(0);
    ReportAndStop();
    const auto requests = host.PictureRequests();
    // Slashes and the control character each become '_', while the dots stay. Without this,
    // "../a/b" would lead out of the picture directory.
    EXPECT_EQ(requests[0].name, ".._a_b_c-1699999990_1_EVN_tmp.jpg");
    EXPECT_EQ(requests[0].path, evnDir + "/.._a_b_c-1699999990_1_EVN_tmp.jpg");
    EXPECT_TRUE(host.HasLog(EventTriggerLogLevel::Warn,
                            "eventUuid=../a/b\x01"
                            "c"));
    // Only the file name is altered; the report carries the UUID exactly as the rule has it.
    EXPECT_STREQ(host.Reports()[0].eventUuid,
                 "../a/b\x01"
                 "c");
    EXPECT_EQ(host.Reports()[0].pictureName, FinalName("EVN"));
}

TEST_F(ReportSchedulerTest, RefusedReportStoresNoTimeAndUploadsNothing) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "host throws" : "host refuses");
        host.ClearLogs();
        const size_t before = host.Reports().size();
        Start();
        // A throwing host has to count as a refusal, because an exception that escapes a thread's
        // function ends the process.
        host.SetReportAnswer(false, throws);
        SubmitWithPictures(0);
        ReportAndStop(before + 1);
        EXPECT_TRUE(storage.Updates().empty());
        EXPECT_TRUE(host.Uploads().empty());
        EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Error),
                  std::vector<std::string>{"ReportEventTrigger failed"});
        EXPECT_FALSE(scheduler->LatestInFlightTimestamp("uuid-1", nullptr));
    }
}

TEST_F(ReportSchedulerTest, StorageAndUploadFailuresAreLoggedOnly) {
    Start();
    storage.SetUpdateAnswer(false);
    host.SetUploadAnswer(false);
    SubmitWithPictures(0, PictureWrite::Now, 0);
    ReportAndStop();
    EXPECT_EQ(host.Uploads().size(), 2u);  // both are tried
    // Two failed uploads share one Error line, and it comes after the storage failure, which did
    // not keep the uploads from being tried.
    EXPECT_EQ(
        host.LogTexts(EventTriggerLogLevel::Error),
        (std::vector<std::string>{"update EventTriggerRule frequency failed", "UploadEventPicture failed"}));
}

TEST_F(ReportSchedulerTest, InFlightEntriesLastUntilTheTriggerTimeIsStored) {
    Start();
    bool inFlightDuringUpdate = false;
    int64_t latestDuringUpdate = 0;
    bool onWorker = false;
    storage.OnUpdate([&](const std::string& uuid, int64_t) {
        // The hook calls back into the scheduler, so the update must run without holding a lock
        // that this query needs, or the worker would block itself.
        inFlightDuringUpdate = scheduler->LatestInFlightTimestamp(uuid, &latestDuringUpdate);
        onWorker = scheduler->IsWorkerThread();
    });
    // Two waiting tasks of one UUID: the later fact time is the latest.
    SubmitWithPictures(0, PictureWrite::Later);
    EventTriggerFact later = fact;
    later.timestamp = kFactTime + 30;
    ASSERT_TRUE(scheduler->SubmitMatchedRule(later, rule));
    // The first task waits for its picture, so both entries are in flight and the greater time
    // wins: 1700000020 over 1699999990.
    int64_t latest = 0;
    ASSERT_TRUE(scheduler->LatestInFlightTimestamp("uuid-1", &latest));
    EXPECT_EQ(latest, kFactTime + 30);
    EXPECT_FALSE(scheduler->LatestInFlightTimestamp("other", &latest));
    EXPECT_FALSE(scheduler->IsWorkerThread());

    host.WritePendingPictures();
    ReportAndStop(2);
    // These hold what the hook saw on its last run, while the second task was storing its own
    // time. Dropping the entry sooner would leave a moment in which neither the storage nor the
    // in-flight entries know of the trigger.
    EXPECT_TRUE(inFlightDuringUpdate);
    EXPECT_EQ(latestDuringUpdate, kFactTime + 30);  // the second task is still out
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(scheduler->LatestInFlightTimestamp("uuid-1", nullptr));
}

TEST_F(ReportSchedulerTest, WaitingTasksShareAnEqualRule) {
    Start();
    host.SetPictureAnswer(kEvn, 0, PictureWrite::Never);
    host.SetPictureAnswer(kTcevn, 0, PictureWrite::Never);
    rule.needReportPic = 1;
    rule.eventDescri = std::string(4096, 'd');
    for (int i = 0; i < 3; ++i) {
        // The rule worker hands over a record of its own for every fact.
        const EventTriggerRuleRecord fresh = rule;
        EventTriggerFact next = fact;
        next.timestamp = kFactTime + i;
        ASSERT_TRUE(scheduler->SubmitMatchedRule(next, fresh));
    }
    EventTriggerRuleRecord changed = rule;
    changed.eventDescri = "changed";
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, changed));

    // The list holds the addresses of the records, so equal pointers mean a shared record. Three
    // separate but equal copies come down to one, while the rule with the changed description
    // keeps its own.
    const std::vector<const EventTriggerRuleRecord*> waiting = scheduler->WaitingRules();
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(waiting[1], waiting[0]);
    EXPECT_EQ(waiting[2], waiting[0]);
    EXPECT_NE(waiting[3], waiting[0]);
    EXPECT_EQ(waiting[0]->eventDescri, rule.eventDescri);
    EXPECT_EQ(waiting[3]->eventDescri, "changed");

    // The pictures never arrive, so the full five seconds make all four tasks ready.
    EventTriggerClock::AdvanceMonotonicMs(5000);
    ReportAndStop(4);
    for (const EventTriggerReport& report : host.Reports()) EXPECT_STREQ(report.eventUuid, "uuid-1");
    EXPECT_EQ(storage.Updates().size(), 4u);
}

TEST_F(ReportSchedulerTest, TaskPastTheByteBoundIsRefusedBeforeTheHostIsAsked) {
    Start();
    // The worker sits in the first report; every later task waits in the list.
    host.HoldNext(FakeRuleHandler::Call::ReportEventTrigger);
    host.SetPictureAnswer(kEvn, 1);
    host.SetPictureAnswer(kTcevn, 1);
    const size_t kMiB = 1 << 20;
    EventTriggerRuleRecord big = rule;
    big.needReportPic = 1;
    big.eventDescri = std::string(kMiB, 'd');
    size_t accepted = 0;
    for (;; ++accepted) {
        // A UUID of its own makes each record different, so none is shared and each costs its full
        // MiB.
        big.eventUuid = "big-" + std::to_string(accepted);
        if (!scheduler->SubmitMatchedRule(fact, big)) break;
        if (accepted == 0) {
            // The worker must be inside the first report before more tasks are added; from then on
            // nothing leaves the list and the byte count only grows.
            ASSERT_TRUE(host.WaitHeld());
        }
        // Ends the loop if the bound never refuses a task.
        ASSERT_LT(accepted, 100u);
    }
    const size_t bound = kEventTriggerMaxWaitingTaskBytes;
    // Each task costs 1 MiB for the description and a little more for the rest. Under a bound of 8
    // MiB, for example, seven would fit and the eighth would not. The task in the worker's hands
    // still counts.
    EXPECT_EQ(accepted, bound / kMiB - 1);
    EXPECT_LE(scheduler->WaitingTaskBytes(), bound);
    EXPECT_GT(scheduler->WaitingTaskBytes(), bound - 2 * kMiB);
    // The refused task asked the host for nothing.
    EXPECT_EQ(host.PictureRequests().size(), 2 * accepted);
    EXPECT_EQ(host.StringMd5Texts().size(), accepted);
    // A task that fits in what is left is still taken.
    EventTriggerRuleRecord small = rule;
    small.eventUuid = "small";
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, small));

    // Tasks already queued go out as before, and give their bytes back.
    host.ReleaseHold();
    ASSERT_TRUE(host.WaitForReports(accepted + 1));
    big.eventUuid = "after";
    // As large as the task refused earlier; it is accepted now because the reported tasks have
    // returned their bytes.
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, big));
    ASSERT_TRUE(host.WaitForReports(accepted + 2));
    scheduler->Stop();
    EXPECT_EQ(scheduler->WaitingTaskBytes(), 0u);
    const std::vector<EventTriggerReport> reports = host.Reports();
    ASSERT_EQ(reports.size(), accepted + 2);
    // Reports leave in the order of submission, with the small task behind all the big ones.
    for (size_t i = 0; i < accepted; ++i) EXPECT_EQ(reports[i].eventUuid, "big-" + std::to_string(i));
    EXPECT_STREQ(reports[accepted].eventUuid, "small");
    EXPECT_STREQ(reports[accepted + 1].eventUuid, "after");
}

TEST_F(ReportSchedulerTest, StoppingGivesBackWhatWaitingTasksHeld) {
    Start();
    host.SetPictureAnswer(kEvn, 0, PictureWrite::Never);
    rule.needReportPic = 1;
    rule.eventDescri = std::string(100000, 'd');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    // Three tasks of one rule hold its record once.
    EXPECT_GT(scheduler->WaitingTaskBytes(), 100000u);
    // The shared record takes a little over 100000 bytes, and 20000 are left for what the three
    // tasks hold themselves. Three separate copies would need more than 300000.
    EXPECT_LT(scheduler->WaitingTaskBytes(), 120000u);
    scheduler->Stop();
    EXPECT_EQ(scheduler->WaitingTaskBytes(), 0u);
}

TEST_F(ReportSchedulerTest, SubmissionWhileTheWorkerIsBusyIsNotLeftForThePoll) {
    // A lost wake-up would now wait out an hour's poll instead of a second.
    pollMs = 3600 * 1000;
    Start();
    bool resubmitted = false;
    // Runs on the worker while it processes the first task, so nobody waits on
    // the condition when the second task signals it.
    storage.OnUpdate([&](const std::string&, int64_t) {
        // The second task's update runs this hook as well; without the flag it would submit again
        // without end.
        if (resubmitted) return;
        resubmitted = true;
        EventTriggerRuleRecord next = rule;
        next.eventUuid = "uuid-2";
        // The signal is sent by the worker itself and reaches no one, so the worker must look at
        // the list again before it waits.
        scheduler->SubmitMatchedRule(fact, next);
    });
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    ASSERT_TRUE(host.WaitForReports(2));
    scheduler->Stop();  // the hook must not outlive this body's locals
}

// The tasks the worker has taken but not begun are dropped at a stop as the
// waiting ones are; the report already in the host's hands finishes, its
// trigger time stored.
TEST_F(ReportSchedulerTest, StopDropsTakenTasksAndFinishesTheReportBegun) {
    // A short poll, so the worker soon notices that the clock has moved.
    pollMs = 10;
    Start();
    host.SetPictureAnswer(kEvn, 0, PictureWrite::Never);
    rule.needReportPic = 1;
    for (int i = 0; i < 5; ++i) {
        // Distinct UUIDs let the one report that was begun be matched with the one stored trigger
        // time.
        rule.eventUuid = "taken-" + std::to_string(i);
        ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    }
    host.HoldNext(FakeRuleHandler::Call::ReportEventTrigger);
    // Every picture is given up at once, so the worker takes the five together,
    // or those it had not yet looked at when the clock moved.
    EventTriggerClock::AdvanceMonotonicMs(10000);
    ASSERT_TRUE(host.WaitHeld());
    // Stop waits for the report that the host is holding, so it needs a thread of its own. The
    // hold ends only once IsRunning is false; released earlier, the worker could begin another
    // task before it learns of the stop.
    std::thread stopper([&] { scheduler->Stop(); });
    const bool stopping = host.WaitUntil([&] { return !scheduler->IsRunning(); });
    host.ReleaseHold();
    stopper.join();
    // Checked after the join, because a failed ASSERT returns at once and destroying a joinable
    // std::thread ends the process.
    ASSERT_TRUE(stopping);
    ASSERT_EQ(host.Reports().size(), 1u);
    const std::string begun = host.Reports()[0].eventUuid;
    EXPECT_EQ(begun.rfind("taken-", 0), 0u) << begun;
    ASSERT_EQ(storage.Updates().size(), 1u);
    EXPECT_EQ(storage.Updates()[0].first, begun);
    EXPECT_EQ(scheduler->WaitingTaskBytes(), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(scheduler->LatestInFlightTimestamp("taken-" + std::to_string(i), nullptr));
}

TEST_F(ReportSchedulerTest, StopDropsWaitingTasksAndIsIdempotent) {
    Start();
    SubmitWithPictures(0, PictureWrite::Never);
    Barrier(1);
    scheduler->Stop();
    scheduler->Stop();
    EXPECT_FALSE(scheduler->LatestInFlightTimestamp("uuid-1", nullptr));
    EXPECT_FALSE(scheduler->SubmitMatchedRule(fact, rule));
    // Goes well past the five seconds, so a task that had survived the stop would be reported
    // after the restart and raise the final count above the two barriers.
    EventTriggerClock::AdvanceMonotonicMs(10000);

    // Started again, it begins empty.
    ASSERT_TRUE(scheduler->Start());
    // Starting a running scheduler succeeds and changes nothing the test can see.
    ASSERT_TRUE(scheduler->Start());
    Barrier(2);
    scheduler->Stop();
    EXPECT_EQ(host.Reports().size(), 2u);
    EXPECT_EQ(storage.Updates().size(), 2u);
}

TEST_F(ReportSchedulerTest, StartNeedsHandlerAndStorage) {
    EventTriggerReportScheduler noStorage(&host, nullptr, nullptr, nullptr);
    EXPECT_FALSE(noStorage.Start());
    EXPECT_FALSE(noStorage.SubmitMatchedRule(fact, rule));
    EventTriggerReportScheduler noHandler(nullptr, &storage, "a", "b");
    EXPECT_FALSE(noHandler.Start());
    // Has all it needs but was never started, so it takes no tasks.
    EventTriggerReportScheduler notStarted(&host, &storage, "a", "b");
    EXPECT_FALSE(notStarted.SubmitMatchedRule(fact, rule));
}

TEST_F(ReportSchedulerTest, TriggerTimeReachesARealDatabase) {
    // A local that dies before the fixture's scheduler, which holds a pointer to it. The worker
    // must therefore be stopped within this body, as ReportAndStop does.
    SqliteEventTriggerRuleStorage database;
    ASSERT_TRUE(database.Open(dir.file("rules.db")));
    scheduler.reset(new EventTriggerReportScheduler(&host, &database, evnDir.c_str(), tcevnDir.c_str()));
    ASSERT_TRUE(scheduler->Start());
    ASSERT_TRUE(scheduler->SubmitMatchedRule(fact, rule));
    ReportAndStop();
    EventTriggerFrequencyState state;
    ASSERT_TRUE(database.QueryFrequencyState("uuid-1", &state));
    // The trigger time comes from the fact and the update time from the clock, ten seconds later.
    EXPECT_EQ(state.lastTriggerTimestamp, kFactTime);
    EXPECT_EQ(state.lastUpdateTimestamp, kNow);
}

TEST(ReportBuilderTest, FillsTheReportWithinFieldWidths) {
    EventTriggerReportBuilder builder;
    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(EventTriggerSourceType::Device);
    fact.sourceIndex = 1;
    fact.eventType = 14;
    fact.perId = std::string(100, 'p');
    fact.doorLogTraceId = std::string(70, 'd');
    fact.timestamp = 5000000000LL;
    // A derived fact is reported under the source it came from, here Input 3, not under its own
    // Device 1.
    fact.extInfo.derived = true;
    fact.extInfo.derivedFromType = static_cast<int32_t>(EventTriggerSourceType::Input);
    fact.extInfo.derivedFromIndex = 3;
    EventTriggerRuleRecord rule;
    rule.eventUuid = std::string(200, 'u');
    EventTriggerPictureContext pictures;
    // The state decides whether a name is used: a Failed picture is reported with an empty name
    // even though finalName is set.
    pictures.evn.state = static_cast<int32_t>(EventTriggerPictureState::Failed);
    pictures.evn.finalName = "not-this.jpg";
    pictures.tcevn.state = static_cast<int32_t>(EventTriggerPictureState::Requested);
    pictures.tcevn.finalName = std::string(130, 'n');

    EventTriggerReport report;
    ASSERT_TRUE(builder.BuildReport(fact, rule, std::string(80, 't'), &pictures, &report));
    EXPECT_EQ(report.eventType, 14);
    EXPECT_EQ(report.reportStatus, 1);
    // Longer texts are cut to the field's size less one for the NUL: 200 characters become 127
    // here, and the 100 of perId become 63.
    EXPECT_EQ(std::string(report.eventUuid), std::string(127, 'u'));
    EXPECT_EQ(report.sourceType, 2);  // the source it was derived from
    EXPECT_EQ(report.sourceIndex, 3);
    EXPECT_EQ(std::string(report.perId), std::string(63, 'p'));
    EXPECT_STREQ(report.pictureName, "");
    EXPECT_EQ(std::string(report.secondPictureName), std::string(127, 'n'));
    EXPECT_EQ(std::string(report.traceId), std::string(63, 't'));
    EXPECT_EQ(std::string(report.doorLogTraceId), std::string(63, 'd'));
    EXPECT_EQ(report.timestamp, 5000000000LL);

    // An empty trace ID, a null output and an empty event UUID are refused in turn.
    EXPECT_FALSE(builder.BuildReport(fact, rule, "", nullptr, &report));
    EXPECT_FALSE(builder.BuildReport(fact, rule, "t", nullptr, nullptr));
    rule.eventUuid.clear();
    EXPECT_FALSE(builder.BuildReport(fact, rule, "t", nullptr, &report));
}

TEST(ReportHelpersTest, BoundedCopyAndChecksumKey) {
    // Filled without a NUL, so a copy that failed to terminate would show. Four bytes hold "abc"
    // and the terminator.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    CopyBoundedString(buffer, sizeof(buffer), "abcdef");
    EXPECT_STREQ(buffer, "abc");
    CopyBoundedString(buffer, sizeof(buffer), nullptr);
    EXPECT_STREQ(buffer, "");
    // A null destination and a size of 0 leave no room even for the terminator, so both calls must
    // write nothing.
    CopyBoundedString(nullptr, 4, "a");
    CopyBoundedString(buffer, 0, "a");

    std::string key;
    ASSERT_TRUE(BuildPictureChecksumKey("dev", 1699999990, "md5", &key));
    EXPECT_EQ(key, "qa_xgm:dev:1699999990:md5");
    // This key would be 263 characters long: 7 for the prefix, 250 for the UUID and 6 for the
    // rest.
    EXPECT_FALSE(BuildPictureChecksumKey(std::string(250, 'd'), 1, "md5", &key));

    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists(static_cast<const char*>(nullptr)));
    EXPECT_EQ(RandomDigits(0), "");
    EXPECT_EQ(RandomDigits(12).find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
