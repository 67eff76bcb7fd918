// A host of auth_engine that knows nobody: a credential it has never seen is
// refused.

#include <cstdio>
#include <memory>

#include "LoadedFrom.h"
#include "auth_engine/AuthFacade.h"

using namespace auth_engine;

namespace {

// Overrides the provider calls with the emptiest answer their types allow: null, false, an empty
// list or an empty string. Out parameters are left as the caller passed them, so a true result
// here would also need its parameter filled in.
class NobodyKnown : public IDataProvider {
public:
    // The answer this host is about: no credential has a user, so the request below has to end in
    // a refusal.
    std::shared_ptr<UserData> findUserByCredential(const char*, const OpenDoorType&) override { return nullptr; }
    std::shared_ptr<KeyData> getKeyData(const std::string&, const int&, const int&) override { return nullptr; }
    std::vector<std::shared_ptr<ScheduleData>> getSchedules(const std::string&, const int&) override { return {}; }
    std::vector<HolidayData> getHolidays(const std::string&, const int&) override { return {}; }
    bool isPublicPin(const AuthRequest&) override { return false; }
    bool isLatchPin(const AuthRequest&, std::vector<std::string>&) override { return false; }
    std::vector<std::string> getPublicPinRelays() override { return {}; }
    // A default-built config, so the run depends on the library's own defaults and not on settings
    // made here.
    AuthConfig getAuthConfig() override { return AuthConfig(); }
    std::vector<std::string> getLockedRelays(const std::vector<std::string>&) override { return {}; }
    bool getEntryRecord(const std::string&, int64_t&) override { return false; }
    void purgeEntryRecords(const int64_t&) override {}
    bool isRelayHolidayExempt(const std::string&) override { return false; }
    std::vector<std::string> getUnlockTypeForbiddenRelays(const std::vector<std::string>&,
                                                          const OpenDoorType&) override {
        return {};
    }
    bool getDtmfConfig(DtmfConfig&) override { return false; }
    bool checkDtmfWhitelist(const DtmfWhitelistRequest&, DtmfWhitelistResult&) override { return false; }
    bool findDtmfReportingUser(const std::string&, UserData&) override { return false; }
    bool checkDtmfVisitorPermission(const DtmfVisitorPermissionRequest&, UserData&) override { return false; }
    bool findRemoteControlUser(const std::string&, UserData&, AuthContext&) override { return false; }
    // Returns without ever calling the callback, and the other requests that take one do the same.
    bool requestTempKey(AuthContext&, const AuthCallback&) override { return false; }
    bool findTempKeyUser(const TempKeyAuthData&, UserData&) override { return false; }
    bool getTempKeyDefaultTargets(std::vector<AuthTarget>&) override { return false; }
    bool getHttpOpenConfig(HttpOpenConfig&) override { return false; }
    bool getReaderPriority(std::vector<ReaderType>&) override { return false; }
    bool checkBleOpenInterval(const UserData&, const std::vector<std::string>&) override { return false; }
    bool recordBleOpen(const UserData&, const std::vector<std::string>&) override { return false; }
    std::string requestAntiPassback(const AuthRequest&, const UserData&, const AuthContext&, AuthCallback) override {
        return {};
    }
    std::string requestInterlock(const AuthRequest&, const std::string&, const AuthContext&, AuthCallback) override {
        return {};
    }
    std::string requestParkingCheck(const AuthRequest&, const UserData&, const std::string&, const AuthContext&,
                                    AuthCallback) override {
        return {};
    }
    void reportAuthResult(const AuthRequest&, const AuthResult&, const AuthContext&) override {}
};

}  // namespace

// Exits with 0 only when the library came from the install prefix, started up and refused the
// card.
int main() {
    // Comes first, because a result from some other copy of the library would say nothing about
    // the installed one.
    if (!consumer::loadedFromPrefix("libauth_engine.so.2")) return 1;
    AuthFacade& facade = AuthFacade::getInstance();
    // The provider has to be in place before authenticate() can look anyone up. Any value but 0 is
    // taken as a failed start.
    if (facade.init(std::make_shared<NobodyKnown>()) != 0) return 1;
    AuthResponse response = facade.authenticate("no-such-card", PIN, INTERNAL);
    // The response is held by value, so it can still be printed and compared after the reset.
    facade.reset();
    std::printf("unknown credential: result %d, \"%s\"\n", static_cast<int>(response.result),
                response.message.c_str());
    // Refusal is the success here: FAILED gives exit status 0, and any other result gives 1.
    return response.result == FAILED ? 0 : 1;
}
