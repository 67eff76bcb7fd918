#pragma once
// The flat phone-book records exchanged with IContactStore, IGroupStore and
// IDialReplaceStore. Texts are NUL-terminated, belong to the side that built
// the record and are valid only during the call; a null text counts as "".

#include <cstdint>

// Bits of ContactEntry::fieldMask: the members the request item carried.
enum ContactField : uint32_t {
    ContactFieldId = 1,
    ContactFieldName = 2,
    ContactFieldPhone = 4,
    ContactFieldPriority = 8,
    ContactFieldAccount = 16,
    ContactFieldFloor = 32,
    ContactFieldGroup = 64,
};

struct ContactEntry {
    int32_t id;  // 0 in an entry passed to add
    const char* name;
    const char* phone;
    int32_t priority;
    int32_t account;
    const char* floor;
    uint32_t fieldMask;
    const char* group;  // "" with ContactFieldGroup cleared when the store's groups are off
};

struct CloudContactEntry {
    int32_t id;
    const char* building;
    const char* aptNum;
    const char* aptName;
    const char* name;
    const char* group;
    const char* company;
    const char* landline;
    const char* phone;
    int32_t isDisplay;
};

struct GroupEntry {
    int32_t id;  // assigned by the store on add
    const char* name;
};

struct DialReplaceEntry {
    int32_t id;  // assigned by the store on add
    int32_t line;
    const char* prefix;
    const char* replace1;
    const char* replace2;
    const char* replace3;
    const char* replace4;
    const char* replace5;
};
