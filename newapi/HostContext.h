#pragma once
// What the plug-in needs of its host. With every request the host passes a
// HostContext whose getters return its services; the plug-in asks the getter
// afresh for every call and never keeps a service or deletes one.
//
// Each interface's virtual table is laid out as the device's hosts expect:
// slots 0 and 1 are the destructor pair, then every operation sits at a fixed
// slot. Slots the plug-in never calls hold reservedSlotN placeholders that do
// nothing, so a host implements only the pure operations. Declare in slot
// order, never overload a virtual name, and add no other virtuals.
//
// Texts cross as NUL-terminated char pointers, as std::string references, or
// as std::string returned by value; host and plug-in must therefore be built
// against the same libstdc++ ABI. Text answers go into a buffer of the
// plug-in with its size; the plug-in zero-fills it first.

#include <cstdint>
#include <string>

// Records that the handlers define; here they only pass through pointers.
struct UserEntry;
struct LicensePlateEntry;
struct UserBatchEntry;
struct ScheduleEntry;
struct GroupEntry;
struct ContactEntry;
struct CloudContactEntry;
struct DialReplaceEntry;
struct DoorLogFilter;
struct DoorLogExportRequest;
struct DoorLogEntry;
struct CallLogEntry;
struct EventLogEntry;

// Enumerations call back once per record, valid only during the call; the
// callback returns non-zero to go on and 0 to stop.
template <typename Record>
using HostRecordCallback = int (*)(const Record* record, void* userData);

// A settings item (settings lists, configuration items, time zones).
struct ConfigItem {
    const char* key;
    const char* value;
};

// One line of the relay and input status collections.
struct StatusItem {
    const char* key;
    int32_t value;
};

// The options of a packet capture, valid during ICaptureService::startCapture.
// interface and filter arrive from web clients unchecked: a host that puts
// them into a command line must quote them.
struct CaptureOptions {
    const char* interface;
    const char* filter;
    int32_t manual;  // 1 manual, 0 automatic
    int32_t time;    // seconds
    int32_t size;    // bytes
};

// An uploaded device file to install, or (destFile and index only, the other
// texts empty) one to delete; valid during the call. uploadPath is absolute
// without "." or ".." segments and passed isValidUpload, but the host must
// still confine it to its upload area. destFile, index and fileName arrive
// from web clients unchecked, and fileName may hold "/" or "..": the host
// must confine what it installs to the destination.
struct FileToolRequest {
    const char* destFile;
    int32_t index;
    const char* uploadPath;
    const char* fileName;
};

// What ILogService::exportLog reports. filePath must be a file the host made
// for this export: the plug-in moves it away into the download directory. The
// plug-in copies both texts as soon as exportLog returns; null reads as "".
struct LogExportResult {
    bool ok;
    const char* filePath;
    const char* fileName;
};

// States of the first, second and third input.
struct InputStates {
    int32_t first;
    int32_t second;
    int32_t third;
};

// Device settings and facts. Configuration keys and values, export filters
// and settings groups arrive from web clients as they came: the host must
// whitelist the keys it reads or writes.
class ISettingsService {
public:
    virtual ~ISettingsService() = default;
    virtual void reservedSlot2() {}
    virtual void getConfigValue(const char* key, const char* def, char* buffer, int32_t size) = 0;
    virtual void reservedSlot4() {}
    virtual bool setConfigItems(const ConfigItem* items, int32_t count) = 0;
    virtual int32_t getEventLogExportOption() = 0;
    virtual void reservedSlot7() {}
    virtual void getDeviceAddress(const char* def, char* buffer, int32_t size) = 0;
    virtual int32_t getCallLogQueryOption() = 0;
    virtual void reservedSlot10() {}
    virtual void reservedSlot11() {}
    virtual void reservedSlot12() {}
    virtual void reservedSlot13() {}
    virtual void getCaptureExtraPort(char* buffer, int32_t size) = 0;
    virtual void getTimeZone(char* buffer, int32_t size) = 0;
    virtual void getNtpServer(char* buffer, int32_t size) = 0;
    virtual void saveNtpServer(const std::string& server) = 0;
    virtual void reservedSlot18() {}
    virtual void reservedSlot19() {}
    virtual int32_t getCardCapacityMode() = 0;
    virtual void reservedSlot21() {}
    virtual void getPublicPin(char* buffer, int32_t size) = 0;
    virtual int32_t getContactSourceOption() = 0;
    virtual void reservedSlot24() {}
    virtual void reservedSlot25() {}
    virtual void reservedSlot26() {}
    virtual void reservedSlot27() {}
    virtual void reservedSlot28() {}
    virtual void reservedSlot29() {}
    virtual void reservedSlot30() {}
    virtual void getMacAddress(char* buffer, int32_t size) = 0;
    virtual void getFirmwareVersion(char* buffer, int32_t size) = 0;
    virtual void getHardwareVersion(char* buffer, int32_t size) = 0;
    virtual void getSystemVersion(char* buffer, int32_t size) = 0;
    virtual int32_t getRemoteDebugStatus() = 0;
    virtual void reservedSlot36() {}
    virtual void reservedSlot37() {}
    virtual void getLocation(char* buffer, int32_t size) = 0;
    virtual void getPortType(char* buffer, int32_t size) = 0;
    virtual void reservedSlot40() {}
    virtual void reservedSlot41() {}
    virtual void reservedSlot42() {}
    virtual void reservedSlot43() {}
    virtual void reservedSlot44() {}
    virtual void reservedSlot45() {}
    virtual void reservedSlot46() {}
    virtual void reservedSlot47() {}
    virtual void reservedSlot48() {}
    virtual bool getSipSettings(HostRecordCallback<ConfigItem> callback, void* userData) = 0;
    virtual bool getInputSettings(HostRecordCallback<ConfigItem> callback, void* userData) = 0;
    virtual bool getRelaySettings(HostRecordCallback<ConfigItem> callback, void* userData) = 0;
    virtual bool getLogSettings(HostRecordCallback<ConfigItem> callback, void* userData) = 0;
    virtual void reservedSlot53() {}
    virtual bool setSipSettings(const ConfigItem* items, int32_t count) = 0;
    virtual void getLinkStatus(char* buffer, int32_t size) = 0;
    virtual void getSubnetMask(char* buffer, int32_t size) = 0;
    virtual void getGateway(char* buffer, int32_t size) = 0;
    virtual void getDns1(char* buffer, int32_t size) = 0;
    virtual void getDns2(char* buffer, int32_t size) = 0;
    virtual void getDhcpState(char* buffer, int32_t size) = 0;
    virtual void getSipUserName(int32_t account, char* buffer, int32_t size) = 0;
    virtual void reservedSlot62() {}
    virtual int32_t getSipServerIndex(int32_t account) = 0;
    virtual void reservedSlot64() {}
    virtual void reservedSlot65() {}
    virtual void reservedSlot66() {}
    virtual void reservedSlot67() {}
    virtual void getSipServer(int32_t account, int32_t serverIndex, char* buffer, int32_t size) = 0;
    virtual void getSipStatus(int32_t account, char* buffer, int32_t size) = 0;
    virtual void getLocationCommunity(char* buffer, int32_t size) = 0;
    virtual void getLocationStreet(char* buffer, int32_t size) = 0;
    virtual void reservedSlot72() {}
    virtual void reservedSlot73() {}
    virtual void reservedSlot74() {}
    virtual void reservedSlot75() {}
    virtual void applyTimeSettings() = 0;
    virtual void reservedSlot77() {}
    virtual int32_t compressDirectory(const std::string& sourcePath, const std::string& archivePath) = 0;
    virtual std::string defaultDownloadDir() = 0;
    virtual void reservedSlot80() {}
    virtual void reservedSlot81() {}
    virtual void reservedSlot82() {}
    virtual void reservedSlot83() {}
    virtual void reservedSlot84() {}
    virtual void getDownloadDir(char* buffer, int32_t size) = 0;
    virtual void getCallPictureDir(char* buffer, int32_t size) = 0;
    virtual void getCallLogExportDir(char* buffer, int32_t size) = 0;
    virtual void getCallLogWorkDir(char* buffer, int32_t size) = 0;
    virtual void reservedSlot89() {}
    virtual void reservedSlot90() {}
    virtual void reservedSlot91() {}
    virtual bool exportConfigItems(const char* const* filters, int32_t count,
                                   HostRecordCallback<ConfigItem> callback, void* userData) = 0;
    virtual void reservedSlot93() {}
    virtual void reservedSlot94() {}
    virtual void reservedSlot95() {}
    virtual bool enumerateTimeZones(const char* currentZone, HostRecordCallback<ConfigItem> callback,
                                    void* userData, int32_t* outA, int32_t* outB) = 0;
    virtual void reservedSlot97() {}
    virtual int32_t setTimeZone(const char* zone) = 0;
    virtual void reservedSlot99() {}
    virtual void reservedSlot100() {}
    virtual bool isSupported() = 0;
    virtual bool isResetExceptDataSupported() = 0;
};

// Users and their credentials.
class IUserStore {
public:
    virtual ~IUserStore() = default;
    virtual void reservedSlot2() {}
    virtual void reservedSlot3() {}
    virtual int32_t countUsers(const std::string& query, int32_t sourceType) = 0;
    virtual void reservedSlot5() {}
    virtual void listUsers(const std::string& query, int32_t sourceType, int32_t offset, int32_t count,
                           HostRecordCallback<UserEntry> callback, void* userData) = 0;
    virtual void reservedSlot7() {}
    virtual void enumerateUsers(int32_t userId, HostRecordCallback<UserEntry> callback, void* userData) = 0;
    virtual void reservedSlot9() {}
    virtual void reservedSlot10() {}
    virtual void reservedSlot11() {}
    virtual int32_t isUserIdUsed(const char* userId, int32_t exceptIndex) = 0;
    virtual void reservedSlot13() {}
    virtual int32_t addUser(const UserEntry* entry) = 0;
    virtual void reservedSlot15() {}
    virtual int32_t updateUser(const UserEntry* entry) = 0;
    virtual int32_t deleteUser(int32_t id) = 0;
    virtual int32_t getLastUserIndex() = 0;
    virtual void reservedSlot19() {}
    virtual int32_t updateUserFields(const UserEntry* entry, const char* const* fields, int32_t count) = 0;
    virtual void reservedSlot21() {}
    virtual int32_t findUserByPin(const char* pin, int32_t exceptIndex) = 0;
    virtual void reservedSlot23() {}
    virtual void reservedSlot24() {}
    virtual void reservedSlot25() {}
    virtual void reservedSlot26() {}
    virtual void reservedSlot27() {}
    virtual int32_t findUserByCard(const char* card, int32_t exceptIndex) = 0;
    virtual void reservedSlot29() {}
    virtual int32_t findUserByLicensePlate(const char* plate, int32_t exceptIndex) = 0;
    virtual void reservedSlot31() {}
    virtual int32_t addUserPin(int32_t userIndex, const char* pin) = 0;
    virtual void reservedSlot33() {}
    virtual int32_t addUserCard(int32_t userIndex, const char* card) = 0;
    virtual void reservedSlot35() {}
    virtual int32_t addUserLicensePlate(int32_t userIndex, const LicensePlateEntry* plate) = 0;
    virtual void listUserLicensePlates(int32_t userId, int32_t userType,
                                       HostRecordCallback<LicensePlateEntry> callback, void* userData) = 0;
    virtual int32_t deleteUserPins(int32_t id) = 0;
    virtual int32_t deleteUserCards(int32_t id) = 0;
    virtual int32_t deleteUserLicensePlates(int32_t id) = 0;
    virtual int32_t clearUsers() = 0;
    virtual int32_t clearPrivateKeys() = 0;
    virtual int32_t clearCards() = 0;
    virtual int32_t clearLicensePlates() = 0;
    virtual int32_t getFaceState(int32_t userId) = 0;
    virtual void reservedSlot46() {}
    virtual void updateUserFace(const UserEntry* entry) = 0;
    virtual void updateUserExtra(const UserEntry* entry, int32_t mode, int32_t flag) = 0;
    virtual bool supportsQrCode() = 0;
    virtual bool supportsFingerprint() = 0;
    virtual bool supportsUserRoles() = 0;
    virtual bool supportsContactDetails() = 0;
    virtual bool isBatchUserAdd() = 0;
    // The plug-in checks each user against the stored ones only: the store
    // must refuse a batch that repeats a PIN, card, plate or "UserID" within itself.
    virtual int32_t addUsers(const UserBatchEntry* entries, int32_t count, int32_t* indexes) = 0;
    virtual bool isSupported() = 0;
};

class IEventLogStore {
public:
    virtual ~IEventLogStore() = default;
    virtual int32_t countEvents(const std::string& type, const std::string& timeStart,
                                const std::string& timeEnd) = 0;
    virtual void reservedSlot3() {}
    virtual void listEvents(const std::string& type, const std::string& timeStart, const std::string& timeEnd,
                            int32_t offset, int32_t count, HostRecordCallback<EventLogEntry> callback,
                            void* userData) = 0;
    virtual int32_t exportEvents(const std::string& type, const std::string& timeStart,
                                 const std::string& timeEnd, int32_t exportOption) = 0;
    virtual bool isSupported() = 0;
};

class ICallLogStore {
public:
    virtual ~ICallLogStore() = default;
    virtual void reservedSlot2() {}
    virtual bool queryCalls(int32_t queryOption, HostRecordCallback<CallLogEntry> callback,
                            void* userData) = 0;
    virtual int32_t deleteCall(int32_t id) = 0;
    virtual int32_t clearCalls(int32_t typeIndex) = 0;
    virtual bool isSupported() = 0;
};

class IDialReplaceStore {
public:
    virtual ~IDialReplaceStore() = default;
    virtual void reservedSlot2() {}
    virtual bool listRules(HostRecordCallback<DialReplaceEntry> callback, void* userData) = 0;
    virtual void reservedSlot4() {}
    virtual int32_t addRule(const DialReplaceEntry* entry, int32_t* id) = 0;
    virtual void reservedSlot6() {}
    virtual int32_t updateRule(const DialReplaceEntry* entry) = 0;
    virtual int32_t deleteRule(int32_t id) = 0;
    virtual void reservedSlot9() {}
    virtual int32_t importRules(const char* path) = 0;
    virtual int32_t clearRules() = 0;
    virtual int32_t exportRules(char* pathBuffer, int32_t pathSize, char* messageBuffer,
                                int32_t messageSize) = 0;
    virtual int32_t commitRules() = 0;
    virtual bool isSupported() = 0;
};

class IScheduleStore {
public:
    virtual ~IScheduleStore() = default;
    virtual int32_t countSchedules(const char* filter, int32_t sourceType) = 0;
    virtual void reservedSlot3() {}
    virtual bool enumerateSchedules(const char* filter, int32_t sourceType, int32_t offset, int32_t count,
                                    HostRecordCallback<ScheduleEntry> callback, void* userData) = 0;
    virtual void reservedSlot5() {}
    virtual int32_t isScheduleNameUsed(const char* name, int32_t exceptIndex) = 0;
    virtual int32_t nextScheduleId() = 0;
    virtual void reservedSlot8() {}
    virtual int32_t addSchedule(const ScheduleEntry* entry, int32_t* id, int32_t* displayId) = 0;
    virtual void reservedSlot10() {}
    virtual int32_t updateSchedule(const ScheduleEntry* entry) = 0;
    virtual int32_t deleteSchedule(int32_t id, HostRecordCallback<ScheduleEntry> callback,
                                   void* userData) = 0;
    virtual int32_t clearSchedules(int32_t sourceType) = 0;
    virtual int32_t exportSchedules(const std::string& path) = 0;
    virtual int32_t detectImportFormat(const std::string& path) = 0;
    virtual int32_t importScheduleArchive(const std::string& path) = 0;
    virtual int32_t importScheduleFile(const std::string& path) = 0;
    virtual bool isSupported() = 0;
};

class IGroupStore {
public:
    virtual ~IGroupStore() = default;
    virtual int32_t countGroups() = 0;
    virtual void listGroups(int32_t offset, int32_t count, HostRecordCallback<GroupEntry> callback,
                            void* userData) = 0;
    virtual void reservedSlot4() {}
    virtual int32_t addGroup(const GroupEntry* entry, int32_t* id) = 0;
    virtual void reservedSlot6() {}
    virtual int32_t updateGroup(const GroupEntry* entry) = 0;
    virtual int32_t deleteGroup(int32_t id) = 0;
    virtual int32_t clearGroups() = 0;
    virtual bool isSupported() = 0;
};

class IContactStore {
public:
    virtual ~IContactStore() = default;
    virtual bool isCloudMode() = 0;
    virtual void reservedSlot3() {}
    virtual void reservedSlot4() {}
    virtual bool queryCloudContacts(const char* keyword, int32_t page, int32_t sourceOption,
                                    HostRecordCallback<CloudContactEntry> callback, void* userData,
                                    int32_t* total) = 0;
    virtual bool queryLocalContacts(const char* keyword, int32_t page,
                                    HostRecordCallback<ContactEntry> callback, void* userData,
                                    int32_t* total) = 0;
    virtual int32_t addContact(const ContactEntry* entry, int32_t* id) = 0;
    virtual int32_t updateContact(const ContactEntry* entry) = 0;
    virtual int32_t deleteContact(int32_t id) = 0;
    virtual int32_t clearContacts() = 0;
    virtual void reservedSlot11() {}
    virtual bool isSupported() = 0;
    virtual bool isGroupEnabled() = 0;
};

// Export and import of user data.
class IUserTransferService {
public:
    virtual ~IUserTransferService() = default;
    virtual int32_t exportUserDataXml(const std::string& userFile, const std::string& scheduleFile) = 0;
    virtual int32_t exportUserDataCsv(const std::string& userFile, const std::string& scheduleFile) = 0;
    virtual std::string getUserDataDir() = 0;
    virtual std::string getImportDir() = 0;
    virtual std::string getFaceDir() = 0;
    virtual std::string getFaceImportDir() = 0;
    virtual std::string getExportMarkerName() = 0;
    virtual void reservedSlot9() {}
    virtual int32_t importUserData(const std::string& uploadFileName) = 0;
    virtual int32_t importPrivateKeys(const std::string& uploadPath) = 0;
    virtual int32_t importCards(const std::string& uploadPath) = 0;
    virtual int32_t exportCards(const std::string& path) = 0;
    virtual int32_t exportPrivateKeys(const std::string& path) = 0;
    virtual int32_t exportFaces(const std::string& path) = 0;
    virtual int32_t exportUserQrCode(const char* userId, const char* imageDir, char* imagePath,
                                     int32_t imagePathSize, char* downloadName, int32_t downloadNameSize) = 0;
    virtual void reservedSlot17() {}
    virtual bool useShellTar() = 0;
    virtual int32_t compressUserData(const std::string& directory, const std::string& archive) = 0;
};

// The plug-in calls no operation of it.
class IEnrollmentService {
public:
    virtual ~IEnrollmentService() = default;
};

class IDoorLogStore {
public:
    virtual ~IDoorLogStore() = default;
    virtual int32_t countDoorLogs(const DoorLogFilter* filter) = 0;
    virtual void reservedSlot3() {}
    virtual int32_t listDoorLogs(const DoorLogFilter* filter, HostRecordCallback<DoorLogEntry> callback,
                                 void* userData) = 0;
    virtual int32_t exportDoorLogs(const DoorLogExportRequest* request, const std::string& downloadDir) = 0;
    virtual int32_t deleteDoorLog(int32_t id) = 0;
    virtual int32_t clearDoorLogs() = 0;
    virtual int32_t clearDoorLogPictures() = 0;
    virtual bool isSupported() = 0;
};

// Installing uploaded device files.
class IFileToolService {
public:
    virtual ~IFileToolService() = default;
    virtual int32_t importFile(const FileToolRequest* request, char* urlBuffer, int32_t urlSize) = 0;
    virtual int32_t deleteDestFile(const FileToolRequest* request) = 0;
    virtual void reservedSlot4() {}
    virtual void reservedSlot5() {}
    virtual void reservedSlot6() {}
    virtual void setFaceSyncFlag(int32_t flag) = 0;
    virtual void reservedSlot8() {}
    virtual void reservedSlot9() {}
    virtual bool isSupported() = 0;
};

// Firmware upgrade. The upload path and the session id arrive from web
// clients as they came: the host must confine upload paths to its own upload
// area before it checks, accepts or starts anything.
class IFirmwareService {
public:
    virtual ~IFirmwareService() = default;
    virtual void reservedSlot2() {}
    virtual void getVersionInfo(char* model, int32_t modelSize, char* mac, int32_t macSize,
                                char* firmwareVersion, int32_t firmwareVersionSize, char* hardwareVersion,
                                int32_t hardwareVersionSize) = 0;
    virtual void setPrepareOption(int32_t option) = 0;
    virtual void reservedSlot5() {}
    virtual bool markUpgradeSession(const char* sessionId) = 0;
    virtual bool isInPrepareMode() = 0;
    virtual void enterPrepareMode(int32_t mode) = 0;
    virtual int32_t beforeStartUpgrade() = 0;
    virtual void setUpgradeType(bool fullUpgrade) = 0;
    virtual void reservedSlot11() {}
    virtual void setUpgradeVisible(bool visible) = 0;
    virtual bool isResetFactoryRequested() = 0;
    virtual void setResetFactoryRequested(bool requested) = 0;
    virtual void reservedSlot15() {}
    virtual void getUploadedFilePath(char* buffer, int32_t size) = 0;
    virtual void reservedSlot17() {}
    virtual int32_t acceptUploadedFile(const char* path) = 0;
    virtual bool resetFactory() = 0;
    virtual void reservedSlot20() {}
    virtual void reservedSlot21() {}
    virtual void computeMd5(const char* path, char* buffer, int32_t size) = 0;
    virtual void reservedSlot23() {}
    virtual bool startUpgrade(const char* path) = 0;
    virtual void reservedSlot25() {}
    virtual void reservedSlot26() {}
    virtual void reservedSlot27() {}
    virtual void reservedSlot28() {}
    virtual void reservedSlot29() {}
    virtual void reservedSlot30() {}
    virtual bool isUploadedFilePresent(const char* path) = 0;
    virtual bool isSupported() = 0;
    virtual bool discardFirmwareSnapshot() = 0;
};

// Configuration archives. The export and import types and the upload path
// arrive from web clients unchecked: the host must whitelist the types and
// confine the upload path to its own upload area.
class IConfigTransferService {
public:
    virtual ~IConfigTransferService() = default;
    virtual void reservedSlot2() {}
    virtual void reservedSlot3() {}
    virtual void reservedSlot4() {}
    virtual void reservedSlot5() {}
    virtual void reservedSlot6() {}
    virtual void reservedSlot7() {}
    virtual int32_t exportArchive(const char* exportType, char* pathBuffer, int32_t pathSize,
                                  char* messageBuffer, int32_t messageSize) = 0;
    virtual int32_t importArchive(const char* uploadPath, const char* importType, char* messageBuffer,
                                  int32_t messageSize, uint8_t* flag) = 0;
    virtual bool isSupported() = 0;
};

class IPhoneService {
public:
    virtual ~IPhoneService() = default;
    virtual void getPhoneStatusText(char* buffer, int32_t size) = 0;
    virtual int32_t getPhoneState() = 0;
    virtual int32_t getDefaultAccountId() = 0;
    virtual bool isSupported() = 0;
    virtual bool isStatusAllowed() = 0;
    virtual bool isDialAllowed() = 0;
    virtual bool isHangupAllowed() = 0;
};

class IInputService {
public:
    virtual ~IInputService() = default;
    virtual InputStates getInputStates() = 0;
    virtual bool isSupported() = 0;
    virtual bool collectInputStatus(HostRecordCallback<StatusItem> callback, void* userData) = 0;
};

class IRelayService {
public:
    virtual ~IRelayService() = default;
    virtual bool getRelayStates(int32_t* states) = 0;
    virtual bool isSupported() = 0;
    virtual bool collectRelayStatus(HostRecordCallback<StatusItem> callback, void* userData) = 0;
    virtual bool isValidRelay(int32_t relay) = 0;
};

// Commands and change notices to the rest of the device. Clock texts (local
// time, time zone, NTP server) arrive from web clients as they came: the host
// must validate them before it applies them.
class ICommandService {
public:
    virtual ~ICommandService() = default;
    virtual void reservedSlot2() {}
    virtual int32_t dial(const char* number, const char* displayName, int32_t accountId, int32_t flag) = 0;
    virtual int32_t hangup() = 0;
    virtual int32_t triggerRelay(int32_t mode, int32_t relay, int32_t level, int32_t delay) = 0;
    virtual void reservedSlot6() {}
    virtual bool prepareResetExceptData() = 0;
    virtual void reservedSlot8() {}
    virtual void notifyGroupsChanged() = 0;
    virtual void notifyUsersChanged() = 0;
    virtual void notifySchedulesChanged() = 0;
    virtual void reservedSlot12() {}
    virtual void reservedSlot13() {}
    virtual void importUserFace(int32_t userIndex, const char* picturePath) = 0;
    virtual void reservedSlot15() {}
    virtual void deleteFaces(int32_t all, const char* ids) = 0;
    virtual void reservedSlot17() {}
    virtual void reservedSlot18() {}
    virtual void notifyFacesImported() = 0;
    virtual void reservedSlot20() {}
    virtual void reservedSlot21() {}
    virtual void setTimeFormat(int32_t format) = 0;
    virtual void reservedSlot23() {}
    virtual void setDateFormat(const char* format) = 0;
    virtual void reservedSlot25() {}
    virtual void applyTimeZone(const char* zone) = 0;
    virtual void reservedSlot27() {}
    virtual void notifyTimeChanged(int32_t kind, const char* source) = 0;
    virtual void setAutoTime(int32_t enabled) = 0;
    virtual void reservedSlot30() {}
    virtual void setLocalTime(const char* localTime) = 0;
    virtual void reservedSlot32() {}
    virtual int32_t setNtpServer(const char* server) = 0;
};

class IFileService {
public:
    virtual ~IFileService() = default;
    virtual bool exists(const std::string& path) = 0;
    virtual int32_t pathExists(const char* path) = 0;
    virtual int64_t getFileSize(const std::string& path) = 0;
    virtual void reservedSlot5() {}
    virtual void deleteFile(const std::string& path) = 0;
    virtual void deleteUploadedFile(const char* path) = 0;
    virtual bool isValidUpload(const std::string& path) = 0;
};

class ISystemService {
public:
    virtual ~ISystemService() = default;
    virtual int32_t runCommand(const std::string& command) = 0;
    virtual void reservedSlot3() {}
    virtual void reservedSlot4() {}
    virtual void reservedSlot5() {}
    virtual int32_t getSystemTime() = 0;
    virtual void getLocalTime(char* buffer, int32_t size) = 0;
    virtual int32_t getUptimeSeconds() = 0;
    virtual int32_t isTelnetActive() = 0;
    virtual void reservedSlot10() {}
    virtual void getUptimeText(char* buffer, int32_t size) = 0;
    virtual int32_t isAutoTimeEnabled() = 0;
    virtual void reboot(int32_t reason) = 0;
    virtual bool isSupported() = 0;
    virtual std::string getResetExceptDataPath() = 0;
    virtual bool resetFactory() = 0;
};

// Log types, paths and names arrive from web clients unchecked: the host must
// whitelist the log types it exports or clears.
class ILogService {
public:
    virtual ~ILogService() = default;
    virtual bool clearLog(const std::string& type, ISystemService* system) = 0;
    virtual void reservedSlot3() {}
    virtual int32_t exportLog(const char* type, const char* path, const char* name, const char* downloadDir,
                              IFileService* files, ISystemService* system, LogExportResult* result) = 0;
    virtual bool isSupported() = 0;
    virtual bool isLogTypeSupported(const std::string& type) = 0;
};

// Packet capture.
class ICaptureService {
public:
    virtual ~ICaptureService() = default;
    virtual void reservedSlot2() {}
    virtual void reservedSlot3() {}
    virtual void reservedSlot4() {}
    virtual void reservedSlot5() {}
    virtual bool startCapture(const CaptureOptions* options) = 0;
    virtual bool isCapturing() = 0;
    virtual int32_t getFileSize() = 0;
    virtual int32_t getElapsedTime(ISystemService* system) = 0;
    virtual void reservedSlot10() {}
    virtual int32_t stopCapture() = 0;
    virtual void reservedSlot12() {}
    virtual void reservedSlot13() {}
    virtual void reservedSlot14() {}
    virtual void reservedSlot15() {}
    virtual void reservedSlot16() {}
    virtual void reservedSlot17() {}
    virtual bool getCaptureFile(char* buffer, int32_t size) = 0;
    virtual void getLastError(char* buffer, int32_t size) = 0;
    virtual void reservedSlot20() {}
    virtual void reservedSlot21() {}
    virtual bool isSupported() = 0;
    virtual int32_t getDefaultSize() = 0;
};

class INetworkService {
public:
    virtual ~INetworkService() = default;
    virtual void reservedSlot2() {}
    virtual void reservedSlot3() {}
    virtual void getHostAddress(char* buffer, int32_t size) = 0;
    virtual void getModelName(char* buffer, int32_t size) = 0;
    virtual void reservedSlot6() {}
    virtual int32_t getSipAccountCount() = 0;
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void info(const std::string& line) = 0;
    virtual void error(const std::string& line) = 0;
};

class HostContext {
public:
    virtual ~HostContext() = default;
    virtual ISettingsService* settings() = 0;
    virtual IUserStore* userStore() = 0;
    virtual IEventLogStore* eventLogStore() = 0;
    virtual ICallLogStore* callLogStore() = 0;
    virtual IDialReplaceStore* dialReplaceStore() = 0;
    virtual IScheduleStore* scheduleStore() = 0;
    virtual IGroupStore* groupStore() = 0;
    virtual IContactStore* contactStore() = 0;
    virtual IUserTransferService* userTransfer() = 0;
    virtual IEnrollmentService* enrollment() = 0;
    virtual IDoorLogStore* doorLogStore() = 0;
    virtual IFileToolService* fileTool() = 0;
    virtual IFirmwareService* firmware() = 0;
    virtual IConfigTransferService* configTransfer() = 0;
    virtual IPhoneService* phone() = 0;
    virtual IInputService* inputs() = 0;
    virtual IRelayService* relays() = 0;
    virtual ICommandService* commands() = 0;
    virtual IFileService* files() = 0;
    virtual ISystemService* system() = 0;
    virtual ILogService* logs() = 0;
    virtual ICaptureService* capture() = 0;
    virtual INetworkService* network() = 0;
    virtual ILogger* logger() = 0;
};
