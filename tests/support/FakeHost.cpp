/*
 * Plays the host for a plug-in under test: a service call first journals itself through record()
 * and then answers with whatever the test scripted under the operation's name, or with a fallback
 * when nothing was scripted. FakeServices owns one small object per service, and these objects
 * hold no state beyond a reference back to the FakeHost, which keeps the scripts, the journal and
 * the users. Lists are copied out of the shared state first and then delivered to the plug-in's
 * callback record by record. The user store really adds, changes and removes users, and file mode
 * and command emulation work on real files below dir(). Scripts have to be set before the call
 * that reads them, and separate mutexes guard the scripts and journal, the users and the door log
 * export gate.
 */
#include "support/FakeHost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "newapi/LogEntries.h"
#include "newapi/PhoneBookEntries.h"
#include "newapi/ScheduleEntry.h"
#include "support/ShellWords.h"

namespace testsupport {
namespace {

// Null is written without quotes, so the journal keeps a null pointer apart from the text itself:
// q(nullptr) gives null, while a text holding the word null comes out in quotes.
std::string q(const char* text) {
    return text ? "\"" + std::string(text) + "\"" : "null";
}
// Quotes inside the text are not escaped, so a command containing quoted paths shows them as they
// are. Expected journal lines in tests have to be written the same way.
std::string q(const std::string& text) {
    return "\"" + text + "\"";
}
std::string b(bool value) {
    return value ? "true" : "false";
}
// Reduces a pointer to whether one was given. An address would differ from run to run and make the
// journal lines impossible to compare with a fixed text.
std::string p(const void* pointer) {
    return pointer ? "ptr" : "null";
}
// An item list as the plug-in handed it over: [{"key", "value"}, ...].
std::string itemList(const ConfigItem* items, int32_t count) {
    // A null list and an empty list stay distinguishable: the first gives null, the second gives
    // [].
    if (!items) return "null";
    std::string text = "[";
    // The separator goes in front of items after the first, so {a,1} and {b,2} become [{"a", "1"},
    // {"b", "2"}]. The loop trusts count, so items must hold at least that many entries; a zero or
    // negative count reads nothing.
    for (int32_t i = 0; i < count; ++i)
        text += (i ? ", {" : "{") + q(items[i].key) + ", " + q(items[i].value) + "}";
    return text + "]";
}
// The journal line of a call handing over items.
std::string itemsCall(const char* operation, const ConfigItem* items, int32_t count) {
    // The count is written beside the list although the list usually shows it, because a null list
    // hides it: a null pointer handed over with count 3 ends in (null, 3).
    return std::string(operation) + "(" + itemList(items, count) + ", " + std::to_string(count) + ")";
}
// The records' fields, for example {"eth1", "ip", 0, 60, 1000}.
std::string captureOptions(const CaptureOptions* o) {
    if (!o) return "null";
    return "{" + q(o->interface) + ", " + q(o->filter) + ", " + std::to_string(o->manual) + ", " +
           std::to_string(o->time) + ", " + std::to_string(o->size) + "}";
}
std::string fileToolRequest(const FileToolRequest* r) {
    if (!r) return "null";
    return "{" + q(r->destFile) + ", " + std::to_string(r->index) + ", " + q(r->uploadPath) + ", " +
           q(r->fileName) + "}";
}
// Single entries may be null and then appear as null inside the brackets, while a null array gives
// null without brackets. With texts "a" and null the result is ["a", null].
std::string textList(const char* const* texts, int32_t count) {
    if (!texts) return "null";
    std::string text = "[";
    for (int32_t i = 0; i < count; ++i) text += (i ? ", " : "") + q(texts[i]);
    return text + "]";
}

// A fresh heap copy per record, freed right after its callback, so that a
// plug-in keeping a record pointer is caught by the sanitizers.
char* heapText(const std::string& text) {
    // One byte more than the length, because the copy takes the terminating zero of c_str() along.
    // The caller owns the array and has to release it with delete[], which is why the callers in
    // this code wrap it in a unique_ptr<char[]> at once.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A fresh heap copy for a delivered record, or null.
std::unique_ptr<char[]> heapText(const std::string& text, bool null) {
    // The null case gives an empty unique_ptr, whose get() is nullptr. Record builders can
    // therefore pass get() straight into a field for both cases without a branch of their own.
    return std::unique_ptr<char[]>(null ? nullptr : heapText(text));
}

// Prints the filter as name=value pairs with texts quoted and numbers bare, so a missing start
// reads start=null and an empty one reads start="". Count and list calls share it, as does the
// export call, so one filter looks the same in the three journal lines.
std::string doorLogFilterText(const DoorLogFilter* f) {
    if (!f) return "null";
    return "{start=" + q(f->timeStart) + " end=" + q(f->timeEnd) + " nameOrCode=" + q(f->nameOrCode) +
           " status=" + std::to_string(f->status) + " reader=" + std::to_string(f->reader) +
           " offset=" + std::to_string(f->offset) + " count=" + std::to_string(f->count) + "}";
}

// Settings are not remembered: setters journal the call and answer, and a later getter still gives
// what the test scripted. Without a script, text getters give an empty text, integer calls give -1
// and yes/no calls give false, except isSupported, which gives true. The list getters return false
// without calling the callback when no list was scripted.
class FakeSettingsService : public ISettingsService {
public:
    explicit FakeSettingsService(FakeHost& host) : host_(host) {}
    // The plug-in's default goes into the journal but not into the buffer, so an unscripted value
    // arrives as an empty text. The script is found by the operation name alone, which means that
    // two different keys receive the same text.
    void getConfigValue(const char* key, const char* def, char* buffer, int32_t size) override {
        host_.record([&] {
            return "settings.getConfigValue(" + q(key) + ", " + q(def) + ", " + std::to_string(size) + ")";
        });
        host_.answerText("settings.getConfigValue", buffer, size);
    }
    bool setConfigItems(const ConfigItem* items, int32_t count) override {
        host_.record([&] { return itemsCall("settings.setConfigItems", items, count); });
        return host_.answerBool("settings.setConfigItems", false);
    }
    int32_t getEventLogExportOption() override {
        host_.record([&] { return "settings.getEventLogExportOption()"; });
        return host_.answerInt("settings.getEventLogExportOption", -1);
    }
    void getDeviceAddress(const char* def, char* buffer, int32_t size) override {
        host_.record(
            [&] { return "settings.getDeviceAddress(" + q(def) + ", " + std::to_string(size) + ")"; });
        host_.answerText("settings.getDeviceAddress", buffer, size);
    }
    int32_t getCallLogQueryOption() override {
        host_.record([&] { return "settings.getCallLogQueryOption()"; });
        return host_.answerInt("settings.getCallLogQueryOption", -1);
    }
    void getCaptureExtraPort(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getCaptureExtraPort(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getCaptureExtraPort", buffer, size);
    }
    void getTimeZone(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getTimeZone(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getTimeZone", buffer, size);
    }
    void getNtpServer(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getNtpServer(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getNtpServer", buffer, size);
    }
    // Leaves a journal line and nothing else, so getNtpServer keeps answering with its own script
    // after a save.
    void saveNtpServer(const std::string& server) override {
        host_.record([&] { return "settings.saveNtpServer(" + q(server) + ")"; });
    }
    int32_t getCardCapacityMode() override {
        host_.record([&] { return "settings.getCardCapacityMode()"; });
        return host_.answerInt("settings.getCardCapacityMode", -1);
    }
    void getPublicPin(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getPublicPin(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getPublicPin", buffer, size);
    }
    int32_t getContactSourceOption() override {
        host_.record([&] { return "settings.getContactSourceOption()"; });
        return host_.answerInt("settings.getContactSourceOption", -1);
    }
    void getMacAddress(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getMacAddress(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getMacAddress", buffer, size);
    }
    void getFirmwareVersion(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getFirmwareVersion(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getFirmwareVersion", buffer, size);
    }
    void getHardwareVersion(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getHardwareVersion(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getHardwareVersion", buffer, size);
    }
    void getSystemVersion(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getSystemVersion(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getSystemVersion", buffer, size);
    }
    int32_t getRemoteDebugStatus() override {
        host_.record([&] { return "settings.getRemoteDebugStatus()"; });
        return host_.answerInt("settings.getRemoteDebugStatus", -1);
    }
    void getLocation(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getLocation(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getLocation", buffer, size);
    }
    void getPortType(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getPortType(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getPortType", buffer, size);
    }
    bool getSipSettings(HostRecordCallback<ConfigItem> callback, void* userData) override {
        host_.record([&] { return "settings.getSipSettings()"; });
        return host_.deliverConfigItems("settings.getSipSettings", callback, userData);
    }
    bool getInputSettings(HostRecordCallback<ConfigItem> callback, void* userData) override {
        host_.record([&] { return "settings.getInputSettings()"; });
        return host_.deliverConfigItems("settings.getInputSettings", callback, userData);
    }
    bool getRelaySettings(HostRecordCallback<ConfigItem> callback, void* userData) override {
        host_.record([&] { return "settings.getRelaySettings()"; });
        return host_.deliverConfigItems("settings.getRelaySettings", callback, userData);
    }
    bool getLogSettings(HostRecordCallback<ConfigItem> callback, void* userData) override {
        host_.record([&] { return "settings.getLogSettings()"; });
        return host_.deliverConfigItems("settings.getLogSettings", callback, userData);
    }
    bool setSipSettings(const ConfigItem* items, int32_t count) override {
        host_.record([&] { return itemsCall("settings.setSipSettings", items, count); });
        return host_.answerBool("settings.setSipSettings", false);
    }
    void getLinkStatus(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getLinkStatus(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getLinkStatus", buffer, size);
    }
    void getSubnetMask(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getSubnetMask(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getSubnetMask", buffer, size);
    }
    void getGateway(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getGateway(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getGateway", buffer, size);
    }
    void getDns1(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getDns1(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getDns1", buffer, size);
    }
    void getDns2(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getDns2(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getDns2", buffer, size);
    }
    void getDhcpState(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getDhcpState(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getDhcpState", buffer, size);
    }
    // The account shows up in the journal but takes no part in finding the answer, so accounts 1
    // and 2 get the same scripted name. The same holds for getSipServer and getSipStatus.
    void getSipUserName(int32_t account, char* buffer, int32_t size) override {
        host_.record([&] {
            return "settings.getSipUserName(" + std::to_string(account) + ", " + std::to_string(size) + ")";
        });
        host_.answerText("settings.getSipUserName", buffer, size);
    }
    int32_t getSipServerIndex(int32_t account) override {
        host_.record([&] { return "settings.getSipServerIndex(" + std::to_string(account) + ")"; });
        return host_.answerInt("settings.getSipServerIndex", -1);
    }
    void getSipServer(int32_t account, int32_t serverIndex, char* buffer, int32_t size) override {
        host_.record([&] {
            return "settings.getSipServer(" + std::to_string(account) + ", " + std::to_string(serverIndex) +
                   ", " + std::to_string(size) + ")";
        });
        host_.answerText("settings.getSipServer", buffer, size);
    }
    void getSipStatus(int32_t account, char* buffer, int32_t size) override {
        host_.record([&] {
            return "settings.getSipStatus(" + std::to_string(account) + ", " + std::to_string(size) + ")";
        });
        host_.answerText("settings.getSipStatus", buffer, size);
    }
    void getLocationCommunity(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getLocationCommunity(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getLocationCommunity", buffer, size);
    }
    void getLocationStreet(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getLocationStreet(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getLocationStreet", buffer, size);
    }
    void applyTimeSettings() override {
        host_.record([&] { return "settings.applyTimeSettings()"; });
    }
    int32_t compressDirectory(const std::string& sourcePath, const std::string& archivePath) override {
        host_.record(
            [&] { return "settings.compressDirectory(" + q(sourcePath) + ", " + q(archivePath) + ")"; });
        return host_.answerInt("settings.compressDirectory", -1);
    }
    // Goes through answerString, so the text is neither cut to a buffer size nor replaced when
    // hostile text is switched on.
    std::string defaultDownloadDir() override {
        host_.record([&] { return "settings.defaultDownloadDir()"; });
        return host_.answerString("settings.defaultDownloadDir");
    }
    void getDownloadDir(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getDownloadDir(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getDownloadDir", buffer, size);
    }
    void getCallPictureDir(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getCallPictureDir(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getCallPictureDir", buffer, size);
    }
    void getCallLogExportDir(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getCallLogExportDir(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getCallLogExportDir", buffer, size);
    }
    void getCallLogWorkDir(char* buffer, int32_t size) override {
        host_.record([&] { return "settings.getCallLogWorkDir(" + std::to_string(size) + ")"; });
        host_.answerText("settings.getCallLogWorkDir", buffer, size);
    }
    // The filters are journaled and not applied: the callback receives the whole scripted list. A
    // test that expects filtered items has to script the filtered list itself.
    bool exportConfigItems(const char* const* filters, int32_t count, HostRecordCallback<ConfigItem> callback,
                           void* userData) override {
        host_.record([&] {
            return "settings.exportConfigItems(" + textList(filters, count) + ", " + std::to_string(count) +
                   ")";
        });
        return host_.deliverConfigItems("settings.exportConfigItems", callback, userData);
    }
    // outA and outB are journaled as ptr or null and are not written, so the caller's variables
    // keep the values they had before the call.
    bool enumerateTimeZones(const char* currentZone, HostRecordCallback<ConfigItem> callback, void* userData,
                            int32_t* outA, int32_t* outB) override {
        host_.record([&] {
            return "settings.enumerateTimeZones(" + q(currentZone) + ", " + p(outA) + ", " + p(outB) + ")";
        });
        return host_.deliverConfigItems("settings.enumerateTimeZones", callback, userData);
    }
    int32_t setTimeZone(const char* zone) override {
        host_.record([&] { return "settings.setTimeZone(" + q(zone) + ")"; });
        return host_.answerInt("settings.setTimeZone", -1);
    }
    // Supported is the fallback, so a test has to opt out with setSupported("settings", false),
    // which scripts exactly this operation name.
    bool isSupported() override {
        host_.record([&] { return "settings.isSupported()"; });
        return host_.answerBool("settings.isSupported", true);
    }
    bool isResetExceptDataSupported() override {
        host_.record([&] { return "settings.isResetExceptDataSupported()"; });
        return host_.answerBool("settings.isResetExceptDataSupported", false);
    }

private:
    FakeHost& host_;
};

// A fresh heap copy of a stored user or plate per delivery, freed after the
// callback, so that a plug-in keeping a pointer is caught by the sanitizers.
class HeapUserEntry {
public:
    // The conversion reads the private heap copy and not the record passed in, because the copy is
    // what disappears with this object. The constructor's argument may outlive the callback and
    // would then hide a pointer that was kept too long.
    HeapUserEntry(const UserRecord& record, bool nullTexts) : user_(new UserRecord(record)) {
        toEntry(*user_, &entry);
        if (!nullTexts) return;
        // A table of pointers to members lets one loop null the text fields. A text field that is
        // added to UserEntry but not here would stay filled when the test asks for null texts.
        static const char* UserEntry::*const texts[] = {
            &UserEntry::userId,          &UserEntry::name,          &UserEntry::liftFloorNum,
            &UserEntry::liftFloorNum2,   &UserEntry::scheduleRelay, &UserEntry::building,
            &UserEntry::room,            &UserEntry::privatePin,    &UserEntry::cardCode,
            &UserEntry::faceUrl,         &UserEntry::fingerUrl,     &UserEntry::relayScheduleActivationPermission,
            &UserEntry::contactPhoneNum, &UserEntry::contactGroup,  &UserEntry::contactEmail,
            &UserEntry::contactBuilding, &UserEntry::contactDepartment};
        for (auto field : texts) entry.*field = nullptr;
    }
    // The plate variant fills plateEntry and leaves entry zeroed, just as the user variant leaves
    // plateEntry zeroed. A caller must pass on the entry that belongs to the constructor it used.
    HeapUserEntry(const LicensePlateRecord& plate, bool nullTexts) : plate_(new LicensePlateRecord(plate)) {
        toEntry(*plate_, &plateEntry);
        if (nullTexts) plateEntry.code = plateEntry.startTime = plateEntry.endTime = nullptr;
    }
    UserEntry entry{};
    LicensePlateEntry plateEntry{};

private:
    // These own the copies behind the entries. Being unique_ptr members they also rule out copying
    // a HeapUserEntry, which would leave two entries relying on one owner.
    std::unique_ptr<UserRecord> user_;
    std::unique_ptr<LicensePlateRecord> plate_;
};

// Shows a selection of the fields, such as id, name, pin and card. Others, for example room or the
// contact group, do not reach the journal, so a test that cares about them has to read the stored
// record through users(). A null entry gives null.
std::string describe(const UserEntry* entry) {
    if (!entry) return "null";
    return "id=" + std::to_string(entry->id) + " name=" + q(entry->name) + " userId=" + q(entry->userId) +
           " type=" + std::to_string(entry->type) + " pin=" + q(entry->privatePin) + " card=" +
           q(entry->cardCode) + " face=" + std::to_string(entry->hasFace) + " finger=" +
           std::to_string(entry->hasFinger) + " phone=" + q(entry->contactPhoneNum);
}

// Turns null into an empty text, since building a std::string from a null pointer is undefined. A
// null pin is therefore stored as "", and a null search text looks up the conflict scripted for
// "".
std::string text(const char* value) {
    return value ? value : "";
}

// Works on the UserState inside the host, reached through withUsers. Methods that change users
// journal the call, fetch a status and touch the state only when that status is 0, so scripting -1
// for addUser makes it fail and store nothing. A scripted answer also wins over what the state
// says: a scripted count is returned whatever number of users is stored.
class FakeUserStore : public IUserStore {
public:
    using State = FakeHost::UserState;
    explicit FakeUserStore(FakeHost& host) : host_(host) {}
    int32_t countUsers(const std::string& query, int32_t sourceType) override {
        host_.record(
            [&] { return "userStore.countUsers(" + q(query) + ", " + std::to_string(sourceType) + ")"; });
        // The query and the source type are journaled but do not narrow the count, which covers
        // the stored users as a whole. While users are not kept nothing new is stored, so the
        // fallback does not grow with the users added.
        const int32_t stored = host_.withUsers([&](State& s) { return static_cast<int32_t>(s.users.size()); });
        return host_.answerInt("userStore.countUsers", stored);
    }
    void listUsers(const std::string& query, int32_t sourceType, int32_t offset, int32_t count,
                   HostRecordCallback<UserEntry> callback, void* userData) override {
        host_.record([&] {
            return "userStore.listUsers(" + q(query) + ", " + std::to_string(sourceType) + ", " +
                   std::to_string(offset) + ", " + std::to_string(count) + ")";
        });
        bool nullTexts = false;
        // Collects copies of the page first and calls the callback afterwards. The plug-in may add
        // or delete users from inside the callback without disturbing the loop, and it still sees
        // the page as it was at the start of the call.
        std::vector<UserRecord> page = host_.withUsers([&](State& s) {
            nullTexts = s.nullTexts;
            std::vector<UserRecord> out;
            int32_t position = 0;
            for (const auto& user : s.users) {
                // Counts stored users in index order. With users 1 to 5, offset 1 and count 2,
                // user 1 is skipped, users 2 and 3 are taken and user 4 ends the loop. A negative
                // offset skips nothing.
                if (position++ < offset) continue;
                // A negative count means no limit. The test stands before the push, so a count of
                // 0 gives an empty page and not a page with one user.
                if (count >= 0 && static_cast<int32_t>(out.size()) >= count) break;
                out.push_back(user.second.record);
            }
            return out;
        });
        for (const UserRecord& record : page) {
            HeapUserEntry heap(record, nullTexts);
            // A callback answering 0 ends the listing. The heap entry is destroyed at the end of
            // each round, before the next user is copied.
            if (!callback(&heap.entry, userData)) break;
        }
    }
    // Normally delivers the one user with this index, or makes no callback when there is none. A
    // test can switch on ignoreStop through setEnumerationIgnoresStop to imitate a host that
    // carries on after the callback asked it to stop.
    void enumerateUsers(int32_t userId, HostRecordCallback<UserEntry> callback, void* userData) override {
        host_.record([&] { return "userStore.enumerateUsers(" + std::to_string(userId) + ")"; });
        bool nullTexts = false, ignoreStop = false;
        std::vector<UserRecord> found = host_.withUsers([&](State& s) {
            nullTexts = s.nullTexts;
            ignoreStop = s.ignoreStop;
            std::vector<UserRecord> out;
            auto it = s.users.find(userId);
            if (it != s.users.end()) out.push_back(it->second.record);
            // In the ignoring mode the other users follow the requested one, so that there is
            // something left to deliver after the stop. With users 1, 2 and 3 and a request for 2,
            // the order is 2, 1, 3. An unknown index still delivers nothing.
            if (ignoreStop && !out.empty())
                for (const auto& user : s.users)
                    if (user.first != userId) out.push_back(user.second.record);
            return out;
        });
        for (const UserRecord& record : found) {
            HeapUserEntry heap(record, nullTexts);
            // The callback stands on the left so that it runs in both modes; ignoreStop decides
            // just whether its answer ends the loop.
            if (!callback(&heap.entry, userData) && !ignoreStop) break;
        }
    }
    // Stored users are not searched. The fallback comes from the conflicts a test set with
    // scriptUserConflict, and is 0 for a text without one. exceptIndex is journaled but does not
    // influence the answer.
    int32_t isUserIdUsed(const char* userId, int32_t exceptIndex) override {
        host_.record(
            [&] { return "userStore.isUserIdUsed(" + q(userId) + ", " + std::to_string(exceptIndex) + ")"; });
        return host_.answerInt("userStore.isUserIdUsed", conflict(userId));
    }
    // Returns the status and not the index; the plug-in learns the index from getLastUserIndex
    // afterwards. With a null entry the status is returned and nothing is stored.
    int32_t addUser(const UserEntry* entry) override {
        host_.record([&] { return "userStore.addUser(" + describe(entry) + ")"; });
        const int32_t r = host_.answerInt("userStore.addUser", 0);
        if (r == 0 && entry) {
            FakeHost::FakeUser user;
            user.record = fromEntry(*entry);
            // A negative id makes FakeHost::addUser choose the next free index. Without this line
            // the id in the plug-in's entry would be used and could overwrite a stored user.
            user.record.id = -1;
            const int32_t index = host_.addUser(user);
            // Remembered for getLastUserIndex. The batch method addUsers reports its indexes
            // through its own array and leaves this value alone.
            host_.withUsers([&](State& s) { return s.lastIndex = index; });
        }
        return r;
    }
    // Replaces the record part of the stored user, while its pins, cards, plates and face state
    // stay. An unknown id changes nothing, yet the status is still 0 unless a test scripted
    // another one.
    int32_t updateUser(const UserEntry* entry) override {
        host_.record([&] { return "userStore.updateUser(" + describe(entry) + ")"; });
        const int32_t r = host_.answerInt("userStore.updateUser", 0);
        if (r == 0 && entry)
            host_.withUsers([&](State& s) {
                auto it = s.users.find(entry->id);
                if (it != s.users.end()) it->second.record = fromEntry(*entry);
                return 0;
            });
        return r;
    }
    int32_t deleteUser(int32_t id) override {
        host_.record([&] { return "userStore.deleteUser(" + std::to_string(id) + ")"; });
        // Looks the user up before the answer is chosen, so deleting an unknown id fails with -1
        // by default. A scripted status replaces this result in both directions; a scripted 0 for
        // an unknown id then erases nothing.
        const int32_t stored = host_.withUsers([&](State& s) { return s.users.count(id) ? 0 : -1; });
        const int32_t r = host_.answerInt("userStore.deleteUser", stored);
        if (r == 0) host_.withUsers([&](State& s) { return s.users.erase(id); });
        return r;
    }
    int32_t getLastUserIndex() override {
        host_.record([&] { return "userStore.getLastUserIndex()"; });
        return host_.answerInt("userStore.getLastUserIndex",
                               host_.withUsers([](State& s) { return s.lastIndex; }));
    }
    // Records which fields the plug-in asked to update but does not apply them to the stored user.
    // Tests have to check the journal line here and not users().
    int32_t updateUserFields(const UserEntry* entry, const char* const* fields, int32_t count) override {
        std::string names;
        // The null test sits in the loop condition, so a null field array gives an empty list. The
        // count is printed separately and still shows what was passed.
        for (int32_t i = 0; fields && i < count; ++i) names += (i ? ", " : "") + q(fields[i]);
        host_.record([&] {
            return "userStore.updateUserFields(" + describe(entry) + ", [" + names + "], " +
                   std::to_string(count) + ")";
        });
        return host_.answerInt("userStore.updateUserFields", 0);
    }
    int32_t findUserByPin(const char* pin, int32_t exceptIndex) override {
        host_.record(
            [&] { return "userStore.findUserByPin(" + q(pin) + ", " + std::to_string(exceptIndex) + ")"; });
        return host_.answerInt("userStore.findUserByPin", conflict(pin));
    }
    int32_t findUserByCard(const char* card, int32_t exceptIndex) override {
        host_.record(
            [&] { return "userStore.findUserByCard(" + q(card) + ", " + std::to_string(exceptIndex) + ")"; });
        return host_.answerInt("userStore.findUserByCard", conflict(card));
    }
    int32_t findUserByLicensePlate(const char* plate, int32_t exceptIndex) override {
        host_.record([&] {
            return "userStore.findUserByLicensePlate(" + q(plate) + ", " + std::to_string(exceptIndex) + ")";
        });
        return host_.answerInt("userStore.findUserByLicensePlate", conflict(plate));
    }
    // The status does not depend on whether the user exists: an unknown index gives 0 and stores
    // nothing. Pins are appended without a look for duplicates, so adding "1234" twice leaves it
    // in the list twice.
    int32_t addUserPin(int32_t userIndex, const char* pin) override {
        host_.record(
            [&] { return "userStore.addUserPin(" + std::to_string(userIndex) + ", " + q(pin) + ")"; });
        const int32_t r = host_.answerInt("userStore.addUserPin", 0);
        if (r == 0) change(userIndex, [&](FakeHost::FakeUser& u) { u.pins.push_back(text(pin)); });
        return r;
    }
    int32_t addUserCard(int32_t userIndex, const char* card) override {
        host_.record(
            [&] { return "userStore.addUserCard(" + std::to_string(userIndex) + ", " + q(card) + ")"; });
        const int32_t r = host_.answerInt("userStore.addUserCard", 0);
        if (r == 0) change(userIndex, [&](FakeHost::FakeUser& u) { u.cards.push_back(text(card)); });
        return r;
    }
    // Journals just the plate's code; its times can be checked on the stored copy. A null plate is
    // journaled as null and is not stored, whatever the status.
    int32_t addUserLicensePlate(int32_t userIndex, const LicensePlateEntry* plate) override {
        host_.record([&] {
            return "userStore.addUserLicensePlate(" + std::to_string(userIndex) + ", " +
                   (plate ? q(plate->code) : std::string("null")) + ")";
        });
        const int32_t r = host_.answerInt("userStore.addUserLicensePlate", 0);
        if (r == 0 && plate) change(userIndex, [&](FakeHost::FakeUser& u) { u.plates.push_back(fromEntry(*plate)); });
        return r;
    }
    // Delivers copies of the stored plates in the order they were added. An unknown user gives no
    // callback at all, and the user type is journaled without selecting anything.
    void listUserLicensePlates(int32_t userId, int32_t userType,
                               HostRecordCallback<LicensePlateEntry> callback, void* userData) override {
        host_.record([&] {
            return "userStore.listUserLicensePlates(" + std::to_string(userId) + ", " +
                   std::to_string(userType) + ")";
        });
        bool nullTexts = false;
        std::vector<LicensePlateRecord> plates = host_.withUsers([&](State& s) {
            nullTexts = s.nullTexts;
            auto it = s.users.find(userId);
            return it == s.users.end() ? std::vector<LicensePlateRecord>() : it->second.plates;
        });
        for (const LicensePlateRecord& plate : plates) {
            HeapUserEntry heap(plate, nullTexts);
            if (!callback(&heap.plateEntry, userData)) break;
        }
    }
    // Empties the list that addUserPin fills and leaves the user's record as it is, so a pin
    // inside the record survives. deleteUserCards treats cards in the same way.
    int32_t deleteUserPins(int32_t id) override {
        host_.record([&] { return "userStore.deleteUserPins(" + std::to_string(id) + ")"; });
        const int32_t r = host_.answerInt("userStore.deleteUserPins", 0);
        if (r == 0) change(id, [](FakeHost::FakeUser& u) { u.pins.clear(); });
        return r;
    }
    int32_t deleteUserCards(int32_t id) override {
        host_.record([&] { return "userStore.deleteUserCards(" + std::to_string(id) + ")"; });
        const int32_t r = host_.answerInt("userStore.deleteUserCards", 0);
        if (r == 0) change(id, [](FakeHost::FakeUser& u) { u.cards.clear(); });
        return r;
    }
    int32_t deleteUserLicensePlates(int32_t id) override {
        host_.record([&] { return "userStore.deleteUserLicensePlates(" + std::to_string(id) + ")"; });
        const int32_t r = host_.answerInt("userStore.deleteUserLicensePlates", 0);
        if (r == 0) change(id, [](FakeHost::FakeUser& u) { u.plates.clear(); });
        return r;
    }
    // Removes the users but keeps the last index, the scripted conflicts and the running total
    // behind usersAdded(). As the map is then empty, the next kept user without an index of its
    // own gets 1 again.
    int32_t clearUsers() override {
        host_.record([&] { return "userStore.clearUsers()"; });
        const int32_t r = host_.answerInt("userStore.clearUsers", 0);
        if (r == 0) host_.withUsers([](State& s) { s.users.clear(); return 0; });
        return r;
    }
    int32_t clearPrivateKeys() override {
        host_.record([&] { return "userStore.clearPrivateKeys()"; });
        return clearAll("userStore.clearPrivateKeys", [](FakeHost::FakeUser& u) { u.pins.clear(); });
    }
    int32_t clearCards() override {
        host_.record([&] { return "userStore.clearCards()"; });
        return clearAll("userStore.clearCards", [](FakeHost::FakeUser& u) { u.cards.clear(); });
    }
    int32_t clearLicensePlates() override {
        host_.record([&] { return "userStore.clearLicensePlates()"; });
        return clearAll("userStore.clearLicensePlates", [](FakeHost::FakeUser& u) { u.plates.clear(); });
    }
    // An unknown user and a user whose state is 0 look the same to the plug-in. The state comes
    // from the FakeUser that a test passed to addUser, unless the operation itself is scripted.
    int32_t getFaceState(int32_t userId) override {
        host_.record([&] { return "userStore.getFaceState(" + std::to_string(userId) + ")"; });
        const int32_t stored = host_.withUsers([&](State& s) {
            auto it = s.users.find(userId);
            return it == s.users.end() ? 0 : it->second.faceState;
        });
        return host_.answerInt("userStore.getFaceState", stored);
    }
    void updateUserFace(const UserEntry* entry) override {
        host_.record([&] { return "userStore.updateUserFace(" + describe(entry) + ")"; });
    }
    void updateUserExtra(const UserEntry* entry, int32_t mode, int32_t flag) override {
        host_.record([&] {
            return "userStore.updateUserExtra(" + describe(entry) + ", " + std::to_string(mode) + ", " +
                   std::to_string(flag) + ")";
        });
    }
    bool supportsQrCode() override {
        host_.record([&] { return "userStore.supportsQrCode()"; });
        return host_.answerBool("userStore.supportsQrCode", false);
    }
    bool supportsFingerprint() override {
        host_.record([&] { return "userStore.supportsFingerprint()"; });
        return host_.answerBool("userStore.supportsFingerprint", false);
    }
    bool supportsUserRoles() override {
        host_.record([&] { return "userStore.supportsUserRoles()"; });
        return host_.answerBool("userStore.supportsUserRoles", false);
    }
    bool supportsContactDetails() override {
        host_.record([&] { return "userStore.supportsContactDetails()"; });
        return host_.answerBool("userStore.supportsContactDetails", false);
    }
    bool isBatchUserAdd() override {
        host_.record([&] { return "userStore.isBatchUserAdd()"; });
        return host_.answerBool("userStore.isBatchUserAdd", false);
    }
    // Adds a whole batch and reports one index per position through indexes. One status covers the
    // batch: if it is not 0, nobody is stored and indexes stays untouched. Single failures are
    // reported as negative indexes while the status remains 0.
    int32_t addUsers(const UserBatchEntry* entries, int32_t count, int32_t* indexes) override {
        // Only a journal reads the names; a batch of many users would pay for them.
        std::string names;
        // Each entry is shown as name and plate count, so a user "Ann" with two plates reads
        // "Ann"/2. With the journal switched off the loop ends before its first round.
        for (int32_t i = 0; entries && host_.journalEnabled() && i < count; ++i)
            names += (i ? ", " : "") + (entries[i].user ? q(entries[i].user->name) : std::string("null")) +
                     "/" + std::to_string(entries[i].plateCount);
        host_.record([&] { return "userStore.addUsers([" + names + "], " + std::to_string(count) + ")"; });
        const int32_t r = host_.answerInt("userStore.addUsers", 0);
        // A null output array stops the batch too, even when the entries are valid, because there
        // would be nowhere to report the new indexes.
        if (r != 0 || !entries || !indexes) return r;
        for (int32_t i = 0; i < count; ++i) {
            // A test can make single positions fail through forceBatchIndex. Just negative values
            // take effect; 0 stands for a position without a script, and a positive value lets the
            // user be added in the usual way.
            const int32_t forced = host_.withUsers([&](State& s) {
                auto it = s.batchIndexes.find(i);
                return it == s.batchIndexes.end() ? 0 : it->second;
            });
            if (forced < 0 || !entries[i].user) {
                // Writes the scripted failure, or -1 for an entry without a user. With a forced -3
                // at position 1 and three users added to an empty store that keeps users, indexes
                // becomes 1, -3, 2, since the failed position uses up no index.
                indexes[i] = forced < 0 ? forced : -1;
                continue;
            }
            FakeHost::FakeUser user;
            user.record = fromEntry(*entries[i].user);
            user.record.id = -1;
            // A null plate array is treated as no plates, even when plateCount says otherwise.
            for (int32_t k = 0; entries[i].plates && k < entries[i].plateCount; ++k)
                user.plates.push_back(fromEntry(entries[i].plates[k]));
            indexes[i] = host_.addUser(user);
        }
        return r;
    }
    bool isSupported() override {
        host_.record([&] { return "userStore.isSupported()"; });
        return host_.answerBool("userStore.isSupported", true);
    }

private:
    // One table serves user ids, pins, cards and plates alike. A text scripted as a conflict
    // therefore answers in each of the four lookups, and a test has to use different texts if just
    // one of them should find a conflict.
    int32_t conflict(const char* code) {
        return host_.withUsers([&](State& s) {
            auto it = s.conflicts.find(text(code));
            return it == s.conflicts.end() ? 0 : it->second;
        });
    }
    // Applies a change to one stored user and does nothing for an unknown id. Callers check the
    // status first, so reaching this point means that the operation counts as successful. The
    // lambda returns 0 because the callers of withUsers pass it a function with a result.
    template <typename Change>
    void change(int32_t id, Change apply) {
        host_.withUsers([&](State& s) {
            auto it = s.users.find(id);
            if (it != s.users.end()) apply(it->second);
            return 0;
        });
    }
    // Shared by the three calls that wipe one kind of credential from all stored users. The caller
    // journals its own line first; this part fetches the status under the same operation name and
    // leaves the users alone unless it is 0.
    template <typename Change>
    int32_t clearAll(const std::string& operation, Change apply) {
        const int32_t r = host_.answerInt(operation, 0);
        if (r == 0)
            host_.withUsers([&](State& s) {
                for (auto& user : s.users) apply(user.second);
                return 0;
            });
        return r;
    }

    FakeHost& host_;
};

// Serves a fixed list of events. Type, time range, offset and count are journaled and not applied,
// so a test scripts exactly the events it wants delivered.
class FakeEventLogStore : public IEventLogStore {
public:
    explicit FakeEventLogStore(FakeHost& host) : host_(host) {}
    // Not derived from the scripted events: the answer is -1 until a test scripts the number
    // separately. A test of a paged list therefore needs both scriptEvents and a scripted count.
    int32_t countEvents(const std::string& type, const std::string& timeStart,
                        const std::string& timeEnd) override {
        host_.record([&] {
            return "eventLogStore.countEvents(" + q(type) + ", " + q(timeStart) + ", " + q(timeEnd) + ")";
        });
        return host_.answerInt("eventLogStore.countEvents", -1);
    }
    void listEvents(const std::string& type, const std::string& timeStart, const std::string& timeEnd,
                    int32_t offset, int32_t count, HostRecordCallback<EventLogEntry> callback,
                    void* userData) override {
        host_.record([&] {
            return "eventLogStore.listEvents(" + q(type) + ", " + q(timeStart) + ", " + q(timeEnd) + ", " +
                   std::to_string(offset) + ", " + std::to_string(count) + ")";
        });
        std::vector<FakeHost::ScriptedEvent> records;
        host_.scriptedEvents(&records);
        for (const FakeHost::ScriptedEvent& r : records) {
            // The texts get owners of their own that live until the end of the round, because the
            // entry merely points to them. They have to exist before the entry is built and must
            // outlast the callback.
            const std::unique_ptr<char[]> info = heapText(r.info, r.nullTexts), date = heapText(r.date, r.nullTexts),
                                          time = heapText(r.time, r.nullTexts);
            const std::unique_ptr<EventLogEntry> entry(
                new EventLogEntry{r.id, r.type, r.status, info.get(), date.get(), time.get()});
            if (!callback(entry.get(), userData)) break;
        }
    }
    int32_t exportEvents(const std::string& type, const std::string& timeStart, const std::string& timeEnd,
                         int32_t exportOption) override {
        host_.record([&] {
            return "eventLogStore.exportEvents(" + q(type) + ", " + q(timeStart) + ", " + q(timeEnd) + ", " +
                   std::to_string(exportOption) + ")";
        });
        return host_.answerInt("eventLogStore.exportEvents", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "eventLogStore.isSupported()"; });
        return host_.answerBool("eventLogStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

class FakeCallLogStore : public ICallLogStore {
public:
    explicit FakeCallLogStore(FakeHost& host) : host_(host) {}
    // Delivers the scripted calls and then returns the answer, so records reach the plug-in even
    // when a test scripts false. Such a script imitates a query that breaks off after handing over
    // part of its data.
    bool queryCalls(int32_t queryOption, HostRecordCallback<CallLogEntry> callback, void* userData) override {
        host_.record([&] { return "callLogStore.queryCalls(" + std::to_string(queryOption) + ")"; });
        std::vector<FakeHost::ScriptedCall> records;
        const bool scripted = host_.scriptedCalls(&records);
        for (const FakeHost::ScriptedCall& r : records) {
            // One flag per record nulls its eight texts together; the numbers keep their values.
            const bool n = r.nullTexts;
            const std::unique_ptr<char[]> date = heapText(r.date, n), time = heapText(r.time, n),
                                          localServer = heapText(r.localSipServer, n),
                                          localName = heapText(r.localSipName, n),
                                          remoteServer = heapText(r.remoteSipServer, n),
                                          remoteName = heapText(r.remoteSipName, n),
                                          display = heapText(r.remoteDisplayName, n), extra = heapText(r.extra, n);
            const std::unique_ptr<CallLogEntry> entry(new CallLogEntry{
                r.id, r.type, r.status, r.localPort, r.remotePort, date.get(), time.get(), localServer.get(),
                localName.get(), remoteServer.get(), remoteName.get(), display.get(), extra.get()});
            if (!callback(entry.get(), userData)) break;
        }
        // The fallback tells whether scriptCalls was used at all. An empty scripted list gives
        // true with no callback, while no script gives false.
        return host_.answerBool("callLogStore.queryCalls", scripted);
    }
    int32_t deleteCall(int32_t id) override {
        host_.record([&] { return "callLogStore.deleteCall(" + std::to_string(id) + ")"; });
        return host_.answerInt("callLogStore.deleteCall", -1);
    }
    int32_t clearCalls(int32_t typeIndex) override {
        host_.record([&] { return "callLogStore.clearCalls(" + std::to_string(typeIndex) + ")"; });
        return host_.answerInt("callLogStore.clearCalls", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "callLogStore.isSupported()"; });
        return host_.answerBool("callLogStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

// Rows of field texts as the flat records of the phone-book stores; the
// texts are fresh heap copies that live as long as the row.
class HeapRow {
public:
    explicit HeapRow(const std::vector<std::string>& fields) : fields_(fields) {}
    // A missing column and the marker "<null>" both give a null pointer, so a short row is allowed
    // and that marker cannot be delivered as a real text. An empty column gives an empty text.
    const char* text(std::size_t i) {
        if (i >= fields_.size() || fields_[i] == "<null>") return nullptr;
        // Growing the vector moves the owners but not the character arrays. Pointers returned
        // earlier for the same row stay valid, which the builders need because they ask for
        // several texts before the record is finished.
        copies_.emplace_back(heapText(fields_[i]));
        return copies_.back().get();
    }
    // Missing columns give 0, and so does a text without leading digits, following strtol. "12"
    // gives 12, and "12x" gives 12 as well.
    int32_t number(std::size_t i) const {
        return i < fields_.size() ? static_cast<int32_t>(std::strtol(fields_[i].c_str(), nullptr, 10)) : 0;
    }

private:
    std::vector<std::string> fields_;
    std::vector<std::unique_ptr<char[]>> copies_;
};

// Common path of the phone-book lists: takes a copy of the scripted rows, lets build turn a row
// into a record and hands it to the callback. The result tells whether any rows were scripted,
// whatever offset and count left of them; the callers here ignore it and return their own answer.
template <typename Record, typename Build>
bool deliverRows(FakeHost& host, const std::string& operation, HostRecordCallback<Record> callback,
                 void* userData, Build build, std::size_t offset = 0, int64_t count = -1) {
    const std::vector<std::vector<std::string>> rows = host.scriptedRows(operation);
    // With five rows, offset 1 and count 2, rows 1 and 2 are delivered, counted from 0. A negative
    // count means no limit. offset is unsigned, so a caller with a signed offset has to clamp
    // negative values first, or they would turn into huge ones and skip the lot.
    for (std::size_t i = offset; i < rows.size() && (count < 0 || static_cast<int64_t>(i - offset) < count); ++i) {
        // Declared before the record because the record points into the texts that the row owns;
        // both are gone before the next round starts.
        HeapRow row(rows[i]);
        std::unique_ptr<Record> record(new Record(build(row)));
        if (!callback(record.get(), userData)) break;
    }
    return !rows.empty();
}

std::string describe(const GroupEntry* entry) {
    return entry ? "ID=" + std::to_string(entry->id) + " Name=" + q(entry->name) : "null";
}

// Covers the fields of a contact that the plug-in can set, with fieldMask last. The mask is
// printed as a plain number, so a test has to compare it in decimal.
std::string describe(const ContactEntry* entry) {
    if (!entry) return "null";
    return "ID=" + std::to_string(entry->id) + " Name=" + q(entry->name) + " Phone=" + q(entry->phone) +
           " Priority=" + std::to_string(entry->priority) + " Account=" + std::to_string(entry->account) +
           " Floor=" + q(entry->floor) + " Group=" + q(entry->group) + " mask=" + std::to_string(entry->fieldMask);
}

std::string describe(const DialReplaceEntry* entry) {
    if (!entry) return "null";
    return "ID=" + std::to_string(entry->id) + " Line=" + std::to_string(entry->line) + " Prefix=" +
           q(entry->prefix) + " Replace=" + q(entry->replace1) + "," + q(entry->replace2) + "," +
           q(entry->replace3) + "," + q(entry->replace4) + "," + q(entry->replace5);
}

// Writes "<operation>:id" through id when a test scripted it.
void writeBackId(FakeHost& host, const std::string& operation, int32_t* id) {
    // The current value serves as the fallback, so without a script the variable is written back
    // unchanged. The suffix keeps the id apart from the status, which is scripted under the bare
    // operation name.
    if (id) *id = host.answerInt(operation + ":id", *id);
}

// Keeps no rules: adding, changing or deleting one leaves a journal line and a scripted status,
// and listRules goes on delivering the rows that the test set. Statuses are -1 unless scripted, so
// a test of a successful path has to script them.
class FakeDialReplaceStore : public IDialReplaceStore {
public:
    explicit FakeDialReplaceStore(FakeHost& host) : host_(host) {}
    bool listRules(HostRecordCallback<DialReplaceEntry> callback, void* userData) override {
        host_.record([&] { return "dialReplaceStore.listRules()"; });
        // A row holds two numbers followed by six texts. Columns missing at the end arrive as
        // null, so a rule with one replacement can be scripted with four columns.
        deliverRows<DialReplaceEntry>(host_, "dialReplaceStore.listRules", callback, userData, [](HeapRow& r) {
            return DialReplaceEntry{r.number(0), r.number(1), r.text(2), r.text(3),
                                    r.text(4),   r.text(5),   r.text(6), r.text(7)};
        });
        // The rows do not influence the result. A test that wants a successful list has to script
        // the rows and a 1 for the same operation name; rows and numbers are kept in separate
        // tables, so the shared name does not clash.
        return host_.answerBool("dialReplaceStore.listRules", false);
    }
    int32_t addRule(const DialReplaceEntry* entry, int32_t* id) override {
        // Journals the id as the plug-in passed it in. This has to happen before writeBackId,
        // which may replace the value.
        host_.record([&] {
            return "dialReplaceStore.addRule(" + describe(entry) + ", " +
                   (id ? std::to_string(*id) : "null") + ")";
        });
        writeBackId(host_, "dialReplaceStore.addRule", id);
        return host_.answerInt("dialReplaceStore.addRule", -1);
    }
    int32_t updateRule(const DialReplaceEntry* entry) override {
        host_.record([&] { return "dialReplaceStore.updateRule(" + describe(entry) + ")"; });
        return host_.answerInt("dialReplaceStore.updateRule", -1);
    }
    int32_t deleteRule(int32_t id) override {
        host_.record([&] { return "dialReplaceStore.deleteRule(" + std::to_string(id) + ")"; });
        return host_.answerInt("dialReplaceStore.deleteRule", -1);
    }
    int32_t importRules(const char* path) override {
        host_.record([&] { return "dialReplaceStore.importRules(" + q(path) + ")"; });
        return host_.answerInt("dialReplaceStore.importRules", -1);
    }
    int32_t clearRules() override {
        host_.record([&] { return "dialReplaceStore.clearRules()"; });
        return host_.answerInt("dialReplaceStore.clearRules", -1);
    }
    int32_t exportRules(char* pathBuffer, int32_t pathSize, char* messageBuffer,
                        int32_t messageSize) override {
        host_.record([&] {
            return "dialReplaceStore.exportRules(" + std::to_string(pathSize) + ", " +
                   std::to_string(messageSize) + ")";
        });
        // The two buffers get a suffix each, because one operation name can hold just one text.
        // The status follows under the bare name and is independent of both.
        host_.answerText("dialReplaceStore.exportRules:pathBuffer", pathBuffer, pathSize);
        host_.answerText("dialReplaceStore.exportRules:messageBuffer", messageBuffer, messageSize);
        return host_.answerInt("dialReplaceStore.exportRules", -1);
    }
    int32_t commitRules() override {
        host_.record([&] { return "dialReplaceStore.commitRules()"; });
        return host_.answerInt("dialReplaceStore.commitRules", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "dialReplaceStore.isSupported()"; });
        return host_.answerBool("dialReplaceStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

// The days are joined from Monday to Sunday, so a schedule for the working week reads
// days=1,1,1,1,1,0,0. Time and date ranges are written as start-end, with a missing side shown as
// null.
std::string scheduleText(const ScheduleEntry* e) {
    if (!e) return "null";
    std::string days;
    for (int32_t day : {e->mon, e->tue, e->wed, e->thur, e->fri, e->sat, e->sun})
        days += (days.empty() ? "" : ",") + std::to_string(day);
    return "{id=" + std::to_string(e->id) + " display=" + std::to_string(e->displayId) +
           " type=" + std::to_string(e->type) + " source=" + std::to_string(e->sourceType) + " name=" + q(e->name) +
           " days=" + days + " holiday=" + std::to_string(e->holidayExemption) + " time=" + q(e->timeStart) + "-" +
           q(e->timeEnd) + " date=" + q(e->dateStart) + "-" + q(e->dateEnd) + "}";
}

// Delivers one scripted schedule as a fresh heap record; the answer of the callback.
int deliverSchedule(const FakeHost::ScriptedSchedule& s, HostRecordCallback<ScheduleEntry> callback,
                    void* userData) {
    // Texts for one schedule, null as a group when the script asks for it. The copies belong to
    // local variables of this function, so they are freed as soon as the callback has returned.
    auto text = [&s](const std::string& t) {
        return std::unique_ptr<char[]>(s.nullTexts ? nullptr : heapText(t));
    };
    std::unique_ptr<char[]> name = text(s.name), timeStart = text(s.timeStart), timeEnd = text(s.timeEnd),
                            dateStart = text(s.dateStart), dateEnd = text(s.dateEnd);
    std::unique_ptr<ScheduleEntry> entry(new ScheduleEntry{
        s.id, s.displayId, s.type, s.sourceType, s.days[0], s.days[1], s.days[2], s.days[3], s.days[4], s.days[5],
        s.days[6], s.holidayExemption, name.get(), timeStart.get(), timeEnd.get(), dateStart.get(), dateEnd.get()});
    return callback(entry.get(), userData);
}

// Holds one scripted list that enumerating, the name check and deleting share. deleteSchedule is
// the one call here that changes it; adding, updating, importing and clearing are journaled and
// answered without touching the list.
class FakeScheduleStore : public IScheduleStore {
public:
    explicit FakeScheduleStore(FakeHost& host) : host_(host) {}
    int32_t countSchedules(const char* filter, int32_t sourceType) override {
        host_.record([&] {
            return "scheduleStore.countSchedules(" + q(filter) + ", " + std::to_string(sourceType) + ")";
        });
        return host_.answerInt("scheduleStore.countSchedules", -1);
    }
    // Filters and pages like a real store would, unlike the log stores in this code. The
    // callback's wish to stop is honoured unless the test called setScheduleStoreIgnoresStop, and
    // the result falls back to whether a list was scripted.
    bool enumerateSchedules(const char* filter, int32_t sourceType, int32_t offset, int32_t count,
                            HostRecordCallback<ScheduleEntry> callback, void* userData) override {
        host_.record([&] {
            return "scheduleStore.enumerateSchedules(" + q(filter) + ", " + std::to_string(sourceType) +
                   ", " + std::to_string(offset) + ", " + std::to_string(count) + ")";
        });
        std::vector<FakeHost::ScriptedSchedule> schedules;
        bool ignoresStop = false;
        const bool scripted = host_.scriptedSchedules(&schedules, &ignoresStop);
        // A null filter behaves like an empty one and lets every name pass.
        const std::string_view text = filter ? filter : "";
        int32_t skipped = 0, delivered = 0;
        for (const FakeHost::ScriptedSchedule& s : schedules) {
            // The filter may match part of the name or part of the id written in decimal, so "1"
            // finds the ids 10 and 21 as well as a name such as "Shift 1". Letters have to match
            // in case. A sourceType of -2 accepts any source.
            const bool passes = (text.empty() || s.name.find(text) != std::string::npos ||
                                 std::to_string(s.id).find(text) != std::string::npos) &&
                                (sourceType == -2 || sourceType == s.sourceType);
            // skipped grows just for schedules that pass, because the left side is tested first.
            // The offset thus counts matches and not list positions: with matches A, B, C, D,
            // offset 1 and count 2, the callback gets B and C.
            if (!passes || skipped++ < offset) continue;
            if (count >= 0 && delivered >= count) break;
            ++delivered;
            // The callback stands first so that it also runs when stopping is ignored. In that
            // mode count still limits how many schedules arrive.
            if (!deliverSchedule(s, callback, userData) && !ignoresStop) break;
        }
        return host_.answerBool("scheduleStore.enumerateSchedules", scripted);
    }
    int32_t isScheduleNameUsed(const char* name, int32_t exceptIndex) override {
        host_.record([&] {
            return "scheduleStore.isScheduleNameUsed(" + q(name) + ", " + std::to_string(exceptIndex) + ")";
        });
        std::vector<FakeHost::ScriptedSchedule> schedules;
        bool ignoresStop = false;
        int32_t used = -1;
        // With a scripted list the fallback becomes 1 or 0, depending on whether a schedule has
        // exactly this name; without one it stays -1. A null name matches nothing. exceptIndex is
        // not considered, so renaming a schedule to its own name reports 1 unless the test scripts
        // the answer.
        if (host_.scriptedSchedules(&schedules, &ignoresStop))
            used = std::any_of(schedules.begin(), schedules.end(),
                               [name](const FakeHost::ScriptedSchedule& s) { return name && s.name == name; });
        return host_.answerInt("scheduleStore.isScheduleNameUsed", used);
    }
    int32_t nextScheduleId() override {
        host_.record([&] { return "scheduleStore.nextScheduleId()"; });
        return host_.answerInt("scheduleStore.nextScheduleId", -1);
    }
    int32_t addSchedule(const ScheduleEntry* entry, int32_t* id, int32_t* displayId) override {
        host_.record([&] {
            return "scheduleStore.addSchedule(" + scheduleText(entry) + ", " + p(id) + ", " + p(displayId) +
                   ")";
        });
        // Marks an id that was not scripted. It lies outside the 32-bit range, so a test can
        // script any id, including 0 and -1, without being mistaken for no script.
        const int64_t unset = INT64_MIN;
        // Both ids are fetched before the pointers are looked at, so a scripted sequence moves on
        // even when the plug-in passes null for one of them.
        const int64_t newId = host_.answerInt64("scheduleStore.addSchedule:id", unset);
        const int64_t newDisplayId = host_.answerInt64("scheduleStore.addSchedule:displayId", unset);
        if (id && newId != unset) *id = static_cast<int32_t>(newId);
        if (displayId && newDisplayId != unset) *displayId = static_cast<int32_t>(newDisplayId);
        return host_.answerInt("scheduleStore.addSchedule", -1);
    }
    int32_t updateSchedule(const ScheduleEntry* entry) override {
        host_.record([&] { return "scheduleStore.updateSchedule(" + scheduleText(entry) + ")"; });
        return host_.answerInt("scheduleStore.updateSchedule", -1);
    }
    // Looks the schedule up in a copy of the list, hands it to the callback and then removes it
    // from the real list. An unknown id makes no callback and answers -1 by default, while a known
    // one answers 0.
    int32_t deleteSchedule(int32_t id, HostRecordCallback<ScheduleEntry> callback, void* userData) override {
        host_.record([&] { return "scheduleStore.deleteSchedule(" + std::to_string(id) + ")"; });
        std::vector<FakeHost::ScriptedSchedule> schedules;
        bool ignoresStop = false;
        host_.scriptedSchedules(&schedules, &ignoresStop);
        for (const FakeHost::ScriptedSchedule& s : schedules) {
            if (s.id != id) continue;
            const int32_t status = host_.answerInt("scheduleStore.deleteSchedule", 0);
            // The record is delivered even when the scripted status says failure; just the removal
            // below depends on the status. Here the callback may be null, and its answer is
            // ignored.
            if (callback) deliverSchedule(s, callback, userData);
            if (status == 0) host_.dropSchedule(id);
            return status;
        }
        return host_.answerInt("scheduleStore.deleteSchedule", -1);
    }
    int32_t clearSchedules(int32_t sourceType) override {
        host_.record([&] { return "scheduleStore.clearSchedules(" + std::to_string(sourceType) + ")"; });
        return host_.answerInt("scheduleStore.clearSchedules", -1);
    }
    int32_t exportSchedules(const std::string& path) override {
        host_.record([&] { return "scheduleStore.exportSchedules(" + q(path) + ")"; });
        return host_.answerInt("scheduleStore.exportSchedules", -1);
    }
    int32_t detectImportFormat(const std::string& path) override {
        host_.record([&] { return "scheduleStore.detectImportFormat(" + q(path) + ")"; });
        return host_.answerInt("scheduleStore.detectImportFormat", -1);
    }
    int32_t importScheduleArchive(const std::string& path) override {
        host_.record([&] { return "scheduleStore.importScheduleArchive(" + q(path) + ")"; });
        return host_.answerInt("scheduleStore.importScheduleArchive", -1);
    }
    int32_t importScheduleFile(const std::string& path) override {
        host_.record([&] { return "scheduleStore.importScheduleFile(" + q(path) + ")"; });
        return host_.answerInt("scheduleStore.importScheduleFile", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "scheduleStore.isSupported()"; });
        return host_.answerBool("scheduleStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

// Stateless like the rule store: groups come from scripted rows, and adding, updating or deleting
// one does not change them. countGroups is scripted separately from the rows.
class FakeGroupStore : public IGroupStore {
public:
    explicit FakeGroupStore(FakeHost& host) : host_(host) {}
    int32_t countGroups() override {
        host_.record([&] { return "groupStore.countGroups()"; });
        return host_.answerInt("groupStore.countGroups", -1);
    }
    void listGroups(int32_t offset, int32_t count, HostRecordCallback<GroupEntry> callback,
                    void* userData) override {
        host_.record([&] {
            return "groupStore.listGroups(" + std::to_string(offset) + ", " + std::to_string(count) + ")";
        });
        // A row holds the id and the name. The offset is clamped at 0 because deliverRows takes it
        // unsigned, and a negative count passes through as no limit.
        deliverRows<GroupEntry>(
            host_, "groupStore.listGroups", callback, userData,
            [](HeapRow& r) { return GroupEntry{r.number(0), r.text(1)}; }, offset < 0 ? 0 : offset, count);
    }
    int32_t addGroup(const GroupEntry* entry, int32_t* id) override {
        host_.record([&] { return "groupStore.addGroup(" + describe(entry) + ")"; });
        writeBackId(host_, "groupStore.addGroup", id);
        return host_.answerInt("groupStore.addGroup", -1);
    }
    int32_t updateGroup(const GroupEntry* entry) override {
        host_.record([&] { return "groupStore.updateGroup(" + describe(entry) + ")"; });
        return host_.answerInt("groupStore.updateGroup", -1);
    }
    int32_t deleteGroup(int32_t id) override {
        host_.record([&] { return "groupStore.deleteGroup(" + std::to_string(id) + ")"; });
        return host_.answerInt("groupStore.deleteGroup", -1);
    }
    int32_t clearGroups() override {
        host_.record([&] { return "groupStore.clearGroups()"; });
        return host_.answerInt("groupStore.clearGroups", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "groupStore.isSupported()"; });
        return host_.answerBool("groupStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

class FakeContactStore : public IContactStore {
public:
    explicit FakeContactStore(FakeHost& host) : host_(host) {}
    bool isCloudMode() override {
        host_.record([&] { return "contactStore.isCloudMode()"; });
        return host_.answerBool("contactStore.isCloudMode", false);
    }
    // The keyword and the page are journaled without selecting rows, so the same rows arrive for
    // page 1 and page 2. A test of paging has to script the rows again between the calls.
    bool queryCloudContacts(const char* keyword, int32_t page, int32_t sourceOption,
                            HostRecordCallback<CloudContactEntry> callback, void* userData,
                            int32_t* total) override {
        host_.record([&] {
            return "contactStore.queryCloudContacts(" + q(keyword) + ", " + std::to_string(page) + ", " +
                   std::to_string(sourceOption) + ", " + p(total) + ")";
        });
        deliverRows<CloudContactEntry>(host_, "contactStore.queryCloudContacts", callback, userData, [](HeapRow& r) {
            // Ten columns: a number, eight texts and a number at the end. A row that stops early
            // gives null texts and a final 0.
            return CloudContactEntry{r.number(0), r.text(1), r.text(2), r.text(3), r.text(4),
                                     r.text(5),   r.text(6), r.text(7), r.text(8), r.number(9)};
        });
        // Written after the rows have been delivered, so a callback that reads the total still
        // sees the caller's old value. Without a script the value stays as it was.
        if (total) *total = host_.answerInt("contactStore.queryCloudContacts:total", *total);
        return host_.answerBool("contactStore.queryCloudContacts", false);
    }
    bool queryLocalContacts(const char* keyword, int32_t page, HostRecordCallback<ContactEntry> callback,
                            void* userData, int32_t* total) override {
        host_.record([&] {
            return "contactStore.queryLocalContacts(" + q(keyword) + ", " + std::to_string(page) + ", " +
                   p(total) + ")";
        });
        deliverRows<ContactEntry>(host_, "contactStore.queryLocalContacts", callback, userData, [](HeapRow& r) {
            // The fixed 0 fills a member that has no column of its own, so the column after
            // text(5) is text(6). A local contact row therefore has seven columns, from 0 to 6.
            return ContactEntry{r.number(0), r.text(1), r.text(2), r.number(3),
                                r.number(4), r.text(5), 0,         r.text(6)};
        });
        if (total) *total = host_.answerInt("contactStore.queryLocalContacts:total", *total);
        return host_.answerBool("contactStore.queryLocalContacts", false);
    }
    int32_t addContact(const ContactEntry* entry, int32_t* id) override {
        host_.record([&] { return "contactStore.addContact(" + describe(entry) + ", " + p(id) + ")"; });
        return host_.answerInt("contactStore.addContact", -1);
    }
    int32_t updateContact(const ContactEntry* entry) override {
        host_.record([&] { return "contactStore.updateContact(" + describe(entry) + ")"; });
        return host_.answerInt("contactStore.updateContact", -1);
    }
    int32_t deleteContact(int32_t id) override {
        host_.record([&] { return "contactStore.deleteContact(" + std::to_string(id) + ")"; });
        return host_.answerInt("contactStore.deleteContact", -1);
    }
    int32_t clearContacts() override {
        host_.record([&] { return "contactStore.clearContacts()"; });
        return host_.answerInt("contactStore.clearContacts", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "contactStore.isSupported()"; });
        return host_.answerBool("contactStore.isSupported", true);
    }
    bool isGroupEnabled() override {
        host_.record([&] { return "contactStore.isGroupEnabled()"; });
        return host_.answerBool("contactStore.isGroupEnabled", false);
    }

private:
    FakeHost& host_;
};

// Touches no files: paths are journaled, directories come back as scripted texts, and imports and
// exports answer with a status that is -1 unless scripted. A directory without a script is an
// empty text, so tests usually script the directories before the plug-in builds paths from them.
class FakeUserTransferService : public IUserTransferService {
public:
    explicit FakeUserTransferService(FakeHost& host) : host_(host) {}
    int32_t exportUserDataXml(const std::string& userFile, const std::string& scheduleFile) override {
        host_.record(
            [&] { return "userTransfer.exportUserDataXml(" + q(userFile) + ", " + q(scheduleFile) + ")"; });
        return host_.answerInt("userTransfer.exportUserDataXml", -1);
    }
    int32_t exportUserDataCsv(const std::string& userFile, const std::string& scheduleFile) override {
        host_.record(
            [&] { return "userTransfer.exportUserDataCsv(" + q(userFile) + ", " + q(scheduleFile) + ")"; });
        return host_.answerInt("userTransfer.exportUserDataCsv", -1);
    }
    std::string getUserDataDir() override {
        host_.record([&] { return "userTransfer.getUserDataDir()"; });
        return host_.answerString("userTransfer.getUserDataDir");
    }
    std::string getImportDir() override {
        host_.record([&] { return "userTransfer.getImportDir()"; });
        return host_.answerString("userTransfer.getImportDir");
    }
    std::string getFaceDir() override {
        host_.record([&] { return "userTransfer.getFaceDir()"; });
        return host_.answerString("userTransfer.getFaceDir");
    }
    std::string getFaceImportDir() override {
        host_.record([&] { return "userTransfer.getFaceImportDir()"; });
        return host_.answerString("userTransfer.getFaceImportDir");
    }
    std::string getExportMarkerName() override {
        host_.record([&] { return "userTransfer.getExportMarkerName()"; });
        return host_.answerString("userTransfer.getExportMarkerName");
    }
    int32_t importUserData(const std::string& uploadFileName) override {
        host_.record([&] { return "userTransfer.importUserData(" + q(uploadFileName) + ")"; });
        return host_.answerInt("userTransfer.importUserData", -1);
    }
    int32_t importPrivateKeys(const std::string& uploadPath) override {
        host_.record([&] { return "userTransfer.importPrivateKeys(" + q(uploadPath) + ")"; });
        return host_.answerInt("userTransfer.importPrivateKeys", -1);
    }
    int32_t importCards(const std::string& uploadPath) override {
        host_.record([&] { return "userTransfer.importCards(" + q(uploadPath) + ")"; });
        return host_.answerInt("userTransfer.importCards", -1);
    }
    int32_t exportCards(const std::string& path) override {
        host_.record([&] { return "userTransfer.exportCards(" + q(path) + ")"; });
        return host_.answerInt("userTransfer.exportCards", -1);
    }
    int32_t exportPrivateKeys(const std::string& path) override {
        host_.record([&] { return "userTransfer.exportPrivateKeys(" + q(path) + ")"; });
        return host_.answerInt("userTransfer.exportPrivateKeys", -1);
    }
    int32_t exportFaces(const std::string& path) override {
        host_.record([&] { return "userTransfer.exportFaces(" + q(path) + ")"; });
        return host_.answerInt("userTransfer.exportFaces", -1);
    }
    int32_t exportUserQrCode(const char* userId, const char* imageDir, char* imagePath, int32_t imagePathSize,
                             char* downloadName, int32_t downloadNameSize) override {
        host_.record([&] {
            return "userTransfer.exportUserQrCode(" + q(userId) + ", " + q(imageDir) + ", " +
                   std::to_string(imagePathSize) + ", " + std::to_string(downloadNameSize) + ")";
        });
        // Both texts are cut to the size of their own buffer, and both are written even when the
        // status below reports failure.
        host_.answerText("userTransfer.exportUserQrCode:imagePath", imagePath, imagePathSize);
        host_.answerText("userTransfer.exportUserQrCode:downloadName", downloadName, downloadNameSize);
        return host_.answerInt("userTransfer.exportUserQrCode", -1);
    }
    bool useShellTar() override {
        host_.record([&] { return "userTransfer.useShellTar()"; });
        return host_.answerBool("userTransfer.useShellTar", false);
    }
    int32_t compressUserData(const std::string& directory, const std::string& archive) override {
        host_.record(
            [&] { return "userTransfer.compressUserData(" + q(directory) + ", " + q(archive) + ")"; });
        return host_.answerInt("userTransfer.compressUserData", -1);
    }

private:
    FakeHost& host_;
};

// The plug-in calls nothing of it.
class FakeEnrollmentService : public IEnrollmentService {
public:
    explicit FakeEnrollmentService(FakeHost&) {}
};

// Serves scripted door log records and can hold an export in mid-call so that a test can watch
// what the plug-in does in the meantime. Deleting or clearing does not shorten the scripted list.
class FakeDoorLogStore : public IDoorLogStore {
public:
    explicit FakeDoorLogStore(FakeHost& host) : host_(host) {}
    int32_t countDoorLogs(const DoorLogFilter* filter) override {
        host_.record([&] { return "doorLogStore.countDoorLogs(" + doorLogFilterText(filter) + ")"; });
        return host_.answerInt("doorLogStore.countDoorLogs", -1);
    }
    // The filter reaches the journal but selects nothing, so offset and count have to be reflected
    // in the scripted records. The result is -1 even after records were delivered, unless the test
    // scripts a value.
    int32_t listDoorLogs(const DoorLogFilter* filter, HostRecordCallback<DoorLogEntry> callback,
                         void* userData) override {
        host_.record([&] { return "doorLogStore.listDoorLogs(" + doorLogFilterText(filter) + ")"; });
        std::vector<FakeHost::ScriptedDoorLog> records;
        host_.scriptedDoorLogs(&records);
        for (const FakeHost::ScriptedDoorLog& r : records) {
            const bool n = r.nullTexts;
            const std::unique_ptr<char[]> name = heapText(r.name, n), code = heapText(r.code, n),
                                          date = heapText(r.date, n), time = heapText(r.time, n),
                                          userId = heapText(r.userId, n), relay = heapText(r.relay, n);
            const std::unique_ptr<DoorLogEntry> entry(
                new DoorLogEntry{r.id, r.type, r.status, r.accessMode, r.reader, name.get(), code.get(), date.get(),
                                 time.get(), userId.get(), relay.get()});
            if (!callback(entry.get(), userData)) break;
        }
        return host_.answerInt("doorLogStore.listDoorLogs", -1);
    }
    // The call is journaled before it may block, so a test can find the line while the export is
    // still held. The status is read after the gate, which allows a test to choose the outcome
    // during the wait.
    int32_t exportDoorLogs(const DoorLogExportRequest* request, const std::string& downloadDir) override {
        host_.record([&] {
            return "doorLogStore.exportDoorLogs(" +
                   (request ? "{type=" + q(request->fileType) +
                                  " filter=" + doorLogFilterText(&request->filter) + "}"
                            : std::string("null")) +
                   ", " + q(downloadDir) + ")";
        });
        host_.doorLogExportGate();
        return host_.answerInt("doorLogStore.exportDoorLogs", -1);
    }
    int32_t deleteDoorLog(int32_t id) override {
        host_.record([&] { return "doorLogStore.deleteDoorLog(" + std::to_string(id) + ")"; });
        return host_.answerInt("doorLogStore.deleteDoorLog", -1);
    }
    int32_t clearDoorLogs() override {
        host_.record([&] { return "doorLogStore.clearDoorLogs()"; });
        return host_.answerInt("doorLogStore.clearDoorLogs", -1);
    }
    int32_t clearDoorLogPictures() override {
        host_.record([&] { return "doorLogStore.clearDoorLogPictures()"; });
        return host_.answerInt("doorLogStore.clearDoorLogPictures", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "doorLogStore.isSupported()"; });
        return host_.answerBool("doorLogStore.isSupported", true);
    }

private:
    FakeHost& host_;
};

class FakeFileToolService : public IFileToolService {
public:
    explicit FakeFileToolService(FakeHost& host) : host_(host) {}
    // The text and the status use the same operation name. They do not collide, because scriptText
    // and scriptInt fill separate tables; the url is written whatever the status is.
    int32_t importFile(const FileToolRequest* request, char* urlBuffer, int32_t urlSize) override {
        host_.record([&] {
            return "fileTool.importFile(" + fileToolRequest(request) + ", " + std::to_string(urlSize) + ")";
        });
        host_.answerText("fileTool.importFile", urlBuffer, urlSize);
        return host_.answerInt("fileTool.importFile", -1);
    }
    int32_t deleteDestFile(const FileToolRequest* request) override {
        host_.record([&] { return "fileTool.deleteDestFile(" + fileToolRequest(request) + ")"; });
        return host_.answerInt("fileTool.deleteDestFile", -1);
    }
    void setFaceSyncFlag(int32_t flag) override {
        host_.record([&] { return "fileTool.setFaceSyncFlag(" + std::to_string(flag) + ")"; });
    }
    bool isSupported() override {
        host_.record([&] { return "fileTool.isSupported()"; });
        return host_.answerBool("fileTool.isSupported", true);
    }

private:
    FakeHost& host_;
};

// The setters and the getters are not connected: after setResetFactoryRequested(true),
// isResetFactoryRequested still gives its scripted answer or false. A test of a flow through
// several states can script a sequence for the getter.
class FakeFirmwareService : public IFirmwareService {
public:
    explicit FakeFirmwareService(FakeHost& host) : host_(host) {}
    void getVersionInfo(char* model, int32_t modelSize, char* mac, int32_t macSize, char* firmwareVersion,
                        int32_t firmwareVersionSize, char* hardwareVersion,
                        int32_t hardwareVersionSize) override {
        host_.record([&] {
            return "firmware.getVersionInfo(" + std::to_string(modelSize) + ", " + std::to_string(macSize) +
                   ", " + std::to_string(firmwareVersionSize) + ", " + std::to_string(hardwareVersionSize) +
                   ")";
        });
        // Four names for four buffers, so that a test can leave one of them empty and fill the
        // others. Each text is limited by the size that belongs to its buffer.
        host_.answerText("firmware.getVersionInfo:model", model, modelSize);
        host_.answerText("firmware.getVersionInfo:mac", mac, macSize);
        host_.answerText("firmware.getVersionInfo:firmwareVersion", firmwareVersion, firmwareVersionSize);
        host_.answerText("firmware.getVersionInfo:hardwareVersion", hardwareVersion, hardwareVersionSize);
    }
    void setPrepareOption(int32_t option) override {
        host_.record([&] { return "firmware.setPrepareOption(" + std::to_string(option) + ")"; });
    }
    bool markUpgradeSession(const char* sessionId) override {
        host_.record([&] { return "firmware.markUpgradeSession(" + q(sessionId) + ")"; });
        return host_.answerBool("firmware.markUpgradeSession", false);
    }
    bool isInPrepareMode() override {
        host_.record([&] { return "firmware.isInPrepareMode()"; });
        return host_.answerBool("firmware.isInPrepareMode", false);
    }
    void enterPrepareMode(int32_t mode) override {
        host_.record([&] { return "firmware.enterPrepareMode(" + std::to_string(mode) + ")"; });
    }
    int32_t beforeStartUpgrade() override {
        host_.record([&] { return "firmware.beforeStartUpgrade()"; });
        return host_.answerInt("firmware.beforeStartUpgrade", -1);
    }
    void setUpgradeType(bool fullUpgrade) override {
        host_.record([&] { return "firmware.setUpgradeType(" + b(fullUpgrade) + ")"; });
    }
    void setUpgradeVisible(bool visible) override {
        host_.record([&] { return "firmware.setUpgradeVisible(" + b(visible) + ")"; });
    }
    bool isResetFactoryRequested() override {
        host_.record([&] { return "firmware.isResetFactoryRequested()"; });
        return host_.answerBool("firmware.isResetFactoryRequested", false);
    }
    void setResetFactoryRequested(bool requested) override {
        host_.record([&] { return "firmware.setResetFactoryRequested(" + b(requested) + ")"; });
    }
    void getUploadedFilePath(char* buffer, int32_t size) override {
        host_.record([&] { return "firmware.getUploadedFilePath(" + std::to_string(size) + ")"; });
        host_.answerText("firmware.getUploadedFilePath", buffer, size);
    }
    int32_t acceptUploadedFile(const char* path) override {
        host_.record([&] { return "firmware.acceptUploadedFile(" + q(path) + ")"; });
        return host_.answerInt("firmware.acceptUploadedFile", -1);
    }
    bool resetFactory() override {
        host_.record([&] { return "firmware.resetFactory()"; });
        return host_.answerBool("firmware.resetFactory", false);
    }
    void computeMd5(const char* path, char* buffer, int32_t size) override {
        host_.record([&] { return "firmware.computeMd5(" + q(path) + ", " + std::to_string(size) + ")"; });
        host_.answerText("firmware.computeMd5", buffer, size);
    }
    bool startUpgrade(const char* path) override {
        host_.record([&] { return "firmware.startUpgrade(" + q(path) + ")"; });
        return host_.answerBool("firmware.startUpgrade", false);
    }
    bool isUploadedFilePresent(const char* path) override {
        host_.record([&] { return "firmware.isUploadedFilePresent(" + q(path) + ")"; });
        return host_.answerBool("firmware.isUploadedFilePresent", false);
    }
    bool isSupported() override {
        host_.record([&] { return "firmware.isSupported()"; });
        return host_.answerBool("firmware.isSupported", true);
    }
    bool discardFirmwareSnapshot() override {
        host_.record([&] { return "firmware.discardFirmwareSnapshot()"; });
        return host_.answerBool("firmware.discardFirmwareSnapshot", false);
    }

private:
    FakeHost& host_;
};

class FakeConfigTransferService : public IConfigTransferService {
public:
    explicit FakeConfigTransferService(FakeHost& host) : host_(host) {}
    int32_t exportArchive(const char* exportType, char* pathBuffer, int32_t pathSize, char* messageBuffer,
                          int32_t messageSize) override {
        host_.record([&] {
            return "configTransfer.exportArchive(" + q(exportType) + ", " + std::to_string(pathSize) + ", " +
                   std::to_string(messageSize) + ")";
        });
        host_.answerText("configTransfer.exportArchive:pathBuffer", pathBuffer, pathSize);
        host_.answerText("configTransfer.exportArchive:messageBuffer", messageBuffer, messageSize);
        return host_.answerInt("configTransfer.exportArchive", -1);
    }
    // The flag is journaled as ptr or null and is not written. The message arrives under the bare
    // operation name, since this call has a single text buffer.
    int32_t importArchive(const char* uploadPath, const char* importType, char* messageBuffer,
                          int32_t messageSize, uint8_t* flag) override {
        host_.record([&] {
            return "configTransfer.importArchive(" + q(uploadPath) + ", " + q(importType) + ", " +
                   std::to_string(messageSize) + ", " + p(flag) + ")";
        });
        host_.answerText("configTransfer.importArchive", messageBuffer, messageSize);
        return host_.answerInt("configTransfer.importArchive", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "configTransfer.isSupported()"; });
        return host_.answerBool("configTransfer.isSupported", true);
    }

private:
    FakeHost& host_;
};

// The state and the three permissions are scripted independently, so a test can combine them
// freely, for example a phone that may hang up but may not dial.
class FakePhoneService : public IPhoneService {
public:
    explicit FakePhoneService(FakeHost& host) : host_(host) {}
    void getPhoneStatusText(char* buffer, int32_t size) override {
        host_.record([&] { return "phone.getPhoneStatusText(" + std::to_string(size) + ")"; });
        host_.answerText("phone.getPhoneStatusText", buffer, size);
    }
    int32_t getPhoneState() override {
        host_.record([&] { return "phone.getPhoneState()"; });
        return host_.answerInt("phone.getPhoneState", -1);
    }
    int32_t getDefaultAccountId() override {
        host_.record([&] { return "phone.getDefaultAccountId()"; });
        return host_.answerInt("phone.getDefaultAccountId", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "phone.isSupported()"; });
        return host_.answerBool("phone.isSupported", true);
    }
    bool isStatusAllowed() override {
        host_.record([&] { return "phone.isStatusAllowed()"; });
        return host_.answerBool("phone.isStatusAllowed", false);
    }
    bool isDialAllowed() override {
        host_.record([&] { return "phone.isDialAllowed()"; });
        return host_.answerBool("phone.isDialAllowed", false);
    }
    bool isHangupAllowed() override {
        host_.record([&] { return "phone.isHangupAllowed()"; });
        return host_.answerBool("phone.isHangupAllowed", false);
    }

private:
    FakeHost& host_;
};

class FakeInputService : public IInputService {
public:
    explicit FakeInputService(FakeHost& host) : host_(host) {}
    // Three separate names let a test set one input and leave the others at 0. Scripting the bare
    // operation name has no effect here.
    InputStates getInputStates() override {
        host_.record([&] { return "inputs.getInputStates()"; });
        return InputStates{host_.answerInt("inputs.getInputStates:first", 0),
                           host_.answerInt("inputs.getInputStates:second", 0),
                           host_.answerInt("inputs.getInputStates:third", 0)};
    }
    bool isSupported() override {
        host_.record([&] { return "inputs.isSupported()"; });
        return host_.answerBool("inputs.isSupported", true);
    }
    bool collectInputStatus(HostRecordCallback<StatusItem> callback, void* userData) override {
        host_.record([&] { return "inputs.collectInputStatus()"; });
        return host_.deliverStatusItems("inputs.collectInputStatus", callback, userData);
    }

private:
    FakeHost& host_;
};

class FakeRelayService : public IRelayService {
public:
    explicit FakeRelayService(FakeHost& host) : host_(host) {}
    // states has to offer room for three values when it is not null. Entries without a script keep
    // what the caller stored in them, which lets a test see whether the plug-in prepared its
    // array.
    bool getRelayStates(int32_t* states) override {
        host_.record([&] { return "relays.getRelayStates(" + p(states) + ")"; });
        // Scripted states are written even when the answer is false.
        const char* const parts[] = {"first", "second", "third"};
        for (int i = 0; i < 3; ++i) {
            const std::string operation = std::string("relays.getRelayStates:") + parts[i];
            // hasScriptedInt looks without using up a value of a sequence, and answerInt then
            // takes it. Asking with answerInt twice would skip every other value.
            if (states && host_.hasScriptedInt(operation)) states[i] = host_.answerInt(operation, 0);
        }
        return host_.answerBool("relays.getRelayStates", false);
    }
    bool isSupported() override {
        host_.record([&] { return "relays.isSupported()"; });
        return host_.answerBool("relays.isSupported", true);
    }
    bool collectRelayStatus(HostRecordCallback<StatusItem> callback, void* userData) override {
        host_.record([&] { return "relays.collectRelayStatus()"; });
        return host_.deliverStatusItems("relays.collectRelayStatus", callback, userData);
    }
    bool isValidRelay(int32_t relay) override {
        host_.record([&] { return "relays.isValidRelay(" + std::to_string(relay) + ")"; });
        return host_.answerBool("relays.isValidRelay", false);
    }

private:
    FakeHost& host_;
};

// Commands without a result leave nothing but their journal line, which is what tests check. Those
// with a result answer -1 or false until scripted, so a dial or a relay trigger fails by default.
class FakeCommandService : public ICommandService {
public:
    explicit FakeCommandService(FakeHost& host) : host_(host) {}
    int32_t dial(const char* number, const char* displayName, int32_t accountId, int32_t flag) override {
        host_.record([&] {
            return "commands.dial(" + q(number) + ", " + q(displayName) + ", " + std::to_string(accountId) +
                   ", " + std::to_string(flag) + ")";
        });
        return host_.answerInt("commands.dial", -1);
    }
    int32_t hangup() override {
        host_.record([&] { return "commands.hangup()"; });
        return host_.answerInt("commands.hangup", -1);
    }
    int32_t triggerRelay(int32_t mode, int32_t relay, int32_t level, int32_t delay) override {
        host_.record([&] {
            return "commands.triggerRelay(" + std::to_string(mode) + ", " + std::to_string(relay) + ", " +
                   std::to_string(level) + ", " + std::to_string(delay) + ")";
        });
        return host_.answerInt("commands.triggerRelay", -1);
    }
    bool prepareResetExceptData() override {
        host_.record([&] { return "commands.prepareResetExceptData()"; });
        return host_.answerBool("commands.prepareResetExceptData", false);
    }
    void notifyGroupsChanged() override {
        host_.record([&] { return "commands.notifyGroupsChanged()"; });
    }
    void notifyUsersChanged() override {
        host_.record([&] { return "commands.notifyUsersChanged()"; });
    }
    void notifySchedulesChanged() override {
        host_.record([&] { return "commands.notifySchedulesChanged()"; });
    }
    void importUserFace(int32_t userIndex, const char* picturePath) override {
        host_.record([&] {
            return "commands.importUserFace(" + std::to_string(userIndex) + ", " + q(picturePath) + ")";
        });
    }
    void deleteFaces(int32_t all, const char* ids) override {
        host_.record([&] { return "commands.deleteFaces(" + std::to_string(all) + ", " + q(ids) + ")"; });
    }
    void notifyFacesImported() override {
        host_.record([&] { return "commands.notifyFacesImported()"; });
    }
    void setTimeFormat(int32_t format) override {
        host_.record([&] { return "commands.setTimeFormat(" + std::to_string(format) + ")"; });
    }
    void setDateFormat(const char* format) override {
        host_.record([&] { return "commands.setDateFormat(" + q(format) + ")"; });
    }
    void applyTimeZone(const char* zone) override {
        host_.record([&] { return "commands.applyTimeZone(" + q(zone) + ")"; });
    }
    void notifyTimeChanged(int32_t kind, const char* source) override {
        host_.record(
            [&] { return "commands.notifyTimeChanged(" + std::to_string(kind) + ", " + q(source) + ")"; });
    }
    void setAutoTime(int32_t enabled) override {
        host_.record([&] { return "commands.setAutoTime(" + std::to_string(enabled) + ")"; });
    }
    void setLocalTime(const char* localTime) override {
        host_.record([&] { return "commands.setLocalTime(" + q(localTime) + ")"; });
    }
    int32_t setNtpServer(const char* server) override {
        host_.record([&] { return "commands.setNtpServer(" + q(server) + ")"; });
        return host_.answerInt("commands.setNtpServer", -1);
    }

private:
    FakeHost& host_;
};

// Answers from up to three sources: the real files below dir() in file mode, the paths a test
// declared present, and scripted values. The methods do not all use the same sources, so a test
// has to prepare the one its method reads.
class FakeFileService : public IFileService {
public:
    explicit FakeFileService(FakeHost& host) : host_(host) {}
    // In file mode the real file system decides alone, and paths set with setPathPresent are not
    // considered. Outside file mode a declared path wins over a scripted answer.
    bool exists(const std::string& path) override {
        host_.record([&] { return "files.exists(" + q(path) + ")"; });
        if (host_.fileMode()) return realExists(path);
        int64_t size = 0;
        if (host_.presentPath(path, &size)) return true;
        return host_.answerBool("files.exists", false);
    }
    int32_t pathExists(const char* path) override {
        host_.record([&] { return "files.pathExists(" + q(path) + ")"; });
        // A null path counts as missing in file mode. Outside it the answer is scripted or -1, and
        // paths declared present do not play a part here, unlike in exists().
        if (host_.fileMode()) return path && realExists(path) ? 1 : 0;
        return host_.answerInt("files.pathExists", -1);
    }
    // The size comes from setPathPresent or a script in both modes, so a test in file mode still
    // has to declare the size it expects. 64 bits are used throughout, so sizes above 2 GB can be
    // tested.
    int64_t getFileSize(const std::string& path) override {
        host_.record([&] { return "files.getFileSize(" + q(path) + ")"; });
        int64_t size = 0;
        if (host_.presentPath(path, &size)) return size;
        return host_.answerInt64("files.getFileSize", -1);
    }
    void deleteFile(const std::string& path) override {
        host_.record([&] { return "files.deleteFile(" + q(path) + ")"; });
        std::error_code ec;
        // Deletes for real just in file mode and just below dir(), so a wrong path from the
        // plug-in cannot remove files elsewhere. The directory test is needed because
        // std::filesystem::remove would also delete an empty directory.
        if (host_.fileMode() && host_.isUnderDir(path) && !std::filesystem::is_directory(path, ec))
            std::filesystem::remove(path, ec);
    }
    void deleteUploadedFile(const char* path) override {
        host_.record([&] { return "files.deleteUploadedFile(" + q(path) + ")"; });
    }
    bool isValidUpload(const std::string& path) override {
        host_.record([&] { return "files.isValidUpload(" + q(path) + ")"; });
        std::error_code ec;
        // Directories and missing files are refused along with anything outside dir(). The
        // overload with an error_code is used so that a failed lookup gives false and not an
        // exception that would pass through the plug-in.
        if (host_.fileMode()) return host_.isUnderDir(path) && std::filesystem::is_regular_file(path, ec);
        return host_.answerBool("files.isValidUpload", false);
    }

private:
    // The location is tested first, so a path outside dir() counts as missing even if such a file
    // exists on the machine running the tests.
    bool realExists(const std::string& path) {
        std::error_code ec;
        return host_.isUnderDir(path) && std::filesystem::exists(path, ec);
    }

    FakeHost& host_;
};

class FakeSystemService : public ISystemService {
public:
    explicit FakeSystemService(FakeHost& host) : host_(host) {}
    // Asks three sources in turn: a status scripted for this line, the emulation of a few file
    // commands, and a general answer that falls back to 0. A status scripted for an rm line thus
    // wins over the emulation, and nothing is deleted.
    int32_t runCommand(const std::string& command) override {
        host_.record([&] { return "system.runCommand(" + q(command) + ")"; });
        int32_t status = 0;
        if (host_.scriptedCommandStatus(command, &status)) return status;
        if (host_.emulateCommand(command, &status)) return status;
        return host_.answerInt("system.runCommand", 0);
    }
    int32_t getSystemTime() override {
        host_.record([&] { return "system.getSystemTime()"; });
        return host_.answerInt("system.getSystemTime", -1);
    }
    void getLocalTime(char* buffer, int32_t size) override {
        host_.record([&] { return "system.getLocalTime(" + std::to_string(size) + ")"; });
        host_.answerText("system.getLocalTime", buffer, size);
    }
    int32_t getUptimeSeconds() override {
        host_.record([&] { return "system.getUptimeSeconds()"; });
        return host_.answerInt("system.getUptimeSeconds", -1);
    }
    int32_t isTelnetActive() override {
        host_.record([&] { return "system.isTelnetActive()"; });
        return host_.answerInt("system.isTelnetActive", -1);
    }
    void getUptimeText(char* buffer, int32_t size) override {
        host_.record([&] { return "system.getUptimeText(" + std::to_string(size) + ")"; });
        host_.answerText("system.getUptimeText", buffer, size);
    }
    int32_t isAutoTimeEnabled() override {
        host_.record([&] { return "system.isAutoTimeEnabled()"; });
        return host_.answerInt("system.isAutoTimeEnabled", -1);
    }
    void reboot(int32_t reason) override {
        host_.record([&] { return "system.reboot(" + std::to_string(reason) + ")"; });
    }
    bool isSupported() override {
        host_.record([&] { return "system.isSupported()"; });
        return host_.answerBool("system.isSupported", true);
    }
    std::string getResetExceptDataPath() override {
        host_.record([&] { return "system.getResetExceptDataPath()"; });
        return host_.answerString("system.getResetExceptDataPath");
    }
    bool resetFactory() override {
        host_.record([&] { return "system.resetFactory()"; });
        return host_.answerBool("system.resetFactory", false);
    }

private:
    FakeHost& host_;
};

// Exports no real log: the result structure is filled from scripts, and the file and system
// services passed in are journaled as ptr or null and not called.
class FakeLogService : public ILogService {
public:
    explicit FakeLogService(FakeHost& host) : host_(host) {}
    bool clearLog(const std::string& type, ISystemService* system) override {
        host_.record([&] { return "logs.clearLog(" + q(type) + ", " + p(system) + ")"; });
        return host_.answerBool("logs.clearLog", false);
    }
    int32_t exportLog(const char* type, const char* path, const char* name, const char* downloadDir,
                      IFileService* files, ISystemService* system, LogExportResult* result) override {
        host_.record([&] {
            return "logs.exportLog(" + q(type) + ", " + q(path) + ", " + q(name) + ", " + q(downloadDir) +
                   ", " + p(files) + ", " + p(system) + ", " + p(result) + ")";
        });
        // Filled whatever the returned status is, since ok and the return value are scripted
        // separately. Paths without a script become null and not empty texts.
        if (result) {
            result->ok = host_.answerBool("logs.exportLog:ok", false);
            // The pointers belong to the host and stay valid until the next record(), so the
            // plug-in has to copy the texts before it makes another host call. Lending must come
            // after the record() above, which would otherwise free them at once.
            result->filePath = host_.lendText("logs.exportLog:filePath");
            result->fileName = host_.lendText("logs.exportLog:fileName");
        }
        return host_.answerInt("logs.exportLog", -1);
    }
    bool isSupported() override {
        host_.record([&] { return "logs.isSupported()"; });
        return host_.answerBool("logs.isSupported", true);
    }
    bool isLogTypeSupported(const std::string& type) override {
        host_.record([&] { return "logs.isLogTypeSupported(" + q(type) + ")"; });
        return host_.answerBool("logs.isLogTypeSupported", false);
    }

private:
    FakeHost& host_;
};

class FakeCaptureService : public ICaptureService {
public:
    explicit FakeCaptureService(FakeHost& host) : host_(host) {}
    bool startCapture(const CaptureOptions* options) override {
        host_.record([&] { return "capture.startCapture(" + captureOptions(options) + ")"; });
        return host_.answerBool("capture.startCapture", false);
    }
    bool isCapturing() override {
        host_.record([&] { return "capture.isCapturing()"; });
        return host_.answerBool("capture.isCapturing", false);
    }
    int32_t getFileSize() override {
        host_.record([&] { return "capture.getFileSize()"; });
        return host_.answerInt("capture.getFileSize", -1);
    }
    int32_t getElapsedTime(ISystemService* system) override {
        host_.record([&] { return "capture.getElapsedTime(" + p(system) + ")"; });
        return host_.answerInt("capture.getElapsedTime", -1);
    }
    int32_t stopCapture() override {
        host_.record([&] { return "capture.stopCapture()"; });
        return host_.answerInt("capture.stopCapture", -1);
    }
    // The buffer is filled even when the answer is false, so a plug-in that ignores the result
    // would be seen using the text.
    bool getCaptureFile(char* buffer, int32_t size) override {
        host_.record([&] { return "capture.getCaptureFile(" + std::to_string(size) + ")"; });
        host_.answerText("capture.getCaptureFile", buffer, size);
        return host_.answerBool("capture.getCaptureFile", false);
    }
    void getLastError(char* buffer, int32_t size) override {
        host_.record([&] { return "capture.getLastError(" + std::to_string(size) + ")"; });
        host_.answerText("capture.getLastError", buffer, size);
    }
    bool isSupported() override {
        host_.record([&] { return "capture.isSupported()"; });
        return host_.answerBool("capture.isSupported", true);
    }
    int32_t getDefaultSize() override {
        host_.record([&] { return "capture.getDefaultSize()"; });
        return host_.answerInt("capture.getDefaultSize", -1);
    }

private:
    FakeHost& host_;
};

class FakeNetworkService : public INetworkService {
public:
    explicit FakeNetworkService(FakeHost& host) : host_(host) {}
    void getHostAddress(char* buffer, int32_t size) override {
        host_.record([&] { return "network.getHostAddress(" + std::to_string(size) + ")"; });
        host_.answerText("network.getHostAddress", buffer, size);
    }
    void getModelName(char* buffer, int32_t size) override {
        host_.record([&] { return "network.getModelName(" + std::to_string(size) + ")"; });
        host_.answerText("network.getModelName", buffer, size);
    }
    int32_t getSipAccountCount() override {
        host_.record([&] { return "network.getSipAccountCount()"; });
        return host_.answerInt("network.getSipAccountCount", -1);
    }

private:
    FakeHost& host_;
};

class FakeLogger : public ILogger {
public:
    explicit FakeLogger(FakeHost& host) : host_(host) {}
    void info(const std::string& line) override {
        // Kept apart from the journal so that infoLines() and errorLines() work even while the
        // journal is switched off. The journal line is added as well, which shows the order of log
        // output among the other calls.
        host_.logLine(false, line);
        host_.record([&] { return "logger.info(" + q(line) + ")"; });
    }
    void error(const std::string& line) override {
        host_.logLine(true, line);
        host_.record([&] { return "logger.error(" + q(line) + ")"; });
    }

private:
    FakeHost& host_;
};
}  // namespace

// Owns the services through their interfaces. It lies outside the unnamed namespace because the
// class FakeHost refers to it by name. A new service needs an object here, a member below and a
// getter further down that passes through nullIf.
struct FakeServices {
    explicit FakeServices(FakeHost& host) {
        settings.reset(new FakeSettingsService(host));
        userStore.reset(new FakeUserStore(host));
        eventLogStore.reset(new FakeEventLogStore(host));
        callLogStore.reset(new FakeCallLogStore(host));
        dialReplaceStore.reset(new FakeDialReplaceStore(host));
        scheduleStore.reset(new FakeScheduleStore(host));
        groupStore.reset(new FakeGroupStore(host));
        contactStore.reset(new FakeContactStore(host));
        userTransfer.reset(new FakeUserTransferService(host));
        enrollment.reset(new FakeEnrollmentService(host));
        doorLogStore.reset(new FakeDoorLogStore(host));
        fileTool.reset(new FakeFileToolService(host));
        firmware.reset(new FakeFirmwareService(host));
        configTransfer.reset(new FakeConfigTransferService(host));
        phone.reset(new FakePhoneService(host));
        inputs.reset(new FakeInputService(host));
        relays.reset(new FakeRelayService(host));
        commands.reset(new FakeCommandService(host));
        files.reset(new FakeFileService(host));
        system.reset(new FakeSystemService(host));
        logs.reset(new FakeLogService(host));
        capture.reset(new FakeCaptureService(host));
        network.reset(new FakeNetworkService(host));
        logger.reset(new FakeLogger(host));
    }
    std::unique_ptr<ISettingsService> settings;
    std::unique_ptr<IUserStore> userStore;
    std::unique_ptr<IEventLogStore> eventLogStore;
    std::unique_ptr<ICallLogStore> callLogStore;
    std::unique_ptr<IDialReplaceStore> dialReplaceStore;
    std::unique_ptr<IScheduleStore> scheduleStore;
    std::unique_ptr<IGroupStore> groupStore;
    std::unique_ptr<IContactStore> contactStore;
    std::unique_ptr<IUserTransferService> userTransfer;
    std::unique_ptr<IEnrollmentService> enrollment;
    std::unique_ptr<IDoorLogStore> doorLogStore;
    std::unique_ptr<IFileToolService> fileTool;
    std::unique_ptr<IFirmwareService> firmware;
    std::unique_ptr<IConfigTransferService> configTransfer;
    std::unique_ptr<IPhoneService> phone;
    std::unique_ptr<IInputService> inputs;
    std::unique_ptr<IRelayService> relays;
    std::unique_ptr<ICommandService> commands;
    std::unique_ptr<IFileService> files;
    std::unique_ptr<ISystemService> system;
    std::unique_ptr<ILogService> logs;
    std::unique_ptr<ICaptureService> capture;
    std::unique_ptr<INetworkService> network;
    std::unique_ptr<ILogger> logger;
};

// The services receive a reference to a host that is still being constructed. Their constructors
// may bind it but must not call it, since members of the host may not exist yet.
FakeHost::FakeHost() : services_(new FakeServices(*this)) {}
// Defaulted here and not in the class, because destroying services_ needs the complete
// FakeServices type.
FakeHost::~FakeHost() = default;

// Lets a test take a single service away: once its name is set with setNullGetter, the getter
// gives null until the name is removed. The object itself survives, so pointers fetched earlier go
// on working.
template <typename Service>
Service* FakeHost::nullIf(const char* getter, Service* service) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nullGetters_.count(getter) ? nullptr : service;
}

// The text is the name a test passes to setNullGetter, and a misspelt one would silently have no
// effect. The getters below follow the same pattern, each with its own function name as the text.
ISettingsService* FakeHost::settings() {
    return nullIf<ISettingsService>("settings", services_->settings.get());
}
IUserStore* FakeHost::userStore() {
    return nullIf<IUserStore>("userStore", services_->userStore.get());
}
IEventLogStore* FakeHost::eventLogStore() {
    return nullIf<IEventLogStore>("eventLogStore", services_->eventLogStore.get());
}
ICallLogStore* FakeHost::callLogStore() {
    return nullIf<ICallLogStore>("callLogStore", services_->callLogStore.get());
}
IDialReplaceStore* FakeHost::dialReplaceStore() {
    return nullIf<IDialReplaceStore>("dialReplaceStore", services_->dialReplaceStore.get());
}
IScheduleStore* FakeHost::scheduleStore() {
    return nullIf<IScheduleStore>("scheduleStore", services_->scheduleStore.get());
}
IGroupStore* FakeHost::groupStore() {
    return nullIf<IGroupStore>("groupStore", services_->groupStore.get());
}
IContactStore* FakeHost::contactStore() {
    return nullIf<IContactStore>("contactStore", services_->contactStore.get());
}
IUserTransferService* FakeHost::userTransfer() {
    return nullIf<IUserTransferService>("userTransfer", services_->userTransfer.get());
}
IEnrollmentService* FakeHost::enrollment() {
    return nullIf<IEnrollmentService>("enrollment", services_->enrollment.get());
}
IDoorLogStore* FakeHost::doorLogStore() {
    return nullIf<IDoorLogStore>("doorLogStore", services_->doorLogStore.get());
}
IFileToolService* FakeHost::fileTool() {
    return nullIf<IFileToolService>("fileTool", services_->fileTool.get());
}
IFirmwareService* FakeHost::firmware() {
    return nullIf<IFirmwareService>("firmware", services_->firmware.get());
}
IConfigTransferService* FakeHost::configTransfer() {
    return nullIf<IConfigTransferService>("configTransfer", services_->configTransfer.get());
}
IPhoneService* FakeHost::phone() {
    return nullIf<IPhoneService>("phone", services_->phone.get());
}
IInputService* FakeHost::inputs() {
    return nullIf<IInputService>("inputs", services_->inputs.get());
}
IRelayService* FakeHost::relays() {
    return nullIf<IRelayService>("relays", services_->relays.get());
}
ICommandService* FakeHost::commands() {
    return nullIf<ICommandService>("commands", services_->commands.get());
}
IFileService* FakeHost::files() {
    return nullIf<IFileService>("files", services_->files.get());
}
ISystemService* FakeHost::system() {
    return nullIf<ISystemService>("system", services_->system.get());
}
ILogService* FakeHost::logs() {
    return nullIf<ILogService>("logs", services_->logs.get());
}
ICaptureService* FakeHost::capture() {
    return nullIf<ICaptureService>("capture", services_->capture.get());
}
INetworkService* FakeHost::network() {
    return nullIf<INetworkService>("network", services_->network.get());
}
ILogger* FakeHost::logger() {
    return nullIf<ILogger>("logger", services_->logger.get());
}

// Returns a copy made under the lock, so a test can walk through it while the plug-in's threads go
// on adding lines.
std::vector<std::string> FakeHost::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

std::vector<std::string> FakeHost::calls(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    // The bracket ends the name, so that calls("userStore.addUser") does not also return the lines
    // of addUserPin and addUsers. The operation therefore has to be given in full, with its
    // service prefix.
    const std::string prefix = operation + "(";
    for (const std::string& line : journal_)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

// Forgets what was observed: calls, log lines and refused commands. Scripts, stored users and
// positions in sequences stay, so a test can clear after its set-up and then look at the calls
// that follow.
void FakeHost::clearJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
    logLines_.clear();
    refusedCommands_.clear();
}

std::vector<std::string> FakeHost::infoLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    // The first half of a log entry is true for errors, so this keeps the others in the order they
    // were logged.
    for (const auto& line : logLines_)
        if (!line.first) lines.push_back(line.second);
    return lines;
}

std::vector<std::string> FakeHost::errorLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& line : logLines_)
        if (line.first) lines.push_back(line.second);
    return lines;
}

// One table serves yes/no, 32-bit and 64-bit answers; the call decides how the number is read. The
// value stays in force until it is replaced, and a sequence for the same operation goes first
// while it lasts.
void FakeHost::scriptInt(const std::string& operation, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ints_[operation] = value;
}

void FakeHost::scriptText(const std::string& operation, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_[operation] = text;
}

void FakeHost::scriptConfigItems(const std::string& operation,
                                 std::vector<std::pair<std::string, std::string>> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty list counts as scripted: the call then succeeds without a callback, whereas an
    // operation with no list at all fails.
    configItems_[operation] = std::move(items);
}

void FakeHost::scriptStatusItems(const std::string& operation,
                                 std::vector<std::pair<std::string, int32_t>> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    statusItems_[operation] = std::move(items);
}

void FakeHost::setSupported(const std::string& service, bool supported) {
    // The service has to be named by its prefix in the journal, for example "logs" or
    // "callLogStore", since this builds the operation name that isSupported looks up.
    scriptInt(service + ".isSupported", supported ? 1 : 0);
}

void FakeHost::setNullGetter(const std::string& getter, bool null) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (null)
        nullGetters_.insert(getter);
    else
        nullGetters_.erase(getter);
}

void FakeHost::setHostileText(bool hostile) {
    std::lock_guard<std::mutex> lock(mutex_);
    hostileText_ = hostile;
}

// First step of a service call. It also ends the life of the texts lent by the call before, even
// when the journal is off, so a plug-in that keeps such a pointer fails under the sanitizers
// regardless of journaling.
void FakeHost::record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lentTexts_.clear();
    if (journalEnabled_) journal_.push_back(std::move(line));
}

void FakeHost::logLine(bool isError, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLines_.emplace_back(isError, line);
}

// Writes a scripted text in the way a C interface expects: at most size bytes, terminated. A null
// buffer or a size of 0 or less leaves the memory untouched, and an operation without a script
// gives an empty text.
void FakeHost::answerText(const std::string& operation, char* buffer, int32_t size) {
    if (!buffer || size <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Fills the whole buffer and leaves out the terminating zero. A plug-in that trusts the host
    // to terminate its texts then reads beyond the buffer, which the sanitizers report. This wins
    // over a scripted text.
    if (hostileText_) {
        std::memset(buffer, 'H', static_cast<std::size_t>(size));
        return;
    }
    auto it = texts_.find(operation);
    const std::string text = it == texts_.end() ? std::string() : it->second;
    // Keeps one byte for the terminator: with size 4 the text "abcdef" becomes "abc", and with
    // size 1 just the terminator is written. size is at least 1 here, so the subtraction cannot
    // wrap around.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string FakeHost::answerString(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(operation);
    return it == texts_.end() ? std::string() : it->second;
}

// Finds the number for one call: first the next value of a sequence, then the standing value from
// scriptInt. It returns false when neither exists and leaves value alone, so the callers can use
// their fallback. With consume false it just looks.
bool FakeHost::scriptedInt(const std::string& operation, int64_t* value, bool consume) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto sequence = sequences_.find(operation);
    if (sequence != sequences_.end()) {
        // A reference into the table, so the increment below is stored and the next call gets the
        // next value.
        std::size_t& calls = sequenceCalls_[operation];
        // With the sequence 5, 6 and a standing value 9, the calls give 5, 6, 9, 9. A used-up
        // sequence without a standing value ends in the caller's fallback.
        if (calls < sequence->second.size()) {
            *value = sequence->second[consume ? calls++ : calls];
            return true;
        }
    }
    auto it = ints_.find(operation);
    if (it == ints_.end()) return false;
    *value = it->second;
    return true;
}

// Any number except 0 counts as true, including negative ones, so a scripted -1 is a yes here.
bool FakeHost::answerBool(const std::string& operation, bool fallback) {
    int64_t value = 0;
    return scriptedInt(operation, &value) ? value != 0 : fallback;
}

// The stored value has 64 bits and is cut to 32. Larger values have to be read through
// answerInt64, which file sizes use.
int32_t FakeHost::answerInt(const std::string& operation, int32_t fallback) {
    int64_t value = 0;
    return scriptedInt(operation, &value) ? static_cast<int32_t>(value) : fallback;
}

int64_t FakeHost::answerInt64(const std::string& operation, int64_t fallback) {
    int64_t value = 0;
    return scriptedInt(operation, &value) ? value : fallback;
}


// Delivers a scripted list to the plug-in's callback, with null parts where the test asked for
// them. An operation without a list gives false and no callback, and a scripted number is not
// looked at in that case.
bool FakeHost::deliverConfigItems(const std::string& operation, HostRecordCallback<ConfigItem> callback,
                                  void* userData) {
    std::vector<std::pair<std::string, std::string>> items;
    std::map<std::size_t, NullPart> nulls;
    {
        // The lock covers just the copying and is released before the first callback. The callback
        // may call host services that take the same mutex, and a std::mutex locked twice by one
        // thread would hang; answerBool at the end needs it as well.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = configItems_.find(operation);
        if (it == configItems_.end()) return false;
        items = it->second;
        nulls = nullParts_[operation];
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Fresh copies for each record, freed at the end of the round. The copied list would keep
        // its texts alive for the whole loop and so hide a pointer that the plug-in kept.
        std::unique_ptr<char[]> key(heapText(items[i].first));
        std::unique_ptr<char[]> value(heapText(items[i].second));
        std::unique_ptr<ConfigItem> record(new ConfigItem{key.get(), value.get()});
        // Looks for a null scripted for this position. Key and Value clear one field of the
        // record, while Record replaces the pointer to the whole record; the heap copy is made in
        // any case and freed as usual.
        auto null = nulls.find(i);
        if (null != nulls.end() && null->second == NullPart::Key) record->key = nullptr;
        if (null != nulls.end() && null->second == NullPart::Value) record->value = nullptr;
        const bool nullRecord = null != nulls.end() && null->second == NullPart::Record;
        if (!callback(nullRecord ? nullptr : record.get(), userData)) break;
    }
    // Success is the fallback once a list exists. A test that scripts 0 for the operation gets the
    // items delivered and then false, as from a host that fails at the end.
    return answerBool(operation, true);
}

// The same steps as deliverConfigItems for records with a number as value. Key and Record nulls
// work here, while a Value null has no effect because a number cannot be null.
bool FakeHost::deliverStatusItems(const std::string& operation, HostRecordCallback<StatusItem> callback,
                                  void* userData) {
    std::vector<std::pair<std::string, int32_t>> items;
    std::map<std::size_t, NullPart> nulls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = statusItems_.find(operation);
        if (it == statusItems_.end()) return false;
        items = it->second;
        nulls = nullParts_[operation];
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::unique_ptr<char[]> key(heapText(items[i].first));
        std::unique_ptr<StatusItem> record(new StatusItem{key.get(), items[i].second});
        auto null = nulls.find(i);
        if (null != nulls.end() && null->second == NullPart::Key) record->key = nullptr;
        const bool nullRecord = null != nulls.end() && null->second == NullPart::Record;
        if (!callback(nullRecord ? nullptr : record.get(), userData)) break;
    }
    return answerBool(operation, true);
}

// --- Null records in enumerations ------------------------------------------

void FakeHost::scriptNullInRecord(const std::string& operation, std::size_t index, NullPart part) {
    std::lock_guard<std::mutex> lock(mutex_);
    // index counts from 0 in the list scripted for the operation. A position holds one part, so a
    // second call for it replaces the first, and an index beyond the end is never reached.
    nullParts_[operation][index] = part;
}

// --- File mode and command emulation ---------------------------------------

void FakeHost::setFileMode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileMode_ = on;
}

bool FakeHost::fileMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileMode_;
}

void FakeHost::setCommandEmulation(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    commandEmulation_ = on;
}

std::vector<std::string> FakeHost::refusedCommands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedCommands_;
}

// The gate in front of real file access: just absolute paths strictly below dir() pass. It works
// on the text alone, so the file need not exist, and with an empty dir() nothing passes.
bool FakeHost::isUnderDir(const std::string& path) const {
    if (path.empty() || path[0] != '/' || dir().empty()) return false;
    // Resolves "." and ".." before comparing. With dir() at /tmp/t the path /tmp/t/../x becomes
    // /tmp/x and is refused, although the raw text starts with the right prefix.
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    // The slash keeps neighbours out: without it /tmp/t2/f would pass for the directory /tmp/t.
    // The length test below also refuses the directory itself written with a slash at the end.
    const std::string prefix = dir() + "/";
    return normal.size() > prefix.size() && normal.compare(0, prefix.size(), prefix) == 0;
}

// "test" with "!", "-a", "-o", "(" ")" and the file primaries -e, -f, -d
// and -L on paths under dir(); false for anything else.
bool FakeHost::evaluateTest(const std::vector<std::string>& words, bool* truth) const {
    // Starts behind the word "test" itself and moves forward as the parts below use up words.
    std::size_t at = 1;
    // Turns false at the first word that does not fit and stays false. The loops check it so that
    // they end, and the value computed until then is discarded by the caller.
    bool ok = true;
    // Declared before primary and filled in later, because the two call each other: a bracket
    // inside a primary holds a whole "-o" expression. A lambda held in an auto variable could not
    // refer to itself or to a later one.
    std::function<bool()> orExpression;
    std::function<bool()> primary = [&]() {
        if (at < words.size() && words[at] == "!") {
            ++at;
            // Binds to the next primary alone, so "! -e A -a -e B" means that A is missing and B
            // exists. Repeated signs cancel each other out through the recursion.
            return !primary();
        }
        if (at < words.size() && words[at] == "(") {
            ++at;
            const bool inner = orExpression();
            // A missing closing bracket spoils the whole expression. at moves on all the same,
            // which does no damage because ok already stops the loops.
            if (at >= words.size() || words[at] != ")") ok = false;
            ++at;
            return inner;
        }
        // A primary needs an operator and a path, and the path must lie below dir(). This comes
        // before the operator is looked at, so no file outside is queried, not even for its
        // existence.
        if (at + 1 >= words.size() || !isUnderDir(words[at + 1])) {
            ok = false;
            return false;
        }
        const std::string& op = words[at];
        const std::filesystem::path path = words[at + 1];
        at += 2;
        std::error_code ec;
        // symlink_status looks at the link itself, as "-L" requires. The other three follow links,
        // so a link to a missing file is true for "-L" and false for "-e".
        if (op == "-L") return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
        if (op == "-e") return std::filesystem::exists(path, ec);
        if (op == "-f") return std::filesystem::is_regular_file(path, ec);
        if (op == "-d") return std::filesystem::is_directory(path, ec);
        ok = false;
        return false;
    };
    // Binds tighter than "-o", because orExpression takes its parts from here: "-e A -o -e B -a -e
    // C" is read as A or both B and C.
    auto andExpression = [&]() {
        bool value = primary();
        while (ok && at < words.size() && words[at] == "-a") {
            ++at;
            // primary() stands on the left so that it runs even when value is already false. The
            // other order would skip the call, leave its words unread and make the expression look
            // malformed.
            value = primary() && value;
        }
        return value;
    };
    orExpression = [&]() {
        bool value = andExpression();
        while (ok && at < words.size() && words[at] == "-o") {
            ++at;
            // The call comes first for the same reason as above: the right-hand words have to be
            // used up even when the left side was true.
            value = andExpression() || value;
        }
        return value;
    };
    *truth = orExpression();
    // Words left over make the expression invalid, so "test -e A B" is refused although its first
    // part could be evaluated. A bare "test" fails too, since it has no primary.
    return ok && at == words.size();
}

// Carries out a few file commands on real files below dir(). True means that the line was dealt
// with and status is set, which includes refusals with status 2; false means that emulation is off
// or the command is not one of these, and runCommand goes on to its general answer.
bool FakeHost::emulateCommand(const std::string& line, int32_t* status) {
    {
        // Held for this check alone. refuse() below takes the same mutex, and keeping the lock
        // would make the thread wait for itself; the file work also runs without it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!commandEmulation_) return false;
    }
    // Notes the line for refusedCommands() and reports failure to the plug-in. It returns true
    // because a refused line counts as handled; with false, runCommand would go on and answer 0 by
    // default.
    auto refuse = [&]() {
        std::lock_guard<std::mutex> lock(mutex_);
        refusedCommands_.push_back(line);
        *status = 2;
        return true;
    };
    std::vector<std::string> words;
    // A line that cannot be split into words is refused and not passed on, so a quoting mistake in
    // the plug-in shows up in the test.
    if (!splitShellWords(line, &words)) return refuse();

    // Position of the first path after an "rm -f", with or without "busybox" in front. 0 means
    // that the line is neither of these, which is unambiguous because a path cannot be the first
    // word.
    std::size_t first = 0;
    if (words.size() >= 3 && words[0] == "busybox" && words[1] == "rm" && words[2] == "-f") first = 3;
    if (words.size() >= 2 && words[0] == "rm" && words[1] == "-f") first = 2;
    if (first > 0) {
        // Checks the paths in a loop of its own before anything is deleted. One path outside dir()
        // refuses the whole line, so the allowed files named before it are still there afterwards.
        for (std::size_t i = first; i < words.size(); ++i)
            if (!isUnderDir(words[i])) return refuse();
        *status = 0;
        for (std::size_t i = first; i < words.size(); ++i) {
            std::error_code ec;
            // A directory is left in place and makes the status 1, while the remaining files are
            // still deleted, as rm does without "-r". A missing file raises no error, so the
            // status stays 0 as "-f" demands.
            if (std::filesystem::is_directory(words[i], ec))
                *status = 1;
            else
                std::filesystem::remove(words[i], ec);
        }
        return true;
    }
    if (words.size() == 3 && words[0] == "mv") {
        // Both ends are checked, because a move changes the source directory as well as the
        // target.
        if (!isUnderDir(words[1]) || !isUnderDir(words[2])) return refuse();
        std::error_code ec;
        // Like mv itself, a directory at the target takes the file inside.
        std::filesystem::path target = words[2];
        if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
            target /= std::filesystem::path(words[1]).filename();
        // Replaces an existing file at the target. Failures, such as a missing source, arrive in
        // ec and become status 1, where the overload without it would throw.
        std::filesystem::rename(words[1], target, ec);
        *status = ec ? 1 : 0;
        return true;
    }
    if (!words.empty() && words[0] == "test") {
        bool truth = false;
        // An expression outside the supported subset is refused with status 2, which differs from
        // 1 for an expression that is valid but false.
        if (!evaluateTest(words, &truth)) return refuse();
        *status = truth ? 0 : 1;
        return true;
    }
    // There is nothing to do for the emulated files, so the plug-in is told that it succeeded.
    // Just the bare word counts; with arguments the line is left to the general answer.
    if (words.size() == 1 && words[0] == "sync") {
        *status = 0;
        return true;
    }
    return false;
}

// --- Log stores --------------------------------------------------------------

void FakeHost::scriptDoorLogs(std::vector<ScriptedDoorLog> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag of its own beside the list, since an empty list is a valid script and must be told
    // apart from no script. Calls, events and schedules are handled in the same way.
    doorLogsScripted_ = true;
    doorLogs_ = std::move(records);
}

void FakeHost::scriptCalls(std::vector<ScriptedCall> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    callsScripted_ = true;
    calls_ = std::move(records);
}

void FakeHost::scriptEvents(std::vector<ScriptedEvent> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    eventsScripted_ = true;
    events_ = std::move(records);
}

// Hands out a copy, so the callbacks that follow run without the lock and may call back into the
// host. Without a script the copy is empty and the result is false.
bool FakeHost::scriptedDoorLogs(std::vector<ScriptedDoorLog>* records) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *records = doorLogs_;
    return doorLogsScripted_;
}

bool FakeHost::scriptedCalls(std::vector<ScriptedCall>* records) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *records = calls_;
    return callsScripted_;
}

bool FakeHost::scriptedEvents(std::vector<ScriptedEvent>* records) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *records = events_;
    return eventsScripted_;
}

// Closes or opens the gate that an export passes. Opening wakes the exports that are waiting; a
// test that closes it has to open it again, or the exporting thread never returns.
void FakeHost::holdDoorLogExport(bool hold) {
    std::lock_guard<std::mutex> lock(exportGateMutex_);
    exportHeld_ = hold;
    exportGate_.notify_all();
}

// Waits until an export stands at the gate and gives false if none arrives in time. An export that
// is already there is noticed at once, because the condition is tested before sleeping. Call it
// with the gate closed, so that the export is still there to be seen.
bool FakeHost::waitForDoorLogExport(int32_t deadlineSeconds) {
    std::unique_lock<std::mutex> lock(exportGateMutex_);
    return exportGate_.wait_for(lock, std::chrono::seconds(deadlineSeconds), [this] { return exportsWaiting_ > 0; });
}

// Blocks the exporting thread while the gate is closed. The gate has a mutex of its own, so other
// host calls go on working during the wait and a test can examine them.
void FakeHost::doorLogExportGate() {
    std::unique_lock<std::mutex> lock(exportGateMutex_);
    // With the gate open, the counter goes up and down within one hold of the mutex, because a
    // wait whose condition is already true does not release it. Waiting tests therefore see just
    // exports that are really held.
    ++exportsWaiting_;
    // The gate and the waiting test share one condition variable, so waking a single thread could
    // pick another export and leave the test asleep. Each woken thread checks its own condition
    // again.
    exportGate_.notify_all();
    exportGate_.wait(lock, [this] { return !exportHeld_; });
    --exportsWaiting_;
}

// --- Schedule store ----------------------------------------------------------

void FakeHost::scriptSchedules(std::vector<ScriptedSchedule> schedules) {
    std::lock_guard<std::mutex> lock(mutex_);
    schedulesScripted_ = true;
    schedules_ = std::move(schedules);
}

// Makes the listing go on after the callback answered 0, so that a test can check how the plug-in
// treats records it no longer wants.
void FakeHost::setScheduleStoreIgnoresStop(bool ignore) {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduleIgnoresStop_ = ignore;
}

bool FakeHost::scriptedSchedules(std::vector<ScriptedSchedule>* schedules, bool* ignoresStop) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *schedules = schedules_;
    *ignoresStop = scheduleIgnoresStop_;
    return schedulesScripted_;
}

// Removes every schedule with this id, though deleteSchedule delivers just the first one to the
// callback. An unknown id changes nothing, and the list still counts as scripted when it becomes
// empty.
void FakeHost::dropSchedule(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    schedules_.erase(std::remove_if(schedules_.begin(), schedules_.end(),
                                    [id](const ScriptedSchedule& s) { return s.id == id; }),
                     schedules_.end());
}

// --- Lent texts --------------------------------------------------------------

bool FakeHost::hasScriptedInt(const std::string& operation) const {
    int64_t value = 0;
    // Passes false for consume, so looking does not advance a sequence and the answerInt that
    // follows gets the value seen here.
    return scriptedInt(operation, &value, false);
}

// For results that are plain pointers without a buffer from the caller. An operation without a
// script gives null, unlike answerText and answerString, which give an empty text.
const char* FakeHost::lendText(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(operation);
    if (it == texts_.end()) return nullptr;
    // A fresh copy per call, so replacing the script does not disturb a text already lent. Several
    // texts may be out at once; they are freed together by the next record().
    lentTexts_.emplace_back(heapText(it->second));
    return lentTexts_.back().get();
}

// ---- Per-call answers and the stateful user store ----

void FakeHost::scriptSequence(const std::string& operation, std::vector<int64_t> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequences_[operation] = std::move(values);
    // Starts from the first value again, also when the operation already had a sequence that was
    // partly used.
    sequenceCalls_[operation] = 0;
}

void FakeHost::setJournalEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Switching the journal off keeps the lines collected so far and just stops new ones. calls()
    // then finds nothing for later calls, though their answers are the same.
    journalEnabled_ = enabled;
}

bool FakeHost::journalEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journalEnabled_;
}

// Stores a user and returns its index, both for tests that prepare users and for the plug-in's own
// additions. A negative id asks for a new index, while an id of 0 or more is used as given and
// replaces a user already stored there.
int32_t FakeHost::addUser(FakeUser user) {
    return withUsers([&](UserState& s) {
        ++s.added;
        // While users are not kept, the running total serves as the index, so additions still get
        // distinct positive numbers although nothing is stored.
        if (!s.kept) return s.added;
        int32_t index = user.record.id;
        // One above the highest index in use, or 1 for an empty store. Gaps are not filled: with
        // users 1 and 5 the next one gets 6.
        if (index < 0) index = s.users.empty() ? 1 : s.users.rbegin()->first + 1;
        // Writes the index back into the record, so the id delivered later agrees with the key in
        // the map.
        user.record.id = index;
        s.users[index] = std::move(user);
        return index;
    });
}

// A copy of the stored users under their own mutex. It is a snapshot, so a test has to fetch it
// again after further calls of the plug-in.
std::map<int32_t, FakeHost::FakeUser> FakeHost::users() const {
    std::lock_guard<std::mutex> lock(userMutex_);
    return userState_.users;
}

bool FakeHost::hasUser(int32_t index) const {
    std::lock_guard<std::mutex> lock(userMutex_);
    return userState_.users.count(index) != 0;
}

// The code is what the lookup returns for this text, whichever of the four lookups asks. It does
// not depend on the stored users, and a code of 0 is the same as no conflict.
void FakeHost::scriptUserConflict(const std::string& text, int32_t code) {
    withUsers([&](UserState& s) { return s.conflicts[text] = code; });
}

// Lets the entry at this position of a batch fail with a negative index. Positions count from 0 in
// every call of addUsers, and the setting stays for later batches too.
void FakeHost::forceBatchIndex(int32_t position, int32_t index) {
    withUsers([&](UserState& s) { return s.batchIndexes[position] = index; });
}

// Affects additions from now on; users stored before remain and can still be listed, changed and
// deleted.
void FakeHost::setUsersKept(bool kept) {
    withUsers([&](UserState& s) { return s.kept = kept; });
}

// Counts the users passed to addUser since the host was created, including those not kept, those
// deleted since and those a test put in itself.
int32_t FakeHost::usersAdded() const {
    std::lock_guard<std::mutex> lock(userMutex_);
    return userState_.added;
}

void FakeHost::setEnumerationIgnoresStop(bool ignore) {
    withUsers([&](UserState& s) { return s.ignoreStop = ignore; });
}

void FakeHost::setUserNullTexts(bool nullTexts) {
    withUsers([&](UserState& s) { return s.nullTexts = nullTexts; });
}

// ---- Command statuses and present paths ----

void FakeHost::scriptCommandStatus(const std::string& line, int32_t status, bool prefix) {
    // Exact lines and prefixes have separate tables, so the same text can be scripted in both ways
    // with different statuses.
    std::lock_guard<std::mutex> lock(mutex_);
    (prefix ? commandPrefixStatuses_ : commandStatuses_)[line] = status;
}

bool FakeHost::scriptedCommandStatus(const std::string& line, int32_t* status) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A script for the exact line wins over any prefix, however long the prefix is.
    auto exact = commandStatuses_.find(line);
    if (exact != commandStatuses_.end()) {
        *status = exact->second;
        return true;
    }
    std::size_t longest = 0;
    bool found = false;
    for (const auto& prefix : commandPrefixStatuses_) {
        // The longest matching prefix decides. With "tar" scripted as 1 and "tar -x" as 2, the
        // line "tar -xf a" gives 2 and "tar -c a" gives 1. Equal lengths are allowed so that an
        // empty prefix, which matches any line, can be found while longest is still 0.
        if (line.compare(0, prefix.first.size(), prefix.first) == 0 && prefix.first.size() >= longest) {
            longest = prefix.first.size();
            *status = prefix.second;
            found = true;
        }
    }
    return found;
}

// Declares a path with a size without creating a file. The text is compared as it stands, so the
// plug-in has to ask for exactly this spelling; /a/b and /a//b are different entries.
void FakeHost::setPathPresent(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    presentPaths_[path] = size;
}

void FakeHost::setPathAbsent(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    presentPaths_.erase(path);
}

// size is written just when the path is found, so the caller's value survives a miss.
bool FakeHost::presentPath(const std::string& path, int64_t* size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = presentPaths_.find(path);
    if (it == presentPaths_.end()) return false;
    *size = it->second;
    return true;
}

// ---- Phone-book stores ----

void FakeHost::scriptRows(const std::string& operation, std::vector<std::vector<std::string>> rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rows replace those set before for the operation. Columns are texts, even for numbers, and
    // "<null>" stands for a null pointer in a text column.
    rows_[operation] = std::move(rows);
}

// Returns a copy, so deliverRows can run its callbacks without the lock. An operation without rows
// gives an empty list, which looks the same as one scripted with no rows.
std::vector<std::vector<std::string>> FakeHost::scriptedRows(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rows_.find(operation);
    return it == rows_.end() ? std::vector<std::vector<std::string>>() : it->second;
}

}  // namespace testsupport
