#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"

namespace auth_engine {

// Implemented by the host: every piece of data and every peer check reaches the
// engine through here. The declaration order is the vtable layout hosts rely on,
// and so is the way each argument is passed: by const reference (plain ints and
// enumerations included) unless it is filled by the host, writable, or one of the
// callbacks of the three peer checks, which the host keeps by value.
class AUTH_ENGINE_API IDataProvider {
public:
    virtual ~IDataProvider() = default;

    // Reserved slot; the engine never calls it.
    virtual void reservedSlot2() {}
    // The credential arrives as a character string: an embedded NUL byte ends it.
    virtual std::shared_ptr<UserData> findUserByCredential(const char* credential,
                                                           const OpenDoorType& openDoorType) = 0;
    virtual std::shared_ptr<KeyData> getKeyData(const std::string& credential, const int& reserved,
                                                const int& userType) = 0;
    virtual std::vector<std::shared_ptr<ScheduleData>> getSchedules(const std::string& scheduleRef,
                                                                    const int& userType) = 0;
    virtual std::vector<HolidayData> getHolidays(const std::string& holidayKey, const int& userType) = 0;
    virtual bool isPublicPin(const AuthRequest& request) = 0;
    virtual bool isLatchPin(const AuthRequest& request, std::vector<std::string>& relays) = 0;
    // Reserved slot; the engine never calls it.
    virtual void reservedSlot9() {}
    virtual std::vector<std::string> getPublicPinRelays() = 0;
    virtual AuthConfig getAuthConfig() = 0;
    virtual std::vector<std::string> getLockedRelays(const std::vector<std::string>& relays) = 0;
    virtual bool getEntryRecord(const std::string& userKey, int64_t& recordUptimeMs) = 0;
    virtual void purgeEntryRecords(const int64_t& cutoffUptimeMs) = 0;
    virtual bool isRelayHolidayExempt(const std::string& relay) = 0;
    virtual std::vector<std::string> getUnlockTypeForbiddenRelays(const std::vector<std::string>& relays,
                                                                  const OpenDoorType& openDoorType) = 0;
    virtual bool getDtmfConfig(DtmfConfig& config) = 0;
    virtual bool checkDtmfWhitelist(const DtmfWhitelistRequest& request, DtmfWhitelistResult& result) = 0;
    virtual bool findDtmfReportingUser(const std::string& remoteUsername, UserData& user) = 0;
    virtual bool checkDtmfVisitorPermission(const DtmfVisitorPermissionRequest& request, UserData& user) = 0;
    virtual bool findRemoteControlUser(const std::string& remoteUserId, UserData& user,
                                       AuthContext& context) = 0;
    virtual bool requestTempKey(AuthContext& context, const AuthCallback& callback) = 0;
    virtual bool findTempKeyUser(const TempKeyAuthData& data, UserData& user) = 0;
    // The engine does not read the result.
    virtual bool getTempKeyDefaultTargets(std::vector<AuthTarget>& targets) = 0;
    virtual bool getHttpOpenConfig(HttpOpenConfig& config) = 0;
    virtual bool getReaderPriority(std::vector<ReaderType>& readers) = 0;
    virtual bool checkBleOpenInterval(const UserData& user, const std::vector<std::string>& relays) = 0;
    // The engine does not read the result.
    virtual bool recordBleOpen(const UserData& user, const std::vector<std::string>& relays) = 0;
    // The three peer checks return at once; an empty string means not sent.
    virtual std::string requestAntiPassback(const AuthRequest& request, const UserData& user,
                                            const AuthContext& context, AuthCallback callback) = 0;
    virtual std::string requestInterlock(const AuthRequest& request, const std::string& relay,
                                         const AuthContext& context, AuthCallback callback) = 0;
    virtual std::string requestParkingCheck(const AuthRequest& request, const UserData& user,
                                            const std::string& plate, const AuthContext& context,
                                            AuthCallback callback) = 0;
    virtual void reportAuthResult(const AuthRequest& request, const AuthResult& result,
                                  const AuthContext& context) = 0;
};

}  // namespace auth_engine
