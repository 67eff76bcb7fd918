#pragma once
// The "user" target: listing, edits, file transfer and QR codes of the
// device's users, kept by the host's IUserStore.

#include <atomic>

#include "newapi/INewApiHandler.h"

class NewUserHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;

private:
    void prepareQrCodeDir(HostContext* context);

    // Claimed by the first request; the process prepares "/tmp/qrcode" once.
    std::atomic<bool> qrCodeDirPrepared_{false};
};

INewApiHandler* getNewUserHandler();
const char* getNewUserHandlerTarget();
