#pragma once
// The one fake host of the newapi tests. Every service operation is written
// to an ordered journal as `service.operation(args)`; answers come from
// scripts and default to the operation's failure value (false, -1, an empty
// text), except that every isSupported answers true and runCommand 0.
// Nothing is ever run: commands, reboots and upgrades are only journaled.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "newapi/HostContext.h"
#include "newapi/handlers/UserRecord.h"
#include "support/TempDir.h"

namespace testsupport {

struct FakeServices;

class FakeHost : public HostContext {
public:
    FakeHost();
    ~FakeHost() override;
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    ISettingsService* settings() override;
    IUserStore* userStore() override;
    IEventLogStore* eventLogStore() override;
    ICallLogStore* callLogStore() override;
    IDialReplaceStore* dialReplaceStore() override;
    IScheduleStore* scheduleStore() override;
    IGroupStore* groupStore() override;
    IContactStore* contactStore() override;
    IUserTransferService* userTransfer() override;
    IEnrollmentService* enrollment() override;
    IDoorLogStore* doorLogStore() override;
    IFileToolService* fileTool() override;
    IFirmwareService* firmware() override;
    IConfigTransferService* configTransfer() override;
    IPhoneService* phone() override;
    IInputService* inputs() override;
    IRelayService* relays() override;
    ICommandService* commands() override;
    IFileService* files() override;
    ISystemService* system() override;
    ILogService* logs() override;
    ICaptureService* capture() override;
    INetworkService* network() override;
    ILogger* logger() override;

    // A real temporary directory of this host's own, removed with it.
    const std::string& dir() const { return dir_.path(); }

    // Journal.
    std::vector<std::string> journal() const;
    // Lines of one operation, named "service.operation".
    std::vector<std::string> calls(const std::string& operation) const;
    bool neverCalled(const std::string& operation) const { return calls(operation).empty(); }
    // Also forgets the log lines and the refused commands.
    void clearJournal();
    std::vector<std::string> infoLines() const;
    std::vector<std::string> errorLines() const;

    // Scripts, keyed by "service.operation" (operations with several text
    // buffers use "service.operation:buffer").
    // An enumeration delivers its scripted items and then answers true, or
    // its scripted int; without scripted items it delivers none and answers
    // false.
    void scriptInt(const std::string& operation, int64_t value);
    void scriptText(const std::string& operation, const std::string& text);
    void scriptConfigItems(const std::string& operation,
                           std::vector<std::pair<std::string, std::string>> items);
    void scriptStatusItems(const std::string& operation, std::vector<std::pair<std::string, int32_t>> items);
    // service is a getter name, such as "phone".
    void setSupported(const std::string& service, bool supported);
    // The named getter answers null.
    void setNullGetter(const std::string& getter, bool null = true);
    // Text answers fill the whole buffer with non-NUL bytes.
    void setHostileText(bool hostile);

    // --- Null records in enumerations --------------------------------------
    // The index-th record that an enumeration of operation delivers comes as
    // a null record, or with a null key or value (config items only).
    enum class NullPart { Record, Key, Value };
    void scriptNullInRecord(const std::string& operation, std::size_t index, NullPart part);

    // --- Lent texts ----------------------------------------------------------
    // A host text handed out through a record (as a char pointer): a heap
    // copy of the scripted text, null when none is scripted, freed at the
    // next host call, so a plug-in that keeps the pointer is caught.
    const char* lendText(const std::string& operation);
    bool hasScriptedInt(const std::string& operation) const;

    // --- File mode and command emulation (both off by default) -------------
    // File mode: files.exists, files.pathExists, files.deleteFile and
    // files.isValidUpload act on real files, but only under dir(); elsewhere
    // a path is absent and nothing is deleted.
    void setFileMode(bool on);
    bool fileMode() const;
    // Command emulation: system.runCommand reads the line with the shell-word
    // reader (support/ShellWords.h); "rm -f", "busybox rm -f", "mv" (into a
    // directory at the target, as mv does), "test" with file primaries and
    // "sync" act on files under dir(). A line that is not plain words, or an
    // emulated command naming a path outside dir(), runs nothing, answers 2
    // and is listed by refusedCommands(). Other commands are only journaled.
    // No shell ever runs.
    void setCommandEmulation(bool on);
    std::vector<std::string> refusedCommands() const;
    // A path that lies strictly below dir() once "." and ".." are resolved.
    bool isUnderDir(const std::string& path) const;
    // Used by the fake services: false when the command is not emulated.
    bool emulateCommand(const std::string& line, int32_t* status);
    bool evaluateTest(const std::vector<std::string>& words, bool* truth) const;

    // --- Schedule store -------------------------------------------------------
    // Once schedules are scripted the store answers from them.
    // enumerateSchedules delivers, as fresh heap copies, those that pass a
    // loose filter (the text is empty or occurs in the name or the decimal
    // ID; the source type is -2 or the entry's own), skipping offset of them
    // and delivering at most count (all for a negative count). It stops at a
    // 0 return unless told to ignore it. isScheduleNameUsed answers 1 for a
    // scripted name, else 0. deleteSchedule hands the entry of
    // that ID to its callback and drops it when the status is 0 (the default
    // while the entry exists). addSchedule writes the "scheduleStore.addSchedule:id"
    // and ":displayId" scripts through its pointers when they are set.
    struct ScriptedSchedule {
        int32_t id;
        int32_t displayId;
        int32_t type;
        int32_t sourceType;
        std::string name;
        int32_t days[7];  // Mon to Sun
        int32_t holidayExemption;
        std::string timeStart;
        std::string timeEnd;
        std::string dateStart;
        std::string dateEnd;
        bool nullTexts;  // every text arrives as a null pointer
    };
    void scriptSchedules(std::vector<ScriptedSchedule> schedules);
    void setScheduleStoreIgnoresStop(bool ignore);
    // Used by the fake schedule store.
    bool scriptedSchedules(std::vector<ScriptedSchedule>* schedules, bool* ignoresStop) const;
    void dropSchedule(int32_t id);

    // --- Log stores ------------------------------------------------------------
    // Scripted records are delivered whole and in order, each as a fresh heap
    // copy (every text null when nullTexts is set), until a callback returns
    // 0: door logs by listDoorLogs, calls by queryCalls (which then answers
    // true unless scripted otherwise), events by listEvents. The door-log and
    // event stores of a device page and filter; these leave that to the test.
    struct ScriptedDoorLog {
        int32_t id, type, status, accessMode, reader;
        std::string name, code, date, time, userId, relay;
        bool nullTexts;
    };
    struct ScriptedCall {
        int32_t id, type, status, localPort, remotePort;
        std::string date, time, localSipServer, localSipName, remoteSipServer, remoteSipName, remoteDisplayName,
            extra;
        bool nullTexts;
    };
    struct ScriptedEvent {
        int32_t id, type, status;
        std::string info, date, time;
        bool nullTexts;
    };
    void scriptDoorLogs(std::vector<ScriptedDoorLog> records);
    void scriptCalls(std::vector<ScriptedCall> records);
    void scriptEvents(std::vector<ScriptedEvent> records);
    // While held, exportDoorLogs waits inside the store (after its journal
    // line) until released; waitForDoorLogExport waits, up to the deadline,
    // until an export is waiting there.
    void holdDoorLogExport(bool hold);
    bool waitForDoorLogExport(int32_t deadlineSeconds);
    // Used by the fake log stores.
    bool scriptedDoorLogs(std::vector<ScriptedDoorLog>* records) const;
    bool scriptedCalls(std::vector<ScriptedCall>* records) const;
    bool scriptedEvents(std::vector<ScriptedEvent>* records) const;
    void doorLogExportGate();

    // Used by the fake services.
    // The line is built only while the journal is on: with it off, a call
    // copies none of the texts it was handed.
    template <typename BuildLine>
    void record(BuildLine&& line) {
        record(journalEnabled() ? std::string(line()) : std::string());
    }
    void record(std::string line);
    void logLine(bool isError, const std::string& line);
    void answerText(const std::string& operation, char* buffer, int32_t size);
    std::string answerString(const std::string& operation);
    bool answerBool(const std::string& operation, bool fallback);
    int32_t answerInt(const std::string& operation, int32_t fallback);
    int64_t answerInt64(const std::string& operation, int64_t fallback);
    bool deliverConfigItems(const std::string& operation, HostRecordCallback<ConfigItem> callback,
                            void* userData);
    bool deliverStatusItems(const std::string& operation, HostRecordCallback<StatusItem> callback,
                            void* userData);

    // ---- Per-call answers ----
    // The n-th call of the operation answers values[n-1]; once they are used
    // up, the usual answer applies again. Taken before scriptInt.
    void scriptSequence(const std::string& operation, std::vector<int64_t> values);
    // Off: service calls are no longer journaled (for benchmarks).
    void setJournalEnabled(bool enabled);
    bool journalEnabled() const;

    // ---- Stateful user store ----
    // The user store keeps users by index and answers from them: lookups find
    // nothing unless a conflict is scripted, writes succeed and change the
    // state. A scripted answer (scriptInt, scriptSequence) wins; a write whose
    // scripted answer is not 0 changes nothing.
    struct FakeUser {
        UserRecord record;  // what listUsers and enumerateUsers deliver; record.id is the index
        std::vector<std::string> pins;
        std::vector<std::string> cards;
        std::vector<LicensePlateRecord> plates;
        int32_t faceState = 0;
    };
    // Stores the user under record.id, or under the next free index when that is -1.
    int32_t addUser(FakeUser user);
    // Off: addUser only counts, so that a test of the plug-in's memory sees
    // none of the store's; each user gets an index of its own all the same.
    void setUsersKept(bool kept);
    // How many users addUser took since the host was made, kept or not.
    int32_t usersAdded() const;
    std::map<int32_t, FakeUser> users() const;
    bool hasUser(int32_t index) const;
    // findUserByPin/Card/LicensePlate and isUserIdUsed answer code for this text.
    void scriptUserConflict(const std::string& text, int32_t code);
    // addUsers writes index for the user at this position of the batch.
    void forceBatchIndex(int32_t position, int32_t index);
    // enumerateUsers goes on to every other user after the callback said stop.
    void setEnumerationIgnoresStop(bool ignore);
    // Delivered users carry null texts.
    void setUserNullTexts(bool nullTexts);

    // ---- Phone-book stores ----
    // Records an enumeration delivers, one row of field texts per record
    // (numbers as decimal text; a field "<null>" is delivered as a null
    // text), each as a fresh heap copy. Field orders:
    //   groupStore.listGroups: ID, Name (offset and count honoured)
    //   contactStore.queryLocalContacts: ID, Name, Phone, Priority, Account, Floor, Group
    //   contactStore.queryCloudContacts: ID, Building, APTNum, APTName, Name, Group,
    //     Company, Landline, Phone, IsDisplay
    //   dialReplaceStore.listRules: ID, Line, Prefix, Replace1 ... Replace5
    // The queries write "<operation>:total"; addGroup and addRule write
    // "<operation>:id" back when it is scripted (scriptInt or scriptSequence).
    void scriptRows(const std::string& operation, std::vector<std::vector<std::string>> rows);
    std::vector<std::vector<std::string>> scriptedRows(const std::string& operation) const;

    // ---- Command statuses and present paths ----
    // runCommand answers status for exactly this line, or for every line
    // that starts with it when prefix is true; the exact match wins, then
    // the longest prefix. Taken before command emulation.
    void scriptCommandStatus(const std::string& line, int32_t status, bool prefix = false);
    // files.exists answers true and files.getFileSize answers size for this
    // path (outside file mode).
    void setPathPresent(const std::string& path, int64_t size = 1);
    void setPathAbsent(const std::string& path);
    // Used by the fake services: false when nothing is scripted for it.
    bool scriptedCommandStatus(const std::string& line, int32_t* status) const;
    bool presentPath(const std::string& path, int64_t* size) const;

    // Used by the fake user store.
    struct UserState {
        std::map<int32_t, FakeUser> users;
        std::map<std::string, int32_t> conflicts;
        std::map<int32_t, int32_t> batchIndexes;
        int32_t lastIndex = -1;
        int32_t added = 0;
        bool kept = true;
        bool ignoreStop = false;
        bool nullTexts = false;
    };
    template <typename Change>
    auto withUsers(Change change) -> decltype(change(std::declval<UserState&>())) {
        std::lock_guard<std::mutex> lock(userMutex_);
        return change(userState_);
    }

private:
    template <typename Service>
    Service* nullIf(const char* getter, Service* service);
    // consume false peeks at a sequence without using its value up.
    bool scriptedInt(const std::string& operation, int64_t* value, bool consume = true) const;

    TempDir dir_;
    mutable std::mutex mutex_;
    std::vector<std::string> journal_;
    std::vector<std::pair<bool, std::string>> logLines_;
    std::map<std::string, int64_t> ints_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> configItems_;
    std::map<std::string, std::vector<std::pair<std::string, int32_t>>> statusItems_;
    std::set<std::string> nullGetters_;
    bool hostileText_ = false;
    std::map<std::string, std::map<std::size_t, NullPart>> nullParts_;
    bool schedulesScripted_ = false;
    bool scheduleIgnoresStop_ = false;
    std::vector<ScriptedSchedule> schedules_;
    std::vector<ScriptedDoorLog> doorLogs_;
    std::vector<ScriptedCall> calls_;
    std::vector<ScriptedEvent> events_;
    bool doorLogsScripted_ = false, callsScripted_ = false, eventsScripted_ = false;
    std::mutex exportGateMutex_;
    std::condition_variable exportGate_;
    bool exportHeld_ = false;
    int32_t exportsWaiting_ = 0;
    bool fileMode_ = false;
    bool commandEmulation_ = false;
    std::vector<std::string> refusedCommands_;
    std::vector<std::unique_ptr<char[]>> lentTexts_;
    std::map<std::string, std::vector<int64_t>> sequences_;
    mutable std::map<std::string, std::size_t> sequenceCalls_;
    bool journalEnabled_ = true;
    mutable std::mutex userMutex_;
    UserState userState_;
    std::map<std::string, int32_t> commandStatuses_;
    std::map<std::string, int32_t> commandPrefixStatuses_;
    std::map<std::string, int64_t> presentPaths_;
    std::map<std::string, std::vector<std::vector<std::string>>> rows_;
    std::unique_ptr<FakeServices> services_;
};

}  // namespace testsupport
