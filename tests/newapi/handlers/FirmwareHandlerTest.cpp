/*
 * Drives the firmware actions status, prepare, upload and upgrade through a FakeHost that answers
 * each step. An upgrade depends on what the earlier actions left in the host: prepare mode, an
 * accepted file and possibly a reset request. Its checks therefore come first, and nothing that
 * cannot be undone happens before they have passed. One table holds nearly all cases and compares
 * the answer, the exact order of host calls and the logged errors; two further tests cover text
 * limits and refusals.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/handlers/NewFirmwareHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::FakeHost;
using testsupport::answer;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;

namespace {

struct FirmwareCase {
    const char* name;
    const char* action;
    // Null sends the request without parameters, which is how the defaults are tested.
    const char* params;
    // Left empty when the fake host's own answers are enough.
    std::function<void(FakeHost&)> script;
    std::string text;
    Lines calls;
    // Compared in each case, so an empty list demands that nothing is logged.
    Lines errors;
};

// An upgrade in prepare mode with an accepted file that is there, a factory
// reset requested and every host step succeeding.
void readyToUpgrade(FakeHost& host) {
    // Cases that need one step to fail call this first and then script that step again, since the
    // later answer replaces the earlier one. In the other order this function would undo the
    // change.
    host.scriptInt("firmware.isInPrepareMode", 1);
    host.scriptText("firmware.getUploadedFilePath", "/upload/fw.rom");
    host.scriptInt("firmware.isUploadedFilePresent", 1);
    // Lower case on purpose, while several requests send the same digest in upper case.
    host.scriptText("firmware.computeMd5", "0123abcdef");
    host.scriptInt("firmware.isResetFactoryRequested", 1);
    host.scriptInt("firmware.resetFactory", 1);
    host.scriptInt("firmware.discardFirmwareSnapshot", 1);
    // 0 means the host wants nothing changed before the start; one case below uses 2 to ask for
    // it.
    host.scriptInt("firmware.beforeStartUpgrade", 0);
    host.scriptInt("firmware.startUpgrade", 1);
}

// A raw literal, so it ends in a backslash and an n, not in a line break. The messages about the
// missing file further down are written the same way.
const char kPrepareMode[] = R"(Device not in upgrade prepare mode..\n)";
// The calls up to a computed digest, in order. They fit only requests that send an md5, because
// without one the computing step is left out.
const Lines kChecksPassed = {"firmware.isInPrepareMode()", "firmware.getUploadedFilePath(512)",
                             "firmware.isUploadedFilePresent(\"/upload/fw.rom\")",
                             "firmware.computeMd5(\"/upload/fw.rom\", 64)"};

// The head is taken by value, so the shared constant list is copied and stays as it was for the
// next case.
Lines join(Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(FirmwareHandlerTest, ActionsAnswerWithTheirHostCallsInOrder) {
    // The factory reset wipes the device, so it may appear only behind the completed checks. A
    // wrong digest must end the request before any of these calls.
    const Lines resetAndStart = {"firmware.isResetFactoryRequested()", "firmware.resetFactory()",
                                 "firmware.beforeStartUpgrade()", "firmware.startUpgrade(\"/upload/fw.rom\")"};
    // The prepare rows show that the reset flag counts only for a full upgrade: with type 0 it is
    // sent as false even if requested. The type may be the number 1 or the text 1, but 1.0 is not
    // accepted as full. Only a full upgrade also sets visibility and the prepare option. The
    // session is marked last, and a failure there does not change the answer.
    const std::vector<FirmwareCase> cases = {
        {"status", "status", nullptr,
         [](FakeHost& h) {
             // One host call fills all four texts; the part after the colon chooses which of them
             // is scripted. Each has a buffer of 512.
             h.scriptText("firmware.getVersionInfo:model", "X915");
             h.scriptText("firmware.getVersionInfo:mac", "0C:11:05:00:00:01");
             h.scriptText("firmware.getVersionInfo:firmwareVersion", "915.30.1.2");
             h.scriptText("firmware.getVersionInfo:hardwareVersion", "915.0.0.0");
         },
         answer("status", "OK", 0,
                R"({ "FirmwareVersion": "915.30.1.2", "HardwareVersion": "915.0.0.0", )"
                R"("MAC": "0C:11:05:00:00:01", "Model": "X915" })"),
         {"firmware.getVersionInfo(512, 512, 512, 512)"},
         {}},
        {"prepare full with reset", "prepare", R"({"upgradeType": 1, "upgradeResetFactory": 1})",
         [](FakeHost& h) { h.scriptInt("firmware.markUpgradeSession", 1); }, answer("prepare", "OK", 0),
         {"firmware.enterPrepareMode(1)", "firmware.setUpgradeType(true)", "firmware.setUpgradeVisible(false)",
          "firmware.setResetFactoryRequested(true)", "firmware.setPrepareOption(0)",
          "firmware.markUpgradeSession(\"sid-%s\")"},
         {}},
        {"prepare full asks no reset by default", "prepare", R"({"upgradeType": "1"})",
         [](FakeHost& h) { h.scriptInt("firmware.markUpgradeSession", 1); }, answer("prepare", "OK", 0),
         {"firmware.enterPrepareMode(1)", "firmware.setUpgradeType(true)", "firmware.setUpgradeVisible(false)",
          "firmware.setResetFactoryRequested(false)", "firmware.setPrepareOption(0)",
          "firmware.markUpgradeSession(\"sid-%s\")"},
         {}},
        {"prepare not full ignores the reset flag", "prepare", R"({"upgradeType": 0, "upgradeResetFactory": 1})",
         [](FakeHost& h) { h.scriptInt("firmware.markUpgradeSession", 1); }, answer("prepare", "OK", 0),
         {"firmware.enterPrepareMode(1)", "firmware.setUpgradeType(false)",
          "firmware.setResetFactoryRequested(false)", "firmware.markUpgradeSession(\"sid-%s\")"},
         {}},
        {"a double is no full upgrade", "prepare", R"({"upgradeType": 1.0, "upgradeResetFactory": 1})",
         [](FakeHost& h) { h.scriptInt("firmware.markUpgradeSession", 1); }, answer("prepare", "OK", 0),
         {"firmware.enterPrepareMode(1)", "firmware.setUpgradeType(false)",
          "firmware.setResetFactoryRequested(false)", "firmware.markUpgradeSession(\"sid-%s\")"},
         {}},
        {"failed session mark is only logged", "prepare", nullptr, nullptr, answer("prepare", "OK", 0),
         {"firmware.enterPrepareMode(1)", "firmware.setUpgradeType(false)",
          "firmware.setResetFactoryRequested(false)", "firmware.markUpgradeSession(\"sid-%s\")"},
         {"[NewFirmwareHandler] mark upgrade session failed, sid=sid-%s"}},
        {"upload silent outside prepare mode", "upload", R"({"silent": 1, "uploadPath": "/upload/fw.rom"})",
         nullptr, answer("upload", kPrepareMode, -1),
         {"firmware.setUpgradeVisible(false)", "firmware.isInPrepareMode()"},
         {}},
        {"upload silent as Bool", "upload", R"({"silent": true, "uploadPath": "/upload/fw.rom"})",
         [](FakeHost& h) {
             // The boolean true works like the number 1, and visibility is the opposite of silent.
             // It is set before prepare mode is checked, so even a rejected upload has changed it,
             // as the row above shows.
             h.scriptInt("firmware.isInPrepareMode", 1);
             h.scriptInt("firmware.isUploadedFilePresent", 1);
         },
         answer("upload", "OK", 0),
         {"firmware.setUpgradeVisible(false)", "firmware.isInPrepareMode()",
          "firmware.isUploadedFilePresent(\"/upload/fw.rom\")", "firmware.acceptUploadedFile(\"/upload/fw.rom\")"},
         {}},
        {"upload without a path", "upload", R"({"silent": 0})",
         [](FakeHost& h) { h.scriptInt("firmware.isInPrepareMode", 1); }, answer("upload", "Upload Failed..", -1),
         {"firmware.setUpgradeVisible(true)", "firmware.isInPrepareMode()"},
         {}},
        {"upload of a path leaving its directory", "upload", R"({"uploadPath": "/www/../etc/passwd"})",
         [](FakeHost& h) {
             // The host would agree to everything, yet no call is expected. The refusal thus comes
             // from the text of the path alone, before even the visibility is touched.
             h.scriptInt("firmware.isInPrepareMode", 1);
             h.scriptInt("firmware.isUploadedFilePresent", 1);
         },
         answer("upload", "Upload Failed..", -1), {}, {}},
        {"upload of a relative path", "upload", R"({"uploadPath": "fw.rom", "silent": 1})",
         [](FakeHost& h) {
             // The same holds for a path that is not absolute: silent is given, but it has no
             // effect because the path is judged first.
             h.scriptInt("firmware.isInPrepareMode", 1);
             h.scriptInt("firmware.isUploadedFilePresent", 1);
         },
         answer("upload", "Upload Failed..", -1), {}, {}},
        {"upload of a file that is not there", "upload", R"({"uploadPath": "/upload/none"})",
         [](FakeHost& h) { h.scriptInt("firmware.isInPrepareMode", 1); }, answer("upload", "Upload Failed..", -1),
         {"firmware.setUpgradeVisible(true)", "firmware.isInPrepareMode()",
          "firmware.isUploadedFilePresent(\"/upload/none\")"},
         {}},
        {"upgrade outside prepare mode", "upgrade", R"({"md5": "0123ABCDEF"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // The first check decides alone. All later steps are scripted to succeed, so any call
             // after it would show that the check had been passed over.
             h.scriptInt("firmware.isInPrepareMode", 0);
         },
         answer("upgrade", kPrepareMode, -1), {"firmware.isInPrepareMode()"}, {}},
        {"upgrade without an accepted file", "upgrade", R"({"md5": "0123ABCDEF"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // An empty path means no upload has been accepted, and the file check must not be
             // asked about an empty name.
             h.scriptText("firmware.getUploadedFilePath", "");
         },
         answer("upgrade", R"(Don't upload file!!!\n)", -1),
         {"firmware.isInPrepareMode()", "firmware.getUploadedFilePath(512)"},
         {}},
        {"upgrade whose accepted file is gone", "upgrade", R"({"md5": "0123ABCDEF"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // The host remembers a path, but the file has disappeared since the upload. The
             // client gets the same message as for no upload at all, and no digest is computed.
             h.scriptInt("firmware.isUploadedFilePresent", 0);
         },
         answer("upgrade", R"(Don't upload file!!!\n)", -1),
         {"firmware.isInPrepareMode()", "firmware.getUploadedFilePath(512)",
          "firmware.isUploadedFilePresent(\"/upload/fw.rom\")"},
         {}},
        {"upgrade with a wrong digest", "upgrade", R"({"md5": "0123ABCDEE"})", readyToUpgrade,
         answer("upgrade", "Wrong MD5", -1, R"({ "md5": "0123ABCDEE", "md5_calc": "0123abcdef" })"),
         join(kChecksPassed, {"firmware.discardFirmwareSnapshot()"}),
         {}},
        {"a failed discard is only logged", "upgrade", R"({"md5": " 0123abcdef"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // The digest differs only by a leading blank, which is not trimmed, so it counts as
             // wrong. The failed discard goes to the log and leaves the client's answer unchanged.
             h.scriptInt("firmware.discardFirmwareSnapshot", 0);
         },
         answer("upgrade", "Wrong MD5", -1, R"({ "md5": " 0123abcdef", "md5_calc": "0123abcdef" })"),
         join(kChecksPassed, {"firmware.discardFirmwareSnapshot()"}),
         {"[NewFirmwareHandler] discard mismatched firmware snapshot failed"}},
        {"a digest differing only in case starts, reset after the checks", "upgrade", R"({"md5": "0123ABCDEF"})",
         readyToUpgrade, answer("upgrade", "OK", 0), join(kChecksPassed, resetAndStart), {}},
        {"without a digest nothing is computed", "upgrade", nullptr,
         [](FakeHost& h) {
             readyToUpgrade(h);
             // No digest was sent and no reset is wanted, so both optional steps drop out and only
             // the required calls remain.
             h.scriptInt("firmware.isResetFactoryRequested", 0);
         },
         answer("upgrade", "OK", 0),
         {"firmware.isInPrepareMode()", "firmware.getUploadedFilePath(512)",
          "firmware.isUploadedFilePresent(\"/upload/fw.rom\")", "firmware.isResetFactoryRequested()",
          "firmware.beforeStartUpgrade()", "firmware.startUpgrade(\"/upload/fw.rom\")"},
         {}},
        {"a failed reset is logged and the upgrade goes on", "upgrade", R"({"md5": "0123abcdef"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // The reset is attempted once, and its failure is logged without stopping the start.
             // The client still gets OK and cannot see from the answer that the old settings
             // remain.
             h.scriptInt("firmware.resetFactory", 0);
         },
         answer("upgrade", "OK", 0), join(kChecksPassed, resetAndStart),
         {"[NewFirmwareHandler] reset factory before upgrade failed"}},
        {"the host asks for type and visibility reset", "upgrade", R"({"md5": "0123abcdef"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // The answer 2 inserts two calls, visible to true and full type to false. They have
             // to come before the start, so that the upgrade already runs with these values.
             h.scriptInt("firmware.beforeStartUpgrade", 2);
         },
         answer("upgrade", "OK", 0),
         join(kChecksPassed, {"firmware.isResetFactoryRequested()", "firmware.resetFactory()",
                              "firmware.beforeStartUpgrade()", "firmware.setUpgradeVisible(true)",
                              "firmware.setUpgradeType(false)", "firmware.startUpgrade(\"/upload/fw.rom\")"}),
         {}},
        {"a failed start", "upgrade", R"({"md5": "0123abcdef"})",
         [](FakeHost& h) {
             readyToUpgrade(h);
             // A percent sign in the path has to reach the host and the log unchanged. If the log
             // message were built with the path as part of its format, %s would be read as a
             // directive.
             h.scriptText("firmware.getUploadedFilePath", "/upload/%s.rom");
             h.scriptInt("firmware.startUpgrade", 0);
         },
         answer("upgrade", "Upload Failed..", -1),
         {"firmware.isInPrepareMode()", "firmware.getUploadedFilePath(512)",
          "firmware.isUploadedFilePresent(\"/upload/%s.rom\")", "firmware.computeMd5(\"/upload/%s.rom\", 64)",
          "firmware.isResetFactoryRequested()", "firmware.resetFactory()", "firmware.beforeStartUpgrade()",
          "firmware.startUpgrade(\"/upload/%s.rom\")"},
         {"[NewFirmwareHandler] start upgrade failed, file=/upload/%s.rom"}},
    };
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        // Calling an empty std::function throws, so cases without a script are skipped here.
        if (c.script) c.script(host);
        ApiRequest request = apiRequest("firmware", c.action, c.params);
        // Has the same purpose as the path with a percent sign, here for the log line about the
        // failed session mark.
        request.sessionId = "sid-%s";
        const testsupport::HandlerRun run = runHandler(host, request);
        // The return code stays 0 even for answers that carry -1: the action was handled, and its
        // failure is told in the text. Only a request that is not supported returns -1.
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(c.text, run.text);
        EXPECT_EQ(c.calls, run.calls);
        EXPECT_EQ(c.errors, host.errorLines());
    }
}

TEST(FirmwareHandlerTest, HostTextsAreCutWithinTheirBuffers) {
    FakeHost host;
    host.setHostileText(true);
    // A buffer of 512 holds 511 characters and the closing zero byte. The same count explains the
    // 63 characters of the digest, whose buffer is 64.
    const std::string cut(511, 'H');
    EXPECT_EQ(answer("status", "OK", 0,
                     R"({ "FirmwareVersion": ")" + cut + R"(", "HardwareVersion": ")" + cut + R"(", "MAC": ")" +
                         cut + R"(", "Model": ")" + cut + R"(" })"),
              runHandler(host, apiRequest("firmware", "status")).text);

    // Supplies the yes answers that lead to the digest. The texts it scripts do not show up in the
    // result: path and digest still come back as long runs of H.
    readyToUpgrade(host);
    // The digest x cannot match, which forces the answer that repeats the computed digest and so
    // makes its cut visible.
    const testsupport::HandlerRun run = runHandler(host, apiRequest("firmware", "upgrade", R"({"md5": "x"})"));
    EXPECT_EQ(answer("upgrade", "Wrong MD5", -1, R"({ "md5": "x", "md5_calc": ")" + std::string(63, 'H') + "\" }"),
              run.text);
    // The third call is the file check, after prepare mode and the stored path. It must get the
    // path as cut. With at, a shorter list raises an exception instead of being read past its end.
    EXPECT_EQ("firmware.isUploadedFilePresent(\"" + cut + "\")", run.calls.at(2));
}

TEST(FirmwareHandlerTest, RegisteredAndAvailableAsItsServiceSays) {
    EXPECT_STREQ("firmware", getNewFirmwareHandlerTarget());
    FakeHost host;
    host.setSupported("firmware", false);
    const testsupport::HandlerRun run = runHandler(host, apiRequest("firmware", "status"));
    EXPECT_EQ(-1, run.rc);
    EXPECT_EQ(answer("status", "Not Support", -1), run.text);
    // Availability is decided before the action starts, so not even the version is read.
    EXPECT_TRUE(run.calls.empty());

    // Actions outside the documented table never reach it through the facade.
    ApiResult result;
    EXPECT_EQ(-1, getNewFirmwareHandler()->handle(apiRequest("firmware", "reboot"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
    // A direct caller needs the kind as well as the message, since the result must be marked as
    // failed and not merely carry a text.
    EXPECT_EQ(ApiResultKind::Failed, result.kind);
}

}  // namespace
