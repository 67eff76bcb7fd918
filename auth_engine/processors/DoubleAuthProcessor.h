#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth_engine/DoubleAuthControl.h"
#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {

// The configuration's doubleAuthMode: which two factors, in which order.
enum DoubleAuthMode : int {
    DOUBLE_AUTH_OFF = 0,
    DOUBLE_AUTH_9_THEN_1 = 1,
    DOUBLE_AUTH_9_THEN_4 = 2,
    DOUBLE_AUTH_4_THEN_1 = 3,
    DOUBLE_AUTH_1_THEN_4 = 4,
    DOUBLE_AUTH_4_THEN_9 = 5,
};

namespace processors {

struct DoubleAuthPendingState {
    std::string pendingId;
    int32_t mode = 0;
    int32_t firstType = 0;
    int32_t nextType = 0;
    int32_t readerType = 0;
    int32_t direction = 0;
    int64_t createdMs = 0;
    int64_t expireMs = 0;
    std::shared_ptr<UserData> user;
    std::string firstCredential;
};

// Two credentials of different kinds, in a fixed order, within a time limit.
// The first one is parked as the single pending state; the second, from the
// same user, lets the chain go on as that user.
//
// A pending response carries the first factor's credential back to the host in
// `pendingCredential`; hosts must not log it.
class DoubleAuthProcessor : public IAuthProcessor, public DoubleAuthControl {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "DoubleAuth"; }

    AuthResponse handleTimeout(const std::string& pendingId) override;
    AuthResponse cancel(const std::string& pendingId, const std::string& reason) override;
    void reset();
    int pendingCount() const;

    // Origin of a credential read from a QR code.
    static constexpr int kQrCodeOrigin = 4;

    static int64_t nowMs();
    static bool matchesFactor(int openDoorType, int factor);
    static bool isParticipatingType(int openDoorType);
    static int composeReader(int firstReader, int secondReader, IDataProvider& provider);
    static bool isSameUser(const UserData& a, const UserData& b);

private:
    AuthResult completePending(AuthContext& context, IDataProvider& provider, const std::string& explicitId,
                               int mode);
    AuthResponse endPending(const std::string& pendingId, AuthFailCode code, const std::string& message,
                            bool withScheduleRelays);
    std::string generatePendingId();
    void lazyCleanup(int64_t now);

    // Host threads end states through the engine while the worker runs factors.
    mutable std::mutex mutex;
    std::map<std::string, DoubleAuthPendingState> pending;
};

}  // namespace processors
}  // namespace auth_engine
