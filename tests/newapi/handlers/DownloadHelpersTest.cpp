/*
 * Checks how download names, paths and URLs are built and how a produced file gets to its
 * published place. The first group feeds tables of texts to pure helpers such as the quoting and
 * sanitising functions. The second scripts the answers of a FakeHost and compares its journal, so
 * that the order of host calls and the calls left out count as much as the result. The last group
 * turns on file mode and command emulation, where the same commands act on files in the fake
 * host's own directory. Names flow from sanitising through path joining and quoting into the
 * commands, so a change early in that chain shows up in later groups.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "newapi/handlers/DownloadHelpers.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"
#include "support/TestFiles.h"
#include "support/ShellWords.h"

using testsupport::FakeHost;
using testsupport::readFile;
using testsupport::snapshotFiles;
using testsupport::writeFile;

// Declared at global scope on purpose: inside the unnamed namespace below it would be a different
// function with internal linkage, and the call in NameFuzzSeeds would not link.
int fuzzNewApiNames(const uint8_t* data, size_t size);

namespace {

using Lines = std::vector<std::string>;

struct TextCase {
    std::string input;
    std::string expected;
};

// The quoting wraps the text in single quotes, where a shell expands nothing, and writes each
// inner quote as close, escaped quote, reopen. So it's becomes 'it', then \', then 's', which a
// shell joins to one word. An empty text must still give two quotes, or the argument would vanish
// and the following ones would move up a place.
TEST(DownloadNames, ShellQuoteKeepsEveryTextOneWord) {
    const std::vector<TextCase> cases = {
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"/tmp/a b", "'/tmp/a b'"},
        {"$(reboot)", "'$(reboot)'"},
        {"`id`;ls|wc *", "'`id`;ls|wc *'"},
        {"a\nb", "'a\nb'"},
        {"''", "''\\'''\\'''"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(shellQuote(c.input), c.expected) << c.input;
}

TEST(DownloadNames, ShellQuoteReadsBackAsTheInputForEveryByte) {
    std::string all;
    // Starts at 1 because a zero byte would end a command passed as a C string. The counter is an
    // int, since a char could never reach 256.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    const std::vector<std::string> texts = {all, "'", "''x'", "a b", "\\'\"", "$(touch x)`id`\n;|*", ""};
    for (const std::string& text : texts) {
        std::vector<std::string> words;
        // The words before and after show that the quoted text neither swallows its neighbours nor
        // splits off extra words. A refused line ends the test here, as there would be no words
        // worth comparing.
        ASSERT_TRUE(testsupport::splitShellWords("mv " + shellQuote(text) + " x", &words)) << text;
        EXPECT_EQ(words, (std::vector<std::string>{"mv", text, "x"}));
    }
}

// Other expectations rest on this reader, so it is tested itself. It joins adjacent quoted and
// bare pieces, for example x, 'y', "z" and \' to the single word xyz', and refuses a line where a
// shell would do more than split words: separators, globs, substitutions, bare line breaks, open
// quotes. A backslash inside double quotes is refused too, instead of being interpreted.
TEST(DownloadNames, TheShellWordReaderTakesOnlyPlainWords) {
    using Words = std::vector<std::string>;
    struct Case {
        const char* line;
        bool ok;
        Words words;
    };
    const std::vector<Case> cases = {
        {"rm -f /a/b.c", true, {"rm", "-f", "/a/b.c"}},
        {"  mv\t'a b'  \"c d\"  ", true, {"mv", "a b", "c d"}},
        {"x'y'\"z\"\\'", true, {"xyz'"}},
        {"''", true, {""}},
        {"", true, {}},
        {"chmod 777 \"/sdcard/ImportLang.json\"", true, {"chmod", "777", "/sdcard/ImportLang.json"}},
        {"rm -f 'a", false, {}},
        {"rm -f \"a", false, {}},
        {"rm -f a;b", false, {}},
        {"rm -f a|b", false, {}},
        {"rm -f *", false, {}},
        {"rm -f $(x)", false, {}},
        {"rm -f `x`", false, {}},
        {"rm -f a\nb", false, {}},
        {"rm -f \"$x\"", false, {}},
        {"rm -f \"`x`\"", false, {}},
        {"rm -f \"a\\b\"", false, {}},
        {"rm -f a\\", false, {}},
        {"rm -f a\\\n", false, {}},
    };
    for (const Case& c : cases) {
        // The old content shows that a successful read replaces the list instead of appending to
        // it; the empty line must leave it empty. After a refusal the list is not compared, so
        // nothing may rely on its content then.
        Words words = {"untouched"};
        EXPECT_EQ(testsupport::splitShellWords(c.line, &words), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.line;
        }
    }
}

TEST(DownloadNames, NameFuzzSeeds) {
    // The seed with a zero byte needs its explicit length of 3, because construction from the
    // literal alone would stop after the a.
    const std::vector<std::string> seeds = {"", ".", "..", "../x", "a/b?c", std::string("a\0b", 3),
                                            "it's", "'\\''", "$(x)`y`\n", "\xff\xfe/..", "x/../..",
                                            "filename__UTF-8___00_41_", "filename__UTF-8__"};
    for (const std::string& seed : seeds)
        EXPECT_EQ(0, fuzzNewApiNames(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
}

// The order of the two cuts matters when the query holds a slash: a?b/c is first cut to a, which
// has no directory left to drop. Cutting directories first would give c. A path ending in a slash
// has an empty base name, and callers have to handle that.
TEST(DownloadNames, BaseNameCutsTheQueryThenTheDirectories) {
    const std::vector<TextCase> cases = {
        {"/a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/b?c", "b"},     {"a?b/c", "a"},
        {"/", ""},               {"dir/", ""},       {"?x", ""},         {"", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(baseName(c.input), c.expected) << c.input;
}

TEST(DownloadNames, SanitizedNamesStayInsideTheDirectory) {
    // Sanitising takes the base name first and then replaces, byte by byte, what is not a letter,
    // digit, dot, dash or underscore in these rows. The two-byte accented letter therefore gives
    // two underscores, and $(reboot) gives two in front and one behind. A result of . or .. is
    // turned into an empty text, because joined to a directory it would name that directory or its
    // parent; three dots are an ordinary name.
    const std::vector<TextCase> cases = {
        {"../etc/passwd?x=1", "passwd"},
        {"a b.txt", "a_b.txt"},
        {"/", ""},
        {"../x", "x"},
        {"a/b", "b"},
        {"..", ""},
        {".", ""},
        {"x/..", ""},
        {"?x", ""},
        {"a/b?c", "b"},
        {"...", "..."},
        {"$(reboot)", "__reboot_"},
        {"`id`;x|y*", "_id__x_y_"},
        {"it's\n", "it_s_"},
        {"caf\xc3\xa9.log", "caf__.log"},
        {"Log_2024-01.tar.gz", "Log_2024-01.tar.gz"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(sanitizeFileName(c.input), c.expected) << c.input;
}

TEST(DownloadNames, JoinPathAndDotNames) {
    EXPECT_EQ(joinPath("/tmp/", "a"), "/tmp/a");
    EXPECT_EQ(joinPath("/tmp", "a"), "/tmp/a");
    // An empty directory adds no slash, so the name stays relative instead of landing in the root
    // directory.
    EXPECT_EQ(joinPath("", "a"), "a");
    EXPECT_EQ(joinPath("/", "a"), "/a");
    EXPECT_TRUE(isDotName("."));
    EXPECT_TRUE(isDotName(".."));
    EXPECT_FALSE(isDotName("..."));
    EXPECT_FALSE(isDotName(""));
}

TEST(DownloadNames, LogFileNames) {
    struct Case {
        const char* type;
        const char* requested;
        const char* fallback;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"kmsg", "x", "y", "kmsg.txt"},
        {"log_debug", "x", "y", "log_debug.tar.gz"},
        {"log", "x", "y", "log.txt"},
        {"KMSG", "x", "y", "log.txt"},
        {"", "", "", "log.txt"},
        {"binary", "dump 1.bin", "host.bin", "dump_1.bin"},
        {"binary", "", "../../host.bin", "host.bin"},
        // The requested name sanitises to nothing: the fallback serves.
        {"binary", "..", "host.bin", "host.bin"},
        {"binary", "a/", "host.bin", "host.bin"},
        {"binary", "", "", ""},
        {"binary", "..", "..", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logFileName(c.type, c.requested, c.fallback), c.expected)
            << c.type << " " << c.requested << " " << c.fallback;
}

TEST(DownloadNames, ExportFileNamesByType) {
    FakeHost host;
    // The model passes through the same sanitising as file names. X 915/A has the base name A,
    // which is why the archives are called config_A.tgz and data_A.tgz; the other types do not use
    // the model.
    host.scriptText("network.getModelName", "X 915/A");
    const std::vector<TextCase> cases = {
        {"template", "autop_config_template.cfg"},
        {"config", "config_A.tgz"},
        {"data", "data_A.tgz"},
        {"systemlog", "PhoneLog.tgz"},
        {"debuglog", "PhoneLogDebug.tgz"},
        {"pcap", "phone.pcap"},
        {"unencryptedConfig", "PhoneConfig.tgz"},
        {"Config", ""},
        {"unencryptedconfig", ""},
        {"", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(exportFileName(c.input, &host), c.expected) << c.input;

    // Here there is no slash, so the whole model is kept and its trailing blank turns into an
    // underscore.
    host.scriptText("network.getModelName", "R20 ");
    EXPECT_EQ(exportFileName("config", &host), "config_R20_.tgz");
    // None of these models leaves a usable device name. The export name is then empty as a whole
    // instead of a config_.tgz without a model, so an empty result is the one sign of failure a
    // caller has to test.
    for (const char* model : {"", "/", "..", "a/"}) {
        host.scriptText("network.getModelName", model);
        EXPECT_EQ(deviceName(&host), "") << model;
        EXPECT_EQ(exportFileName("config", &host), "") << model;
        EXPECT_EQ(exportFileName("data", &host), "") << model;
    }
    EXPECT_EQ(host.calls("network.getModelName").front(), "network.getModelName(128)");
}

TEST(DownloadHost, DownloadDirFallsBackOnTheHostDefault) {
    FakeHost host;
    host.scriptText("settings.defaultDownloadDir", "/default/dl");
    host.scriptText("settings.getDownloadDir", "/srv/dl");
    EXPECT_EQ(downloadDir(&host), "/srv/dl");
    // Comparing the whole journal also proves that the default directory is not asked for while
    // the setting has a value.
    EXPECT_EQ(host.journal(), Lines{"settings.getDownloadDir(512)"});

    // Without clearing, the call made above would show up again in the next comparison.
    host.clearJournal();
    host.scriptText("settings.getDownloadDir", "");
    EXPECT_EQ(downloadDir(&host), "/default/dl");
    EXPECT_EQ(host.journal(), (Lines{"settings.getDownloadDir(512)", "settings.defaultDownloadDir()"}));
}

// The host address comes first, and the settings address is read only when that is empty. The
// empty text passed to the settings call is the default that call is given, so no address is made
// up at this point.
TEST(DownloadHost, UrlTakesTheHostAddressElseTheSettingsAddress) {
    FakeHost host;
    host.scriptText("network.getHostAddress", "10.0.0.7");
    host.scriptText("settings.getDeviceAddress", "192.168.1.2");
    EXPECT_EQ(makeDownloadUrl(&host, "log.txt"), "http://10.0.0.7/download/log.txt");
    EXPECT_EQ(host.journal(), Lines{"network.getHostAddress(128)"});

    host.clearJournal();
    host.scriptText("network.getHostAddress", "");
    EXPECT_EQ(makeDownloadUrl(&host, "log.txt"), "http://192.168.1.2/download/log.txt");
    EXPECT_EQ(host.journal(),
              (Lines{"network.getHostAddress(128)", "settings.getDeviceAddress(\"\", 128)"}));

    // With both addresses empty a URL is still built, with nothing between the slashes. The helper
    // does not report this case, so an empty result cannot be used to detect it.
    host.scriptText("settings.getDeviceAddress", "");
    EXPECT_EQ(makeDownloadUrl(&host, "a"), "http:///download/a");

    // The address is read within 127 bytes and the URL cut to 511.
    host.scriptText("network.getHostAddress", std::string(300, 'h'));
    const std::string url = makeDownloadUrl(&host, std::string(600, 'n'));
    ASSERT_EQ(url.size(), 511u);
    // The prefix is 7 characters for the scheme, 127 for the cut address and 10 for the path part,
    // 144 together. That leaves 367 of the 600 name characters within the 511, so the cut falls on
    // the name and not on the address.
    EXPECT_EQ(url.substr(0, 7 + 127 + 10), "http://" + std::string(127, 'h') + "/download/");
}

struct PublishCase {
    const char* name;
    std::string source;
    std::string downloadName;
    std::string dir;
    // Applied to the move only; the target check and the removal keep the fake host's ordinary
    // answer.
    int32_t commandStatus;
    bool exists;
    bool ok;
    // Empty means the request is refused before a target is known, and the caller's variable must
    // then keep its old text. A failure after that point still reports the target, as in the row
    // where the move fails.
    std::string target;
    Lines commands;
    // Kept apart from exists because a failed move must return without asking whether the target
    // is there; a file at that path would say nothing about this move.
    bool askedExists;
};

// Publishing checks the target, removes it, moves the source and finally asks whether the file is
// there, so a move answering 0 is not enough. When source and target are the same path no command
// may run, since the removal would delete the very file to be published. The source is only
// quoted, as its exact path is needed, while the download name is sanitised: ../x'; reboot becomes
// x___reboot.
TEST(DownloadHost, PublishDownloadFile) {
    const std::vector<PublishCase> cases = {
        {"moved", "/tmp/out/dump", "dump.bin", "/dl", 0, true, true, "/dl/dump.bin",
         {testsupport::publishTargetCheck("/dl/dump.bin"),
          "system.runCommand(\"rm -f '/dl/dump.bin'\")",
          "system.runCommand(\"mv '/tmp/out/dump' '/dl/dump.bin'\")"},
         true},
        {"hostile names stay single words", "/tmp/a'b $(x)", "../x'; reboot", "/dl/", 0, true, true,
         "/dl/x___reboot",
         {testsupport::publishTargetCheck("/dl/x___reboot"),
          "system.runCommand(\"rm -f '/dl/x___reboot'\")",
          "system.runCommand(\"mv '/tmp/a'\\''b $(x)' '/dl/x___reboot'\")"},
         true},
        {"moved but missing", "/s", "n", "/dl", 0, false, false, "/dl/n",
         {testsupport::publishTargetCheck("/dl/n"),
          "system.runCommand(\"rm -f '/dl/n'\")", "system.runCommand(\"mv '/s' '/dl/n'\")"}, true},
        {"move fails", "/s", "n", "/dl", 1, true, false, "/dl/n",
         {testsupport::publishTargetCheck("/dl/n"),
          "system.runCommand(\"rm -f '/dl/n'\")", "system.runCommand(\"mv '/s' '/dl/n'\")"}, false},
        {"same path", "/dl/n", "n", "/dl", 0, true, true, "/dl/n", {}, true},
        {"same path missing", "/dl/n", "n", "/dl", 0, false, false, "/dl/n", {}, true},
        {"empty source", "", "n", "/dl", 0, true, false, "", {}, false},
        {"name sanitises to nothing", "/s", "..", "/dl", 0, true, false, "", {}, false},
        {"no directory", "/s", "n", "", 0, true, false, "", {}, false},
    };
    for (const PublishCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptText("settings.getDownloadDir", c.dir);
        // Only the move answers the scripted status.
        host.scriptCommandStatus("mv ", c.commandStatus, true);
        host.scriptInt("files.exists", c.exists ? 1 : 0);
        std::string target = "untouched";
        EXPECT_EQ(publishDownloadFile(&host, c.source, c.downloadName, &target), c.ok);
        EXPECT_EQ(target, c.target.empty() ? "untouched" : c.target);
        EXPECT_EQ(host.calls("system.runCommand"), c.commands);
        EXPECT_EQ(host.calls("files.exists"),
                  c.askedExists ? Lines{"files.exists(\"" + c.target + "\")"} : Lines{});
        // Callers may pass no target variable, and the result must not depend on it. This second
        // call comes after the journal checks because it records its own commands as well.
        EXPECT_EQ(publishDownloadFile(&host, c.source, c.downloadName, nullptr), c.ok);
    }

    // Something other than a regular file at the target: nothing is removed or moved.
    FakeHost host;
    host.scriptText("settings.getDownloadDir", "/dl");
    host.scriptInt("files.exists", 1);
    // The target check fails here although files.exists would answer yes, so the refusal can only
    // come from the check.
    host.scriptCommandStatus("test ", 1, true);
    EXPECT_FALSE(publishDownloadFile(&host, "/s", "n", nullptr));
    EXPECT_EQ(host.calls("system.runCommand"), Lines{testsupport::publishTargetCheck("/dl/n")});
}

// The path the host reports is not believed as a location: only its sanitised base name is used,
// joined to the download directory. /etc/../../root/secret is thus looked up as /dl/secret. When
// nothing is left of the name, the download name serves as source too, which makes both paths
// equal and leads to the case without commands.
TEST(DownloadHost, PublishExportFileLooksTheSourceUpInsideTheDownloadDirectory) {
    struct Case {
        std::string produced;
        std::string downloadName;
        std::string mv;
    };
    const std::vector<Case> cases = {
        {"/var/dl/export.tgz", "config_A.tgz", "mv '/dl/export.tgz' '/dl/config_A.tgz'"},
        {"/etc/../../root/secret", "PhoneLog.tgz", "mv '/dl/secret' '/dl/PhoneLog.tgz'"},
        {"x'; reboot; '", "phone.pcap", "mv '/dl/x___reboot___' '/dl/phone.pcap'"},
        {"", "phone.pcap", ""},
        {"/tmp/..", "phone.pcap", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.produced);
        FakeHost host;
        host.scriptText("settings.getDownloadDir", "/dl");
        host.scriptInt("files.exists", 1);
        std::string target;
        EXPECT_TRUE(publishExportFile(&host, c.produced, c.downloadName, &target));
        EXPECT_EQ(target, "/dl/" + c.downloadName);
        const Lines commands = host.calls("system.runCommand");
        if (c.mv.empty()) {
            // The produced name gave nothing, so the download name is the
            // source: already in place, nothing runs.
            EXPECT_TRUE(commands.empty());
        } else {
            // Guards the index below. The three commands are target check, removal and move, so
            // the move is at index 2.
            ASSERT_EQ(commands.size(), 3u);
            EXPECT_EQ(commands[2], "system.runCommand(\"" + c.mv + "\")");
        }
    }

    FakeHost host;
    host.scriptText("settings.getDownloadDir", "/dl");
    // Both names sanitise to nothing, so even the stand-by source has no name. The next call fails
    // for the other reason, the empty directory, and neither may run a command.
    EXPECT_FALSE(publishExportFile(&host, "..", "..", nullptr));
    host.scriptText("settings.getDownloadDir", "");
    EXPECT_FALSE(publishExportFile(&host, "/dl/a", "b", nullptr));
    EXPECT_TRUE(host.calls("system.runCommand").empty());
}

// The emulation accepts only removal and moves of absolute paths inside its own directory, so a
// badly built command cannot harm the machine running the tests. Refused lines answer 2 and are
// collected, which keeps them apart from an ordinary failed move answering 1.
TEST(DownloadFiles, EmulationRefusesWhatIsNotPlainOrLeavesTheDirectory) {
    FakeHost host;
    host.setFileMode(true);
    host.setCommandEmulation(true);
    const std::string dir = host.dir();
    writeFile(dir + "/a", "A");
    const std::vector<std::string> refused = {
        "rm -f " + dir + "/a; reboot",
        "rm -f '" + dir + "/../x'",
        "rm -f relative",
        "mv " + dir + "/a /tmp/elsewhere",
        "busybox rm -f /etc/passwd",
        "rm -f $(x)",
    };
    for (const std::string& line : refused) EXPECT_EQ(host.system()->runCommand(line), 2) << line;
    EXPECT_EQ(host.refusedCommands(), refused);
    // The first refused line names this file before its semicolon. That it still exists shows a
    // line is refused as a whole, not run up to the first doubtful character.
    EXPECT_EQ(readFile(dir + "/a"), "A");

    // Not emulated: only journaled, with the scripted answer.
    EXPECT_EQ(host.system()->runCommand("chmod 777 \"/sdcard/x\""), 0);
    EXPECT_EQ(host.system()->runCommand("sync"), 0);
    EXPECT_EQ(host.refusedCommands().size(), refused.size());

    EXPECT_EQ(host.system()->runCommand("mv '" + dir + "/a' '" + dir + "/b c'"), 0);
    EXPECT_EQ(readFile(dir + "/b c"), "A");
    // The same source was moved just above, so this move finds nothing and fails in the ordinary
    // way.
    EXPECT_EQ(host.system()->runCommand("mv '" + dir + "/a' '" + dir + "/d'"), 1);
    EXPECT_TRUE(host.files()->exists(dir + "/b c"));
    EXPECT_FALSE(host.files()->exists(dir + "/a"));
    // The fake answers no for a path outside its directory, even where the machine running the
    // test has such a file.
    EXPECT_FALSE(host.files()->exists("/etc/passwd"));
    EXPECT_EQ(host.files()->pathExists((dir + "/b c").c_str()), 1);
    // As with the real option -f, a missing file is no error, and the busybox prefix is accepted
    // as long as the paths are allowed.
    EXPECT_EQ(host.system()->runCommand("busybox rm -f '" + dir + "/b c' " + dir + "/missing"), 0);
    EXPECT_FALSE(host.files()->exists(dir + "/b c"));
}

TEST(DownloadFiles, AHostileProducedFileIsMovedToItsDownloadName) {
    FakeHost host;
    host.setFileMode(true);
    host.setCommandEmulation(true);
    const std::string dl = host.dir() + "/dl";
    std::filesystem::create_directories(dl);
    host.scriptText("settings.getDownloadDir", dl);
    host.scriptText("network.getHostAddress", "10.1.2.3");
    writeFile(dl + "/keep.txt", "keep");
    // An archive from an earlier export is already in place, so the test also shows that it is
    // replaced.
    writeFile(dl + "/config_A.tgz", "old archive");
    writeFile(host.dir() + "/outside", "outside");
    // The host's produced name holds quotes, blanks, a substitution and a
    // glob; only its sanitised base names the source inside the directory.
    const std::string hostile = "it's $(touch pwned) `id`;*";
    // The produced file has to be stored under the name the lookup will compute, here
    // it_s___touch_pwned___id___. The /var/tmp/ directory given to the call below is dropped on
    // the way.
    const std::string source = dl + "/" + sanitizeFileName(hostile);
    writeFile(source, "archive");
    auto before = snapshotFiles(host.dir());

    std::string target;
    ASSERT_TRUE(publishExportFile(&host, "/var/tmp/" + hostile, "config_A.tgz", &target));
    EXPECT_TRUE(host.refusedCommands().empty());
    EXPECT_EQ(target, dl + "/config_A.tgz");
    const std::string url = makeDownloadUrl(&host, "config_A.tgz");
    EXPECT_EQ(url, "http://10.1.2.3/download/config_A.tgz");
    // Closes the circle: the last part of the URL, joined to the download directory, must lead to
    // the new content.
    EXPECT_EQ(readFile(dl + "/" + baseName(url)), "archive");

    // The expected state is the old snapshot with two changes, the source gone and the target's
    // content replaced. Comparing everything also catches a stray file such as pwned, or damage to
    // keep.txt and to the file outside the download directory.
    before.erase(source);
    before[target] = "archive";
    EXPECT_EQ(snapshotFiles(host.dir()), before);

    // A failed move keeps the source; the old target is gone already.
    writeFile(dl + "/phone.pcap", "old capture");
    // The source does not exist, so the move fails only after the removal has run.
    EXPECT_FALSE(publishDownloadFile(&host, dl + "/missing", "phone.pcap", nullptr));
    EXPECT_FALSE(host.files()->exists(dl + "/phone.pcap"));
}

}  // namespace
