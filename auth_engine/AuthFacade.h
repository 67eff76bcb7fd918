#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"
#include "auth_engine/IDataProvider.h"

namespace auth_engine {

class AuthEngine;

// Process-wide entry point of the library.
class AUTH_ENGINE_API AuthFacade {
public:
    static AuthFacade& getInstance();

    int init(std::shared_ptr<IDataProvider> provider);
    void reloadConfig();
    AuthResponse authenticate(const std::string& credential, OpenDoorType openDoorType,
                              ReaderType readerType);
    std::string authenticateAsync(const std::string& credential, OpenDoorType openDoorType,
                                  ReaderType readerType, AuthCallback callback);
    AuthResponse authenticate(const AuthRequest& request);
    std::string authenticateAsync(const AuthRequest& request, AuthCallback callback);
    std::string verifyInterlockTargets(const AuthRequest& request, const std::vector<AuthTarget>& targets,
                                       const AuthCallback& callback);
    AuthResponse handleDoubleAuthTimeout(const std::string& pendingId);
    AuthResponse cancelDoubleAuth(const std::string& pendingId, const std::string& reason);
    void handleAsyncResult(const std::string& id, AsyncRequestType type, AuthResult result,
                           const AuthResponse& response, const AuthContext& context);
    void handleAsyncResult(const std::string& id, AuthResult result, const AuthResponse& response,
                           const AuthContext& context);
    void handleUnlockOptionsResponse(const std::string& optionsId,
                                     const std::vector<std::string>& chosenRelays);
    void reset();
    // Replaces the chain; for an idle engine. "Interlock" is not meant for such
    // chains: it has no resumption branch and asks again whenever resumed.
    void setProcessorChain(const std::vector<std::string>& names);
    bool isReady() const;

    AuthFacade(const AuthFacade&) = delete;
    AuthFacade& operator=(const AuthFacade&) = delete;

private:
    AuthFacade();
    ~AuthFacade();
    std::shared_ptr<AuthEngine> current() const;

    // Shared rather than sole ownership so that a call racing with reset keeps
    // the engine it started with alive until it returns.
    std::shared_ptr<AuthEngine> engine;
    bool initialized = false;
    mutable std::mutex mutex;
};

}  // namespace auth_engine
