/*
 * Turns a request item into a user record, passes records to and from the store as entries, and
 * renders entries as reply items. On the way in, userFromJson reads the item, with contactFromJson
 * and platesFromJson building the nested parts, and toEntry lends the result out. On the way back,
 * lookupCallback copies one delivered user and listCallback appends reply items to a page. Both
 * take their state through an untyped pointer, so the caller must pass the matching struct. When
 * host services are absent, the code goes on with empty texts, default options or an empty plate
 * list.
 */
#include "newapi/handlers/UserRecord.h"

#include <cerrno>
#include <cstdlib>

#include "newapi/ApiParams.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

// Takes the key from the item when it is there, else keeps the existing value.
void mergeText(const ApiValue& item, const char* key, std::string& field) {
    // Presence alone decides: a key sent with an empty text clears the stored one, while a missing
    // key leaves it untouched.
    if (item.has(key)) field = getString(item, key, "");
}

void mergeInt(const ApiValue& item, const char* key, int32_t& field) {
    // A text such as "abc" or "" is read as -1, so an unreadable number overwrites the stored one
    // instead of keeping it.
    if (item.has(key)) field = intParam(item, key, -1);
}

void mergeGetInt(const ApiValue& item, const char* key, int32_t& field) {
    if (item.has(key)) field = getInt(item, key, 0);
}

// Reads the contact from the item alone, so a missing number becomes -1 and not the struct's
// default: without a Priority key the result is -1, not 1. The caller decides beforehand whether
// there is a contact at all.
void fillContact(const ApiValue& item, const std::string& phone, UserContact& contact) {
    contact.phoneNum = phone;
    contact.group = getString(item, "Group", "");
    contact.email = getString(item, "Email", "");
    contact.contactBuilding = getString(item, "ContactBuilding", "");
    contact.contactDepartment = getString(item, "ContactDepartment", "");
    contact.priority = intParam(item, "Priority", -1);
    contact.dialAccount = intParam(item, "DialAccount", -1);
    contact.contactUserId = intParam(item, "UserID", -1);
    contact.present = 1;
}

// At most one plate past kMaxPlates is read: it is refused by name, and a
// longer list costs nothing more.
std::vector<LicensePlateRecord> platesFromJson(const ApiValue& list) {
    std::vector<LicensePlateRecord> plates;
    plates.reserve(list.size() < kMaxPlates + 1 ? list.size() : kMaxPlates + 1);
    for (const ApiValue& element : list.elements()) {
        // Counts the plates kept, not the elements seen. With nine usable elements the loop ends
        // once six are held, and the size of 6 shows the caller that the limit of 5 was passed.
        if (plates.size() > kMaxPlates) break;
        if (element.kind() != ApiValueKind::Object) continue;
        LicensePlateRecord plate;
        plate.code = getString(element, "Code", "");
        if (plate.code.empty()) continue;
        // Anything but 1 becomes 0. The start and end stamps are not read here and stay 0; only
        // the texts are taken.
        plate.longTermEnable = getInt(element, "LongTermEnable", 0) == 1 ? 1 : 0;
        plate.startTime = getString(element, "StartTime", "");
        plate.endTime = getString(element, "EndTime", "");
        plates.push_back(plate);
    }
    return plates;
}

// Keeps a user id from changing the URL's structure; letters and digits pass unchanged.
std::string percentEncode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The byte must be unsigned: where char is signed, a byte from 0x80 up would be negative, and
    // shifting it would index before the start of hex.
    for (unsigned char c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // High half first, then low half: a slash is 0x2F, so hex[2] and hex[15] give "%2F". A
            // character of several UTF-8 bytes becomes one such group per byte.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

// Signs, spaces and an empty text fail, so the strtoll calls below see digits only and cannot give
// a negative number.
bool isAllDigits(const std::string& value) {
    if (value.empty()) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

// The default covers a missing key and kinds other than integer, boolean and text. A text that is
// no plain number gives -1 whatever the default: with def 0, a missing key gives 0 but "x" gives
// -1. A negative integer passes unchanged, while the text "-5" gives -1.
int32_t intParam(const ApiValue& object, const std::string& key, int32_t def) {
    const ApiValue* member = findMember(object, key);
    if (!member) return def;
    switch (member->kind()) {
        case ApiValueKind::Int:
            return member->asInt();
        case ApiValueKind::Bool:
            return member->asBool() ? 1 : 0;
        case ApiValueKind::String: {
            const std::string& value = member->asString();
            if (!isAllDigits(value)) return -1;
            // strtoll sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would refuse a good number.
            errno = 0;
            const long long n = std::strtoll(value.c_str(), nullptr, 10);
            // ERANGE catches texts beyond 64 bits, the comparison those beyond 32: "2147483647"
            // passes, "2147483648" would be changed by the cast and gives -1.
            if (errno == ERANGE || n > INT32_MAX) return -1;
            return static_cast<int32_t>(n);
        }
        default:
            return def;
    }
}

// The value goes through a local, so out keeps its old content when the answer is false. A null
// out turns the call into a mere check.
bool getPositiveInt(const ApiValue& object, const std::string& key, int32_t* out) {
    int32_t value = 0;
    if (!readDeleteId(object, key, &value) || value <= 0) return false;
    if (out) *out = value;
    return true;
}

std::string tokenAt(const std::string& text, const char* delimiters, std::size_t index) {
    std::string found;
    std::size_t seen = 0;
    forEachToken(text, delimiters, [&](const std::string& token) {
        // Lets the first index tokens pass, keeps the next and stops the walk. Empty tokens never
        // arrive here, so in "a;;b" split at ";" index 1 is "b".
        if (seen++ < index) return true;
        found = token;
        return false;
    });
    return found;
}

// The mapping loses information: "007" and "7" both give 7, and 0 means either the id "0" or a
// text that is no number.
int64_t numericUserId(const std::string& userId) {
    if (!isAllDigits(userId)) return 0;
    errno = 0;
    const long long n = std::strtoll(userId.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : static_cast<int64_t>(n);
}

// Answers a contact with present at 0 when there is none. Without merge the existing contact is
// ignored and a non-empty phone number is required. With merge the item's keys are laid over the
// stored contact; if there was none, a phone number starts a new one.
UserContact contactFromJson(const ApiValue& item, const UserContact* existing, bool merge) {
    const std::string phone = getString(item, "PhoneNum", "");
    const bool hasPhone = item.has("PhoneNum");
    UserContact contact;
    if (!merge) {
        if (hasPhone && !phone.empty()) fillContact(item, phone, contact);
        return contact;
    }
    const bool existingPresent = existing && existing->present;
    // Ends without a contact when no number was sent and none was stored, or when the number was
    // sent empty. The second case is how an update removes a contact.
    if ((!hasPhone && !existingPresent) || (hasPhone && phone.empty())) return contact;
    if (existingPresent) {
        contact = *existing;
        if (hasPhone) contact.phoneNum = phone;
        mergeText(item, "Group", contact.group);
        mergeText(item, "Email", contact.email);
        mergeText(item, "ContactBuilding", contact.contactBuilding);
        mergeText(item, "ContactDepartment", contact.contactDepartment);
        mergeInt(item, "Priority", contact.priority);
        mergeInt(item, "DialAccount", contact.dialAccount);
        mergeInt(item, "UserID", contact.contactUserId);
        contact.present = 1;
        return contact;
    }
    fillContact(item, phone, contact);
    return contact;
}

// Builds in one of two ways: on a merge, stored values stay unless the item names them; otherwise
// the record comes from the item alone and missing keys give empty texts, -1 or 0. The derived
// fields are then set alike for both.
UserRecord userFromJson(const ApiValue& item, const UserRecord* existing) {
    UserRecord record;
    // Only the key's presence counts: an item with IsWebAPI set to 0 also replaces the whole
    // record.
    const bool merge = existing && !item.has("IsWebAPI");
    if (merge) {
        record = *existing;
        record.licensePlates.clear();
        mergeText(item, "Name", record.name);
        mergeText(item, "LiftFloorNum", record.liftFloorNum);
        mergeText(item, "LiftFloorNum2", record.liftFloorNum2);
        mergeText(item, "PrivatePIN", record.privatePin);
        mergeText(item, "CardCode", record.cardCode);
        mergeText(item, "UserID", record.userId);
        mergeText(item, "Building", record.building);
        mergeText(item, "Room", record.room);
        mergeText(item, "FaceUrl", record.faceUrl);
        mergeText(item, "FingerUrl", record.fingerUrl);
        mergeText(item, "RelayScheduleActivationPermission", record.relayScheduleActivationPermission);
        mergeText(item, "ScheduleRelay", record.scheduleRelay);
        mergeInt(item, "EffectiveType", record.effectiveType);
        mergeInt(item, "Frequency", record.frequency);
        mergeInt(item, "WebRelay", record.webRelay);
        mergeInt(item, "C4EventNo", record.c4EventNo);
        mergeInt(item, "Type", record.type);
        mergeInt(item, "Role", record.role);
        mergeInt(item, "AdminPermission", record.adminPermission);
        mergeGetInt(item, "LiftMode", record.liftMode);
        mergeGetInt(item, "LockDownBypass", record.lockDownBypass);
        record.contact = contactFromJson(item, &existing->contact, true);
    } else {
        record.name = getString(item, "Name", "");
        record.liftFloorNum = getString(item, "LiftFloorNum", "");
        record.liftFloorNum2 = getString(item, "LiftFloorNum2", "");
        record.privatePin = getString(item, "PrivatePIN", "");
        record.cardCode = getString(item, "CardCode", "");
        record.userId = getString(item, "UserID", "");
        record.building = getString(item, "Building", "");
        record.room = getString(item, "Room", "");
        record.faceUrl = getString(item, "FaceUrl", "");
        record.fingerUrl = getString(item, "FingerUrl", "");
        record.relayScheduleActivationPermission = getString(item, "RelayScheduleActivationPermission", "");
        record.scheduleRelay = getString(item, "ScheduleRelay", "");
        record.effectiveType = intParam(item, "EffectiveType", -1);
        record.frequency = intParam(item, "Frequency", -1);
        record.webRelay = intParam(item, "WebRelay", -1);
        record.c4EventNo = intParam(item, "C4EventNo", -1);
        record.type = intParam(item, "Type", -1);
        record.adminPermission = intParam(item, "AdminPermission", -1);
        record.role = intParam(item, "Role", 0);
        record.fingerId = intParam(item, "FingerId", 0);
        record.liftMode = getInt(item, "LiftMode", 0);
        record.lockDownBypass = getInt(item, "LockDownBypass", 0);
        record.contact = contactFromJson(item, nullptr, false);
    }
    // Read from the item even on a merge: without an ID key the result is -1, not the stored id.
    record.id = intParam(item, "ID", -1);
    // Derived after the merge so that they follow the final texts: clearing FaceUrl in an update
    // also drops hasFace to 0.
    record.hasFace = record.faceUrl.empty() ? 0 : 1;
    record.hasFinger = record.fingerUrl.empty() ? 0 : 1;
    record.numericUserId = numericUserId(record.userId);

    // A list replaces the stored plates as a whole, and an empty one removes them. A missing key
    // or another kind leaves a merged record its stored plates and a fresh one none.
    const ApiValue* plates = item.find("LicensePlate");
    if (plates && plates->kind() == ApiValueKind::Array)
        record.licensePlates = platesFromJson(*plates);
    else if (merge)
        record.licensePlates = existing->licensePlates;
    return record;
}

// The entry is reset first, so nothing of an earlier use remains in it. License plates are not
// part of it; the overload below converts them one by one.
void toEntry(const UserRecord& record, UserEntry* out) {
    if (!out) return;
    *out = UserEntry{};
    out->id = record.id;
    out->numericUserId = record.numericUserId;
    // The texts are pointers into the record, so passing a temporary record would leave the entry
    // with dangling pointers.
    out->userId = record.userId.c_str();
    out->name = record.name.c_str();
    out->effectiveType = record.effectiveType;
    out->frequency = record.frequency;
    out->webRelay = record.webRelay;
    out->c4EventNo = record.c4EventNo;
    out->type = record.type;
    out->role = record.role;
    out->adminPermission = record.adminPermission;
    out->liftMode = record.liftMode;
    out->liftFloorNum = record.liftFloorNum.c_str();
    out->liftFloorNum2 = record.liftFloorNum2.c_str();
    out->scheduleRelay = record.scheduleRelay.c_str();
    out->building = record.building.c_str();
    out->room = record.room.c_str();
    out->privatePin = record.privatePin.c_str();
    out->cardCode = record.cardCode.c_str();
    out->faceUrl = record.faceUrl.c_str();
    out->fingerUrl = record.fingerUrl.c_str();
    out->fingerId = record.fingerId;
    out->faceStatus = record.faceStatus;
    out->hasFace = record.hasFace;
    out->hasFinger = record.hasFinger;
    out->relayScheduleActivationPermission = record.relayScheduleActivationPermission.c_str();
    out->lockDownBypass = record.lockDownBypass;
    out->contactPhoneNum = record.contact.phoneNum.c_str();
    out->contactGroup = record.contact.group.c_str();
    out->contactEmail = record.contact.email.c_str();
    out->contactBuilding = record.contact.contactBuilding.c_str();
    out->contactDepartment = record.contact.contactDepartment.c_str();
    out->contactPriority = record.contact.priority;
    out->contactDialAccount = record.contact.dialAccount;
    out->contactUserId = record.contact.contactUserId;
    out->contactPresent = record.contact.present;
}

void toEntry(const LicensePlateRecord& record, LicensePlateEntry* out) {
    if (!out) return;
    *out = LicensePlateEntry{};
    out->code = record.code.c_str();
    out->longTermEnable = record.longTermEnable;
    out->startStamp = record.startStamp;
    out->endStamp = record.endStamp;
    out->startTime = record.startTime.c_str();
    out->endTime = record.endTime.c_str();
}

// The result no longer depends on the entry's memory. Its plate list stays empty, so a caller that
// merges into it with userFromJson must fill licensePlates first to keep the stored plates.
UserRecord fromEntry(const UserEntry& entry) {
    UserRecord record;
    record.id = entry.id;
    record.numericUserId = entry.numericUserId;
    record.userId = text(entry.userId);
    record.name = text(entry.name);
    record.effectiveType = entry.effectiveType;
    record.frequency = entry.frequency;
    record.webRelay = entry.webRelay;
    record.c4EventNo = entry.c4EventNo;
    record.type = entry.type;
    record.role = entry.role;
    record.adminPermission = entry.adminPermission;
    record.liftMode = entry.liftMode;
    record.liftFloorNum = text(entry.liftFloorNum);
    record.liftFloorNum2 = text(entry.liftFloorNum2);
    record.scheduleRelay = text(entry.scheduleRelay);
    record.building = text(entry.building);
    record.room = text(entry.room);
    record.privatePin = text(entry.privatePin);
    record.cardCode = text(entry.cardCode);
    record.faceUrl = text(entry.faceUrl);
    record.fingerUrl = text(entry.fingerUrl);
    record.fingerId = entry.fingerId;
    record.faceStatus = entry.faceStatus;
    record.hasFace = entry.hasFace;
    record.hasFinger = entry.hasFinger;
    record.relayScheduleActivationPermission = text(entry.relayScheduleActivationPermission);
    record.lockDownBypass = entry.lockDownBypass;
    record.contact.phoneNum = text(entry.contactPhoneNum);
    record.contact.group = text(entry.contactGroup);
    record.contact.email = text(entry.contactEmail);
    record.contact.contactBuilding = text(entry.contactBuilding);
    record.contact.contactDepartment = text(entry.contactDepartment);
    record.contact.priority = entry.contactPriority;
    record.contact.dialAccount = entry.contactDialAccount;
    record.contact.contactUserId = entry.contactUserId;
    record.contact.present = entry.contactPresent;
    return record;
}

LicensePlateRecord fromEntry(const LicensePlateEntry& entry) {
    LicensePlateRecord plate;
    plate.code = text(entry.code);
    plate.longTermEnable = entry.longTermEnable;
    plate.startStamp = entry.startStamp;
    plate.endStamp = entry.endStamp;
    plate.startTime = text(entry.startTime);
    plate.endTime = text(entry.endTime);
    return plate;
}

// Answers 0 whether or not a user was copied, so the caller tells a hit from a miss by found
// alone.
int lookupCallback(const UserEntry* entry, void* userData) {
    UserLookup* lookup = static_cast<UserLookup*>(userData);
    if (!entry || !lookup || !lookup->target) return 0;
    // A store that goes on after our 0 must not replace the user it delivered first.
    if (lookup->found) return 0;
    *lookup->target = fromEntry(*entry);
    lookup->found = 1;
    return 0;
}

std::string deviceAddress(HostContext* context) {
    ISettingsService* settings = context ? context->settings() : nullptr;
    if (!settings) return std::string();
    return readHostText(128, [&](char* buffer, int32_t size) { settings->getDeviceAddress("", buffer, size); });
}

// Takes the address ready-made so that a listing can ask for it once. Only the user id is encoded:
// "A 1" ends the URL as UserPerID=A%201.
std::string qrCodeUrlFor(const std::string& address, const std::string& userId) {
    return "https://" + address + "/api/user/export?type=QrCode&UserPerID=" + percentEncode(userId);
}

std::string qrCodeUrl(HostContext* context, const std::string& userId) {
    return qrCodeUrlFor(deviceAddress(context), userId);
}

UserReplyOptions askReplyOptions(HostContext* context) {
    UserReplyOptions options;
    IUserStore* store = context ? context->userStore() : nullptr;
    if (!store) return options;
    options.qrCode = store->supportsQrCode();
    options.fingerprint = context->userStore()->supportsFingerprint();
    options.roles = context->userStore()->supportsUserRoles();
    options.contactDetails = context->userStore()->supportsContactDetails();
    // Only the QR code link uses the address, so the host is not asked for it when that link is
    // not shown.
    if (options.qrCode) options.deviceAddress = deviceAddress(context);
    return options;
}

ApiValue userToJson(const UserEntry& entry, HostContext* context) {
    return userToJson(entry, context, askReplyOptions(context));
}

// Numbers go out as text, except LiftMode and LockDownBypass; changing either form changes the
// types that readers of the reply see. A feature switched off in the options leaves its keys out
// instead of sending them empty.
ApiValue userToJson(const UserEntry& entry, HostContext* context, const UserReplyOptions& options) {
    ApiValue item = ApiValue::makeObject();
    const std::string userId = text(entry.userId);
    item.set("ID", intToString(entry.id));
    item.set("Name", text(entry.name));
    item.set("EffectiveType", intToString(entry.effectiveType));
    item.set("Frequency", intToString(entry.frequency));
    item.set("WebRelay", intToString(entry.webRelay));
    item.set("C4EventNo", intToString(entry.c4EventNo));
    item.set("LiftFloorNum", text(entry.liftFloorNum));
    item.set("LiftFloorNum2", text(entry.liftFloorNum2));
    item.set("LiftMode", ApiValue(entry.liftMode));
    item.set("ScheduleRelay", text(entry.scheduleRelay));
    item.set("Building", text(entry.building));
    item.set("Room", text(entry.room));
    item.set("PrivatePIN", text(entry.privatePin));
    if (options.qrCode) item.set("QrCodeUrl", qrCodeUrlFor(options.deviceAddress, userId));
    item.set("CardCode", text(entry.cardCode));

    ApiValue plates = ApiValue::makeArray();
    IUserStore* store = context ? context->userStore() : nullptr;
    // The callback appends to a local array, so the store has to deliver the plates before this
    // call returns. Without a store the key still goes out with an empty list.
    if (store) store->listUserLicensePlates(entry.id, entry.type, plateToJsonCallback, &plates);
    item.set("LicensePlate", plates);

    item.set("FaceUrl", text(entry.faceUrl));
    if (options.fingerprint) {
        item.set("FingerUrl", text(entry.fingerUrl));
        item.set("FingerId", intToString(entry.fingerId));
    }
    item.set("UserID", userId);
    item.set("Type", intToString(entry.type));
    if (options.roles) {
        item.set("Role", intToString(entry.role));
        item.set("AdminPermission", intToString(entry.adminPermission));
    }
    store = context ? context->userStore() : nullptr;
    // The store's current face state comes first: a value above 0 sends "1". Otherwise the status
    // kept in the entry is sent.
    const bool face = store && store->getFaceState(entry.id) > 0;
    item.set("FaceStatus", face ? std::string("1") : intToString(entry.faceStatus));
    item.set("RelayScheduleActivationPermission", text(entry.relayScheduleActivationPermission));
    item.set("LockDownBypass", ApiValue(entry.lockDownBypass));

    // Without a contact the entry's contact fields are ignored and fixed values are sent, such as
    // the group "Default" and priority "1".
    const bool present = entry.contactPresent != 0;
    item.set("PhoneNum", present ? text(entry.contactPhoneNum) : std::string());
    item.set("Group", present ? text(entry.contactGroup) : std::string("Default"));
    if (options.contactDetails) {
        item.set("Email", present ? text(entry.contactEmail) : std::string());
        item.set("ContactBuilding", present ? text(entry.contactBuilding) : std::string("Default"));
        item.set("ContactDepartment", present ? text(entry.contactDepartment) : std::string("Default"));
    }
    item.set("Priority", present ? intToString(entry.contactPriority) : std::string("1"));
    item.set("DialAccount", present ? intToString(entry.contactDialAccount) : std::string("0"));
    return item;
}

// Answers 1 to get the next plate and 0 when the plate or the array is null. The stamps are not
// sent.
int plateToJsonCallback(const LicensePlateEntry* entry, void* userData) {
    ApiValue* array = static_cast<ApiValue*>(userData);
    if (!entry || !array) return 0;
    ApiValue plate = ApiValue::makeObject();
    plate.set("Code", text(entry->code));
    plate.set("LongTermEnable", intToString(entry->longTermEnable));
    plate.set("StartTime", text(entry->startTime));
    plate.set("EndTime", text(entry->endTime));
    array->append(plate);
    return 1;
}

// Answers 0 when the page or its context is missing, since no later user could be added either. A
// null entry is merely skipped and not counted.
int listCallback(const UserEntry* entry, void* userData) {
    UserPage* page = static_cast<UserPage*>(userData);
    if (!page || !page->context) return 0;
    if (!entry) return 1;
    // userToJson asks the store for plates and face state, so the store is called again while it
    // is still listing users and must allow that.
    if (page->options)
        page->items.append(userToJson(*entry, page->context, *page->options));
    else
        page->items.append(userToJson(*entry, page->context));
    ++page->count;
    return 1;
}
