/*
 * Reports the device's identity, network, SIP and clock state, and passes on reboot requests. The
 * large info reply is built from many small reads of the settings, network and system services,
 * grouped into nested objects before being put into the result. The status action returns just the
 * two clock values. Nothing is cached, so each request asks the host again.
 */
#include "newapi/handlers/NewSystemHandler.h"

#include <string>

#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"

namespace {

// Default buffer size for text reads; a caller of settingsText can pass another.
const int32_t kTextSize = 256;

// Reads a settings text of kTextSize bytes.
template <typename Getter>
std::string settingsText(HostContext* context, Getter getter, int32_t size = kTextSize) {
    // The getter is a pointer to a member of the settings service, called on the current context's
    // service. It must therefore take just a buffer and a size; getters with further arguments,
    // such as an account index, need their own lambda as in sipAccount.
    return readHostText(size, [context, getter](char* buffer, int32_t n) { (context->settings()->*getter)(buffer, n); });
}

// Builds one account's object; account is zero-based, while the published keys start at Account1.
ApiValue sipAccount(HostContext* context, int32_t account) {
    ApiValue object = ApiValue::makeObject();
    object.set("UserName", readHostText(kTextSize, [context, account](char* buffer, int32_t n) {
                   context->settings()->getSipUserName(account, buffer, n);
               }));
    // Asked for first because the server text is read by account and server index together. The
    // reply thus shows the server at the index the host reports, not a fixed one.
    const int32_t serverIndex = context->settings()->getSipServerIndex(account);
    object.set("SipServer", readHostText(kTextSize, [context, account, serverIndex](char* buffer, int32_t n) {
                   context->settings()->getSipServer(account, serverIndex, buffer, n);
               }));
    object.set("Status", readHostText(kTextSize, [context, account](char* buffer, int32_t n) {
                   context->settings()->getSipStatus(account, buffer, n);
               }));
    return object;
}

// Read in the order the host's services expect them, one after another.
int info(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue status = ApiValue::makeObject();
    status.set("Model", readHostText(kTextSize, [context](char* buffer, int32_t n) {
                   // The model name comes from the network service, so settingsText cannot be used
                   // for it.
                   context->network()->getModelName(buffer, n);
               }));
    status.set("MAC", settingsText(context, &ISettingsService::getMacAddress));
    status.set("FirmwareVersion", settingsText(context, &ISettingsService::getFirmwareVersion));
    status.set("HardwareVersion", settingsText(context, &ISettingsService::getHardwareVersion));
    // Stored as the host returns it, without the text buffer used for the neighbouring fields.
    status.set("RemoteDebugStatus", context->settings()->getRemoteDebugStatus());
    status.set("Uptime", readHostText(kTextSize, [context](char* buffer, int32_t n) {
                   context->system()->getUptimeText(buffer, n);
               }));
    status.set("TelnetActive", context->system()->isTelnetActive());
    status.set("Location", settingsText(context, &ISettingsService::getLocation));
    // The one text here read with a 64-byte buffer instead of the default.
    status.set("SystemVersion", settingsText(context, &ISettingsService::getSystemVersion, 64));

    ApiValue lan = ApiValue::makeObject();
    lan.set("PortType", settingsText(context, &ISettingsService::getPortType));
    lan.set("LinkStatus", settingsText(context, &ISettingsService::getLinkStatus));
    // Of the LAN values, this address alone is read from the network service; the others are
    // settings texts.
    lan.set("IPAddress", readHostText(kTextSize, [context](char* buffer, int32_t n) {
                context->network()->getHostAddress(buffer, n);
            }));
    lan.set("SubnetMask", settingsText(context, &ISettingsService::getSubnetMask));
    lan.set("Gateway", settingsText(context, &ISettingsService::getGateway));
    lan.set("DNS1", settingsText(context, &ISettingsService::getDns1));
    lan.set("DNS2", settingsText(context, &ISettingsService::getDns2));
    lan.set("DHCP", settingsText(context, &ISettingsService::getDhcpState));

    ApiValue data = ApiValue::makeObject();
    data.set("Status", status);
    data.set("Lan", lan);
    // Any non-zero count adds both accounts, so a count of 1 still produces Account2. With a count
    // of 0 both keys are absent, and clients must allow for that.
    if (context->network()->getSipAccountCount() != 0) {
        data.set("Account1", sipAccount(context, 0));
        data.set("Account2", sipAccount(context, 1));
    }
    ApiValue door = ApiValue::makeObject();
    door.set("LocationCommunity", settingsText(context, &ISettingsService::getLocationCommunity));
    door.set("LocationStreet", settingsText(context, &ISettingsService::getLocationStreet));
    data.set("DoorSetting", door);
    // The reply is "OK" regardless of what the single reads delivered, since none of them is
    // checked.
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    data.set("SystemTime", context->system()->getSystemTime());
    // Uptime in seconds here, whereas info gives it as a text under the differently spelled key
    // "Uptime".
    data.set("UpTime", context->system()->getUptimeSeconds());
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int reboot(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Requested before the reply is filled in. The call's outcome is not read, so the "OK" means
    // that the request was passed on, not that a restart took place.
    context->system()->reboot(5);
    setResult(result, 0, request.action, "OK");
    return 0;
}

}  // namespace

int NewSystemHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "info") return info(request, context, result);
    if (request.action == "status") return status(request, context, result);
    if (request.action == "reboot") return reboot(request, context, result);
    // Unknown actions end here with an error in the result and a return of -1.
    setError(result, "Not Support");
    return -1;
}

bool NewSystemHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The handler also reads the settings and network services.
    return isServiceSupported(context->system()) && context->settings() && context->network();
}

INewApiHandler* getNewSystemHandler() {
    // A function-local static: built once, on the first call, and valid for later callers without
    // being freed.
    static NewSystemHandler handler;
    return &handler;
}

const char* getNewSystemHandlerTarget() {
    return "system";
}
