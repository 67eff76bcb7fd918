/*
 * Guards the layout of the host interface from two sides. The static assertions compare the exact
 * types of its operations at compile time, and the one test decodes their vtable slots at run
 * time. Both are needed: swapping two methods keeps their signatures, and changing a parameter
 * keeps the slots. Adding an operation therefore calls for both an assertion and a slot entry.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "auth_engine/IDataProvider.h"

using namespace auth_engine;

namespace {

// Hosts are built separately against this header, so both the argument kinds
// and the vtable position of every operation are part of the binary contract.
template <typename Expected, typename Actual>
constexpr bool same(Actual) {
    // Only the type of the argument matters; its value is never read. The comparison is exact, so
    // taking an int by value instead of by const reference, or adding const to a method, makes it
    // false. Overloading an operation also stops the build, because the parameter type can then no
    // longer be deduced.
    return std::is_same<Expected, Actual>::value;
}

using P = IDataProvider;
using Strings = std::vector<std::string>;
static_assert(
    same<std::shared_ptr<UserData> (P::*)(const char*, const OpenDoorType&)>(&P::findUserByCredential));
static_assert(
    same<std::shared_ptr<KeyData> (P::*)(const std::string&, const int&, const int&)>(&P::getKeyData));
static_assert(same<std::vector<std::shared_ptr<ScheduleData>> (P::*)(const std::string&, const int&)>(
    &P::getSchedules));
static_assert(same<std::vector<HolidayData> (P::*)(const std::string&, const int&)>(&P::getHolidays));
static_assert(same<bool (P::*)(const AuthRequest&)>(&P::isPublicPin));
static_assert(same<bool (P::*)(const AuthRequest&, Strings&)>(&P::isLatchPin));
static_assert(same<Strings (P::*)()>(&P::getPublicPinRelays));
static_assert(same<AuthConfig (P::*)()>(&P::getAuthConfig));
static_assert(same<Strings (P::*)(const Strings&)>(&P::getLockedRelays));
// The answer is split between a bool and a reference that is not const, as in several lookups
// below. Returning the value directly would change how a separately built host is called.
static_assert(same<bool (P::*)(const std::string&, int64_t&)>(&P::getEntryRecord));
static_assert(same<void (P::*)(const int64_t&)>(&P::purgeEntryRecords));
static_assert(same<bool (P::*)(const std::string&)>(&P::isRelayHolidayExempt));
static_assert(same<Strings (P::*)(const Strings&, const OpenDoorType&)>(&P::getUnlockTypeForbiddenRelays));
static_assert(same<bool (P::*)(DtmfConfig&)>(&P::getDtmfConfig));
static_assert(same<bool (P::*)(const DtmfWhitelistRequest&, DtmfWhitelistResult&)>(&P::checkDtmfWhitelist));
static_assert(same<bool (P::*)(const std::string&, UserData&)>(&P::findDtmfReportingUser));
static_assert(
    same<bool (P::*)(const DtmfVisitorPermissionRequest&, UserData&)>(&P::checkDtmfVisitorPermission));
static_assert(same<bool (P::*)(const std::string&, UserData&, AuthContext&)>(&P::findRemoteControlUser));
static_assert(same<bool (P::*)(AuthContext&, const AuthCallback&)>(&P::requestTempKey));
static_assert(same<bool (P::*)(const TempKeyAuthData&, UserData&)>(&P::findTempKeyUser));
static_assert(same<bool (P::*)(std::vector<AuthTarget>&)>(&P::getTempKeyDefaultTargets));
static_assert(same<bool (P::*)(HttpOpenConfig&)>(&P::getHttpOpenConfig));
static_assert(same<bool (P::*)(std::vector<ReaderType>&)>(&P::getReaderPriority));
static_assert(same<bool (P::*)(const UserData&, const Strings&)>(&P::checkBleOpenInterval));
static_assert(same<bool (P::*)(const UserData&, const Strings&)>(&P::recordBleOpen));
// These calls take the callback by value, whereas requestTempKey takes it by const reference. The
// difference is part of the binary interface and must not be evened out.
static_assert(same<std::string (P::*)(const AuthRequest&, const UserData&, const AuthContext&, AuthCallback)>(
    &P::requestAntiPassback));
static_assert(same<std::string (P::*)(const AuthRequest&, const std::string&, const AuthContext&,
                                      AuthCallback)>(&P::requestInterlock));
static_assert(same<std::string (P::*)(const AuthRequest&, const UserData&, const std::string&,
                                      const AuthContext&, AuthCallback)>(&P::requestParkingCheck));
static_assert(
    same<void (P::*)(const AuthRequest&, const AuthResult&, const AuthContext&)>(&P::reportAuthResult));

// Vtable slot of a virtual member, decoded from the Itanium representation of a
// member-function pointer (the ARM variant keeps the virtual flag in `adj`).
template <typename F>
long vtableSlot(F pointer) {
    // Stops the build where a member pointer is not two words, since the decoding below would then
    // read the wrong layout.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member-function pointer");
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    // The language has no cast from a member pointer to an integer, so the bytes are copied into a
    // struct with the same two words in the same order.
    std::memcpy(&raw, &pointer, sizeof raw);
#if defined(__arm__) || defined(__aarch64__)
    // A clear flag bit marks a member that is not virtual, reported as -1, which matches no
    // expected slot. Otherwise ptr is a byte offset into the vtable: with 8-byte pointers, 24 / 8
    // gives slot 3.
    if ((raw.adj & 1) == 0) return -1;
    return static_cast<long>(raw.ptr / sizeof(void*));
#else
    // Here the flag is the low bit of ptr itself, so it is taken off before dividing: 25 becomes
    // 24, and 24 / 8 is slot 3.
    if ((raw.ptr & 1) == 0) return -1;
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
#endif
}

}  // namespace

// The expected slots run from 2 to 32 without a gap, and the two reserved members are listed so
// that their places stay taken. Inserting or removing a method in the middle shifts each one after
// it.
TEST(DataProviderInterfaceTest, EveryOperationSitsInItsSlot) {
    // Slots 0 and 1 are the two destructors.
    const std::vector<std::pair<long, long>> slots = {
        {vtableSlot(&P::reservedSlot2), 2},
        {vtableSlot(&P::findUserByCredential), 3},
        {vtableSlot(&P::getKeyData), 4},
        {vtableSlot(&P::getSchedules), 5},
        {vtableSlot(&P::getHolidays), 6},
        {vtableSlot(&P::isPublicPin), 7},
        {vtableSlot(&P::isLatchPin), 8},
        {vtableSlot(&P::reservedSlot9), 9},
        {vtableSlot(&P::getPublicPinRelays), 10},
        {vtableSlot(&P::getAuthConfig), 11},
        {vtableSlot(&P::getLockedRelays), 12},
        {vtableSlot(&P::getEntryRecord), 13},
        {vtableSlot(&P::purgeEntryRecords), 14},
        {vtableSlot(&P::isRelayHolidayExempt), 15},
        {vtableSlot(&P::getUnlockTypeForbiddenRelays), 16},
        {vtableSlot(&P::getDtmfConfig), 17},
        {vtableSlot(&P::checkDtmfWhitelist), 18},
        {vtableSlot(&P::findDtmfReportingUser), 19},
        {vtableSlot(&P::checkDtmfVisitorPermission), 20},
        {vtableSlot(&P::findRemoteControlUser), 21},
        {vtableSlot(&P::requestTempKey), 22},
        {vtableSlot(&P::findTempKeyUser), 23},
        {vtableSlot(&P::getTempKeyDefaultTargets), 24},
        {vtableSlot(&P::getHttpOpenConfig), 25},
        {vtableSlot(&P::getReaderPriority), 26},
        {vtableSlot(&P::checkBleOpenInterval), 27},
        {vtableSlot(&P::recordBleOpen), 28},
        {vtableSlot(&P::requestAntiPassback), 29},
        {vtableSlot(&P::requestInterlock), 30},
        {vtableSlot(&P::requestParkingCheck), 31},
        {vtableSlot(&P::reportAuthResult), 32},
    };
    // The message gives the list index, which is two below the slot: entry 5 is isPublicPin in
    // slot 7.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].first, slots[i].second) << "entry " << i;
}
