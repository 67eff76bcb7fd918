#pragma once
// The user handler's records, the readers of its parameters and the
// conversions between request items, records, store entries and reply items.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "newapi/ApiValue.h"
#include "newapi/HostContext.h"
#include "newapi/UserEntry.h"

// The most plates one user may carry; reading stops at the one past it,
// which names the conflict.
constexpr std::size_t kMaxPlates = 5;

struct LicensePlateRecord {
    std::string code;
    int32_t longTermEnable = 0;
    int64_t startStamp = 0;
    int64_t endStamp = 0;
    std::string startTime;
    std::string endTime;
};

struct UserContact {
    std::string phoneNum;
    std::string group;
    std::string email;
    std::string contactBuilding;
    std::string contactDepartment;
    int32_t priority = 1;
    int32_t dialAccount = 0;
    int32_t contactUserId = 0;
    uint8_t present = 0;
};

struct UserRecord {
    int32_t id = -1;
    int64_t numericUserId = 0;
    std::string userId;
    std::string name;
    int32_t effectiveType = 0;
    int32_t frequency = 0;
    int32_t webRelay = 0;
    int32_t c4EventNo = 0;
    int32_t type = -1;
    int32_t role = 0;
    int32_t adminPermission = -1;
    int32_t liftMode = 0;
    std::string liftFloorNum;
    std::string liftFloorNum2;
    std::string scheduleRelay;
    std::string building;
    std::string room;
    std::string privatePin;
    std::string cardCode;
    std::string faceUrl;
    std::string fingerUrl;
    int32_t fingerId = 0;
    int32_t faceStatus = 0;
    uint8_t hasFace = 0;
    uint8_t hasFinger = 0;
    std::string relayScheduleActivationPermission;
    int32_t lockDownBypass = 0;
    UserContact contact;
    std::vector<LicensePlateRecord> licensePlates;
};

// User data of the lookup callback.
struct UserLookup {
    UserRecord* target = nullptr;
    uint8_t found = 0;
};

// What reply items show, asked of the host once per request.
struct UserReplyOptions {
    bool qrCode = false;
    bool fingerprint = false;
    bool roles = false;
    bool contactDetails = false;
    std::string deviceAddress;
};

// User data of the listing callback.
struct UserPage {
    ApiValue items = ApiValue::makeArray();
    HostContext* context = nullptr;
    uint32_t count = 0;
    const UserReplyOptions* options = nullptr;  // asked afresh per item when null
};

// Readers.
bool isAllDigits(const std::string& text);
// An all-digit text beyond 32 bits gives -1.
int32_t intParam(const ApiValue& object, const std::string& key, int32_t def);
// A record id as readDeleteId reads it, and above 0.
bool getPositiveInt(const ApiValue& object, const std::string& key, int32_t* out);
// Hands each non-empty token of text between delimiters to visit, in order,
// in one reused string, so a list costs no more than its longest token; a
// visit answering false stops the walk. Answers whether the walk went to the end.
template <typename Visit>
bool forEachToken(const std::string& text, const char* delimiters, Visit visit) {
    std::string token;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            token.assign(text, start, end - start);
            if (!visit(static_cast<const std::string&>(token))) return false;
        }
        start = end + 1;
    }
    return true;
}
// The token at position index (from 0), or "" when there are fewer.
std::string tokenAt(const std::string& text, const char* delimiters, std::size_t index);
// 0 for a text that is not all digits or does not fit 64 bits.
int64_t numericUserId(const std::string& userId);

// Conversions.
UserRecord userFromJson(const ApiValue& item, const UserRecord* existing);
UserContact contactFromJson(const ApiValue& item, const UserContact* existing, bool merge);
// The entry borrows the record's texts: keep the record unchanged while it is used.
void toEntry(const UserRecord& record, UserEntry* out);
void toEntry(const LicensePlateRecord& record, LicensePlateEntry* out);
// Copies every text; null texts become "".
UserRecord fromEntry(const UserEntry& entry);
LicensePlateRecord fromEntry(const LicensePlateEntry& entry);
int lookupCallback(const UserEntry* entry, void* lookup);
UserReplyOptions askReplyOptions(HostContext* context);
ApiValue userToJson(const UserEntry& entry, HostContext* context);
ApiValue userToJson(const UserEntry& entry, HostContext* context, const UserReplyOptions& options);
int plateToJsonCallback(const LicensePlateEntry* entry, void* array);
int listCallback(const UserEntry* entry, void* page);
std::string qrCodeUrl(HostContext* context, const std::string& userId);
std::string qrCodeUrlFor(const std::string& deviceAddress, const std::string& userId);
std::string deviceAddress(HostContext* context);
