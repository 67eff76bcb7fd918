/*
 * Holds the data that travels between the host and the engine. A host fills an AuthRequest, an
 * AuthContext takes it through the steps of the chain together with the response and the working
 * state of checks that answer later, and an AuthResponse goes back by return value or through an
 * AuthCallback. AuthConfig keeps the switches and time limits. None of the records has a lock, so
 * code that shares one between threads must guard it. Users and payload records hang on shared
 * pointers, so copying a request or context does not duplicate them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth_engine/AuthEngineExport.h"

namespace auth_engine {

// Every enumeration is int-sized: the values are a binary contract with the host,
// and values without a name must survive a round trip unchanged.
enum AuthResult : int {
    // Zero means success here, so a zero-filled AuthResult reads as granted. That is why the
    // records below give their result members an explicit start value, CONTINUE or FAILED.
    SUCCESS = 0,
    FAILED = 1,
    ASYNC_PENDING = 2,
    CONTINUE = 3,
    // authResultToString has no case for 4, 5 or 6, so text made with it shows these three as
    // "UNKNOWN".
    NO_DECISION = 4,
    DOUBLE_AUTH_PENDING = 5,
    UNLOCK_OPTIONS_PENDING = 6,
    IGNORED = 7,
};

// The numbers have gaps, for example from 7 to 17, so a table indexed by code must cope with the
// holes. UNSPECIFIED is also what failedResponse() sets, leaving the message to carry the reason.
enum AuthFailCode : int {
    UNSPECIFIED = 0,
    USER_NOT_FOUND = 1,
    HOLIDAY_DENIED = 2,
    SCHEDULE_DENIED = 3,
    UNLOCK_TYPE_FORBIDDEN = 4,
    ANTI_PASSBACK_DENIED = 5,
    LOCKDOWN = 6,
    PLATE_TIME_INVALID = 7,
    DTMF_DISABLED = 17,
    DOUBLE_AUTH_TIMEOUT = 19,
    INTERLOCK_DENIED = 21,
    USER_TIME_INVALID = 22,
    PARKING_DENIED = 23,
    TEMP_KEY_FAILED = 24,
    HTTP_OPEN_DISABLED = 30,
    HTTP_AUTH_FAILED = 31,
    INVALID_TARGET = 32,
    DOUBLE_AUTH_SEQUENCE_ERROR = 40,
    DOUBLE_AUTH_USER_MISMATCH = 41,
    DOUBLE_AUTH_PENDING_NOT_FOUND = 42,
    UNLOCK_OPTIONS_CANCELED = 44,
};

// 4 to 9, 19 and 20 are credential kinds named by the host only.
enum OpenDoorType : int {
    PIN = 1,
    PUBLIC_PIN = 2,
    LATCH_PIN = 3,
    BLE = 10,
    LICENSE_PLATE = 11,
    HTTP = 13,
    DTMF = 14,
    TEMP_KEY = 15,
    REMOTE_CONTROL = 16,
    INPUT = 17,
    RELAY_KEY = 18,
};

// Other readers travel as unnamed int values, which the fixed int type allows; a switch over this
// type therefore needs a default branch.
enum ReaderType : int {
    INTERNAL = 0,
};

enum RELAY_DIRECTION : int {
    RELAY_DIRECTION_0 = 0,
    RELAY_DIRECTION_1 = 1,
    RELAY_DIRECTION_2 = 2,
};

enum AsyncRequestType : int {
    ANTI_PASSBACK = 0,
    INTERLOCK = 1,
    PARKING = 2,
    CHAIN = 3,
};

// Type and value must be read together: a target made without arguments already names the local
// relay kind, with an empty value.
struct AuthTarget {
    int type = 0;  // 0 local relay, 1 security relay, 2 web relay
    std::string value;
};

// ---- payload records -------------------------------------------------------

struct DtmfRequestData {
    std::string digits;
    std::string sessionId;
    std::string remoteUsername;
};

struct DtmfRelayRule {
    std::string defaultCode;
    std::string code;
    bool multiDigit = false;
    AuthTarget target;
};

struct WebRelayDtmfRule {
    std::string defaultCode;
    std::string code;
    std::string remoteUsername;
    bool multiDigit = false;
    std::string webRelayId;
    AuthTarget target;
};

struct DtmfConfig {
    bool enabled = false;
    // In milliseconds, the unit DTMF requests use for their timestamp, so 3000 is three seconds;
    // the time limits in AuthConfig are in seconds.
    int32_t intervalMs = 3000;
    std::vector<DtmfRelayRule> relayRules;
    std::vector<DtmfRelayRule> secondRelayRules;
    std::vector<WebRelayDtmfRule> webRelayRules;
};

struct DtmfAuthData {
    std::string digits;
    std::string matchedCode;
    std::string sessionId;
    std::string remoteUsername;
    std::string resolvedPerId;
    std::vector<AuthTarget> targets;
};

struct DtmfWhitelistRequest {
    std::string matchedCode;
    std::string sessionId;
    std::string remoteUsername;
    std::string requestText4;
    std::string requestText2;
    std::vector<AuthTarget> targets;
};

struct DtmfWhitelistResult {
    // Starts as a refusal, so a result that nobody fills in does not read as allowed.
    bool allowed = false;
    bool registeredUser = false;
    // A plain integer, not an AuthFailCode: 0 equals UNSPECIFIED, and copying it into
    // AuthResponse::failCode takes a cast.
    int32_t failCode = 0;
    std::string message;
    int32_t userType = 0;
    std::string perId;
    std::string holidayKey;
    std::string text4;  // not read by the library
    std::string userText6;
};

struct DtmfVisitorPermissionRequest {
    std::string resolvedPerId;
    std::string remoteUsername;
    std::vector<AuthTarget> targets;
};

struct HttpRequestData {
    int32_t source = 0;
    int32_t authMode = 0;
    std::string username;
    std::string password;
    std::string text3;  // carried
    bool authenticated = false;
    int32_t value1 = 0;  // carried
    int32_t value2 = 0;  // carried
    int32_t value3 = 0;  // carried
    std::vector<AuthTarget> targets;
};

struct HttpOpenConfig {
    bool enabled = false;
    std::string username;
    std::string password;
};

struct InputRequestData {
    int32_t value1 = 0;  // carried
    int32_t value2 = 0;  // carried
    int32_t value3 = 0;  // carried
    bool flag = false;   // carried
    std::vector<AuthTarget> targets;
};

struct RelayKeyAuthData {
    std::string scheduleIds;
    std::vector<AuthTarget> targets;
};

struct RemoteControlAuthData {
    std::string remoteUserId;
    std::string requestText1;
    std::vector<AuthTarget> targets;
};

struct TempKeyAuthData {
    std::string key;
    std::string keyText2;  // not read by the library
    std::string requestText4;
    std::string requestText2;
    int32_t failCode = 0;
    int32_t origin = 0;
    std::string requestText3;
    std::vector<AuthTarget> targets;
};

// The host's key record begins with fields the library never reads; only the
// three it reads are declared.
struct KeyData {
    int64_t startTime = 0;
    int64_t endTime = 0;
    bool longTermEnable = false;
};

struct RelayStatus {
    bool holidayExempt = false;
    bool flag2 = false;
};

struct ScheduleData {
    int32_t id = 0;
    int32_t type = 0;
    std::string scheduleId;
    std::string name;
    std::string startTime;
    std::string endTime;
    std::string startDate;
    std::string endDate;
    std::string weekly;
    std::string relay;
    bool holidayExemption = false;
};

struct HolidayData {
    int32_t id = 0;
    int32_t repeat = 0;
    int32_t type = 0;
    std::string window;
    std::string text1;  // not read by the library
    std::string text2;  // not read by the library
    std::string startDate;
    std::string endDate;
};

// ---- core records ----------------------------------------------------------

struct UserData {
    int id = 0;
    std::string name;
    std::string perId;
    std::string scheduleRelay;
    std::string holidayKey;
    std::string userText5;
    std::string userText6;
    std::string userText7;
    std::string webRelay;
    std::string userText9;
    int userType = 0;
    int64_t validTimeStart = 0;
    int64_t validTimeEnd = 0;
    bool holidayExempt = false;
    int lockDownBypass = 0;
    int userValue1 = 0;
    // Compare with -99999, not with 0, to learn whether a level was set; the other numbers in this
    // record start at 0 and cannot tell unset from a stored zero.
    int userLevel = -99999;  // "not set"
    int userValue2 = 0;
};

struct AuthRequest {
    std::string credential;
    // No enumerator has the value 0, so a request whose kind was left out stays distinct from the
    // named ones.
    OpenDoorType openDoorType = static_cast<OpenDoorType>(0);
    ReaderType readerType = INTERNAL;
    std::vector<std::string> relays;
    // Unix seconds, except for DTMF requests: the DTMF step reads milliseconds
    // here, so DTMF hosts fill it with milliseconds of one steady clock or leave
    // it 0 (then the step uses the monotonic clock).
    int64_t timestamp = 0;
    int requestValue1 = 0;
    int direction = 0;
    std::string requestTag;
    int origin = 0;
    // The payload pointers start null, so test them before use. A copied request shares them: a
    // change to *dtmfData through one copy shows in the other, whereas relays and targets are
    // copied in full.
    std::shared_ptr<DtmfRequestData> dtmfData;
    std::shared_ptr<HttpRequestData> httpData;
    std::shared_ptr<InputRequestData> inputData;
    std::shared_ptr<RelayKeyAuthData> relayKeyData;
    std::vector<AuthTarget> targets;
    std::string requestText1;
    std::string requestText2;
    std::string requestText3;
    std::string requestText4;
    bool virtualDoorExempt = false;
    bool virtualDoorSkipRelaySchedule = false;
    std::string doubleAuthPendingId;
    std::string requestNote;
};

struct AuthResponse {
    // An untouched response neither grants nor refuses; code that ends a request must set the
    // result itself, as failedResponse() does with FAILED.
    AuthResult result = CONTINUE;
    AuthFailCode failCode = UNSPECIFIED;
    std::vector<std::string> failedRelays;
    std::string message;
    std::shared_ptr<UserData> user;
    std::string phase;
    std::vector<std::string> successRelays;
    std::vector<AuthTarget> targets;
    std::vector<AuthTarget> failedTargets;
    int hostValue = -1;
    bool denied = false;
    // Names the waiting double authentication; handleDoubleAuthTimeout and cancelDoubleAuth take
    // such an id to find it.
    std::string pendingId;
    int pendingMode = 0;
    int pendingFirstType = 0;
    int pendingNextType = 0;
    int pendingTimeoutSec = 0;
    int pendingUserId = 0;
    int pendingUserType = 0;
    std::string pendingUserName;
    std::string pendingUserPerId;
    // The first factor's credential, handed back by design: hosts must not log it.
    std::string pendingCredential;
    int pendingReader = 0;
    // The id goes back through handleUnlockOptionsResponse along with the relays chosen.
    std::string optionsId;
    std::vector<std::string> optionRelays;
};

// The done flag separates a refusal from an answer that has not come: a fresh entry is FAILED with
// done false. Using operator[] on the result map for an unknown relay creates such an entry with
// an empty relay member, which must then be filled in separately.
struct AntiPassbackSubResult {
    std::string relay;
    AuthResult status = FAILED;
    bool done = false;
};

// Laid out like AntiPassbackSubResult but a type of its own, so the compiler rejects mixing the
// results of the two checks.
struct InterlockSubResult {
    std::string relay;
    AuthResult status = FAILED;
    bool done = false;
};

// The schedule ids of one relay, as decimal texts. Relays that go by the
// same ids share one list, so that a relay key naming many relays holds its
// ids once and a copied context copies a pointer; a list never changes once
// made, so sharing it never shows.
class ScheduleIdList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    ScheduleIdList() = default;
    // An empty vector becomes a null pointer, so relays without ids cost no allocation. The
    // emptiness test runs before the move, so it sees the original contents. The constructor is
    // not explicit, which lets a plain vector be assigned straight into a RelayScheduleMap entry.
    ScheduleIdList(std::vector<std::string> ids)
        : list(ids.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(ids))) {}
    ScheduleIdList(std::initializer_list<std::string> ids) : ScheduleIdList(std::vector<std::string>(ids)) {}

    // The reference lasts only while some ScheduleIdList still holds the same list. Keep a copy of
    // the object, not the reference, when the map entry may be replaced or the object is a
    // temporary.
    const std::vector<std::string>& ids() const { return list ? *list : none(); }
    // Lets a list go wherever a const vector of strings is expected, such as joinRelayVector,
    // without copying the ids.
    operator const std::vector<std::string>&() const { return ids(); }
    // For a null list, begin and end both come from the one static vector in none(), so they
    // compare equal and a loop runs zero times.
    const_iterator begin() const { return ids().begin(); }
    const_iterator end() const { return ids().end(); }
    size_t size() const { return ids().size(); }
    bool empty() const { return ids().empty(); }

    // Compares contents, not pointers, so lists built separately from the same ids are equal.
    // Order counts: "1","2" differs from "2","1".
    friend bool operator==(const ScheduleIdList& a, const ScheduleIdList& b) { return a.ids() == b.ids(); }
    friend bool operator!=(const ScheduleIdList& a, const ScheduleIdList& b) { return !(a == b); }

private:
    // Must return a static object, since ids() hands out a reference. Its first use is thread-safe
    // by the language rules for local statics.
    static const std::vector<std::string>& none() {
        static const std::vector<std::string> empty;
        return empty;
    }
    // The const element type keeps one relay's holder from altering ids that others share; to
    // change them, assign a new list.
    std::shared_ptr<const std::vector<std::string>> list;
};

using RelayScheduleMap = std::map<std::string, ScheduleIdList>;

// Copies are independent in their vectors and maps but share what the pointers refer to. A
// callback gets the context as const, yet that does not protect the user or payload records behind
// those pointers.
struct AuthContext {
    AuthRequest request;
    AuthResponse response;
    // Separate from response.user: setting one pointer leaves the other unchanged.
    std::shared_ptr<UserData> user;
    std::shared_ptr<KeyData> keyData;
    std::vector<std::string> relays;
    std::vector<std::string> failedRelays;
    std::map<std::string, std::string> relayFailReasons;
    int holidayState = 0;
    std::string requestId;
    std::string pendingProcessor;
    std::map<std::string, RelayStatus> relayStatus;
    std::vector<std::string> antiPassbackRelays;
    std::map<std::string, int> antiPassbackRelayMap;
    int antiPassbackHostValue = -1;
    std::map<std::string, AntiPassbackSubResult> antiPassbackResults;
    int antiPassbackPending = 0;
    std::vector<std::string> interlockRequestRelays;
    std::map<std::string, InterlockSubResult> interlockResults;
    int interlockPending = 0;
    std::string phase;
    std::vector<std::string> antiPassbackPhaseRelays;
    std::vector<std::string> interlockRelays;
    std::vector<std::string> parkingRelays;
    // Look relays up with find where absence matters, because operator[] inserts an empty list and
    // the relay then appears to be present.
    RelayScheduleMap relayScheduleMap;
    std::map<std::string, bool> relayHolidayExempt;
    bool skipUserLookup = false;
    bool skipVirtualDoor = false;
    bool skipUnlockType = false;
    bool skipReserved = false;
    bool skipTimeCheck = false;
    bool skipHolidayCheck = false;
    bool unlockOptionsDone = false;
    std::shared_ptr<DtmfAuthData> dtmfAuthData;
    std::shared_ptr<RemoteControlAuthData> remoteControlData;
    std::shared_ptr<TempKeyAuthData> tempKeyData;
    // Stands beside request.httpData as a pointer of its own, so replacing one does not replace
    // the other.
    std::shared_ptr<HttpRequestData> httpData;
    std::shared_ptr<InputRequestData> inputData;
    std::vector<AuthTarget> targets;
    std::vector<std::string> accessibleDoors;
    int accessDirection = 0;
};

// A default configuration has its feature switches off while its time limits already hold usable
// values, so turning a check on does not by itself require setting a limit.
struct AuthConfig {
    bool doubleAuthEnabled = false;
    bool antiPassbackEnabled = false;
    bool interlockEnabled = false;
    bool parkingRestrictionEnabled = false;
    bool holidayCheckEnabled = false;
    bool virtualDoorEnabled = false;
    bool cloudVirtualDoorConfigured = false;
    int virtualDoorMode = 0;
    int doubleAuthMode = 0;
    int antiPassbackTimeoutSec = 30;
    int interlockTimeoutSec = 5;
    int interlockMaxRetries = 1;
    int parkingTimeoutSec = 30;
    int doubleAuthTimeoutSec = 60;
    int tempKeyTimeoutSec = 3;
    bool unlockOptionsEnabled = false;
    bool entryRestrictionEnabled = false;
    // In seconds: 1800 is half an hour.
    int entryRestrictionWindowSec = 1800;
    // Keyed by reader, then direction. AuthRequest::direction is a plain int, so a lookup needs a
    // cast to RELAY_DIRECTION, and either level may lack the key.
    std::map<ReaderType, std::map<RELAY_DIRECTION, std::vector<std::string>>> readerDirectionRelays;
    std::map<std::string, int> antiPassbackRelayMap;
    // A relay listed with false differs from one not listed; testing for the key alone does not
    // give the setting.
    std::map<std::string, bool> interlockRelayMap;
};

using AuthCallback = std::function<void(const std::string& requestId, const AuthResponse& response,
                                        const AuthContext& context)>;

// Holds the request and callback by value so that the item can outlive the call that made it,
// though payload records stay shared with the caller. Invoking an empty callback throws
// std::bad_function_call, so test it first.
struct AsyncAuthRequest {
    AuthRequest request;
    AuthCallback callback;
    std::string requestId;
    int64_t enqueueUptime = 0;
};

// "1", "2", "SA" -> "1,2,SA"
AUTH_ENGINE_API std::string joinRelayVector(const std::vector<std::string>& relays);
// Compact relay text -> relay names: single digits and "S" plus a letter.
AUTH_ENGINE_API std::vector<std::string> parseRelayString(const std::string& text);

}  // namespace auth_engine
