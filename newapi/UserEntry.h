#pragma once
// The flat user records exchanged with IUserStore. Texts are NUL-terminated
// and belong to the side that built the record; they are valid only during
// the call that carries them, and a null text counts as "".

#include <cstddef>
#include <cstdint>

struct UserEntry {
    int32_t id;
    int64_t numericUserId;
    const char* userId;
    const char* name;
    int32_t effectiveType;
    int32_t frequency;
    int32_t webRelay;
    int32_t c4EventNo;
    int32_t type;
    int32_t role;
    int32_t adminPermission;
    int32_t liftMode;
    const char* liftFloorNum;
    const char* liftFloorNum2;
    const char* scheduleRelay;
    const char* building;
    const char* room;
    const char* privatePin;
    const char* cardCode;
    const char* faceUrl;
    const char* fingerUrl;
    int32_t fingerId;
    int32_t faceStatus;
    uint8_t hasFace;
    uint8_t hasFinger;
    const char* relayScheduleActivationPermission;
    int32_t lockDownBypass;
    const char* contactPhoneNum;
    const char* contactGroup;
    const char* contactEmail;
    const char* contactBuilding;
    const char* contactDepartment;
    int32_t contactPriority;
    int32_t contactDialAccount;
    int32_t contactUserId;
    uint8_t contactPresent;
};

// Plates travel beside their user, never inside UserEntry.
struct LicensePlateEntry {
    const char* code;
    int32_t longTermEnable;
    int64_t startStamp;
    int64_t endStamp;
    const char* startTime;
    const char* endTime;
};

// One user of IUserStore::addUsers. The plug-in does not look for duplicates
// within one batch (the same PIN, card, plate or "UserID" on two of its
// users): the store must refuse such a batch itself.
struct UserBatchEntry {
    UserEntry* user;
    LicensePlateEntry* plates;  // the first of plateCount entries, null when none
    int32_t plateCount;
};

#if defined(__arm__)
// The board's hosts read the contact block at these offsets.
static_assert(offsetof(UserEntry, contactPhoneNum) == 112, "UserEntry contact offset");
static_assert(offsetof(UserEntry, contactPresent) == 144, "UserEntry present offset");
#endif
