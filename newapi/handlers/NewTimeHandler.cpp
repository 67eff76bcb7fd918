/*
 * Reads and changes the device's time settings. A get gathers the clock, zone and NTP values and
 * flattens the host's zone list into one text. A set applies the parameters that are present in a
 * fixed order: display formats, zone, automatic or manual time, then the NTP server, with a final
 * call that applies the settings. Requests from the API and from other requesters take different
 * routes for the zone.
 */
#include "newapi/handlers/NewTimeHandler.h"

#include <string>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"

namespace {

// Buffer size for each text read by get.
const int32_t kTextSize = 128;

// Appends "value<TAB>key&" per zone to the list text.
int appendTimeZone(const ConfigItem* item, void* userData) {
    // A null item is skipped; returning 1 keeps the enumeration going. An item with value "A" and
    // key "B" adds A, a tab, B and an ampersand.
    if (!item) return 1;
    std::string& list = *static_cast<std::string*>(userData);
    // Appending a null char pointer to a std::string is undefined, so a null becomes an empty
    // field and the separators stay in place.
    list += item->value ? item->value : "";
    list += '\t';
    list += item->key ? item->key : "";
    list += '&';
    return 1;
}

int get(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    data.set("local_time", readHostText(kTextSize, [context](char* buffer, int32_t n) {
                 context->system()->getLocalTime(buffer, n);
             }));
    data.set("auto_time", context->system()->isAutoTimeEnabled());
    // Kept in a variable because it is both a reply value and an argument to the zone enumeration.
    const std::string zone =
        readHostText(kTextSize, [context](char* buffer, int32_t n) { context->settings()->getTimeZone(buffer, n); });
    data.set("timezone_id", zone);
    std::string list;
    int32_t outA = 0, outB = 0;
    // A refused enumeration may have appended some zones already, so the partial list is dropped.
    if (!context->settings()->enumerateTimeZones(zone.c_str(), appendTimeZone, &list, &outA, &outB))
        list.clear();
    data.set("timezone_display_list", list);
    data.set("ntp_server1", readHostText(kTextSize, [context](char* buffer, int32_t n) {
                 context->settings()->getNtpServer(buffer, n);
             }));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

const char* dateFormatText(int32_t format) {
    // Codes other than 0, 2 and 6 give an empty text. That includes 1, the fallback set uses when
    // reading date_format.
    switch (format) {
        case 0:
            return "yyyy-MM-dd";
        case 2:
            return "dd-MM-yyyy";
        case 6:
            return "MM-dd-yyyy";
        default:
            return "";
    }
}

// The host validates the clock texts it is given; they pass as they came.
int set(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const ApiValue& params = request.params;
    const std::string zone = getString(params, "timezone_id", "");
    const bool hasAuto = params.has("auto_time");
    const std::string autoText = getString(params, "auto_time", "");
    // The leading number of the text, read the way getInt reads texts (a Bool
    // or an Int gives the same number as its text would).
    const int32_t autoValue = hasAuto ? getInt(params, "auto_time", 0) : 0;
    // A substring test: "-10" is zone-only as well.
    const bool zoneOnly = hasAuto && autoText.find("-1") != std::string::npos && !request.fromApi;

    // The formats are handled before the zone-only return, so they take effect in that case too.
    if (params.has("time_format")) context->commands()->setTimeFormat(getInt(params, "time_format", 0));
    if (params.has("date_format")) context->commands()->setDateFormat(dateFormatText(getInt(params, "date_format", 1)));

    // Read before anything is changed: both the notices and the comparison further down need the
    // earlier state.
    const int32_t currentAuto = context->system()->isAutoTimeEnabled();
    // For a non-API request this points into the request's own string, so it must not be kept
    // beyond the request.
    const char* const source = request.fromApi ? "API" : request.requester.c_str();
    // Applies the zone, then stores it, and sends the notice only if storing returns non-zero. The
    // notice carries 2 when automatic time was on and 1 otherwise.
    auto applyZone = [&]() {
        context->commands()->applyTimeZone(zone.c_str());
        if (context->settings()->setTimeZone(zone.c_str()) != 0)
            context->commands()->notifyTimeChanged(currentAuto == 1 ? 2 : 1, source);
    };

    // Ends the request early: the NTP server and the final apply call are not reached.
    if (zoneOnly) {
        applyZone();
        setResultData(result, 0, request.action, "OK", ApiValue::makeObject());
        return 0;
    }
    // Only API requests change the zone here; others do so through the zone-only route above.
    if (params.has("timezone_id") && request.fromApi) applyZone();
    // Any other number leaves automatic time as it is: auto_time "3" is ignored and the request
    // still answers "OK".
    if (hasAuto && (autoValue == 0 || autoValue == 1)) {
        // Going from 1 to 1 sends no notice. Going from 0 to 0 does, because the clock text is set
        // again below.
        if (currentAuto != autoValue || currentAuto == 0)
            context->commands()->notifyTimeChanged(autoValue == 1 ? 2 : 1, source);
        context->commands()->setAutoTime(autoValue);
        // Automatic time is switched off first, and only then is the manual clock text passed on.
        if (autoValue == 0) context->commands()->setLocalTime(getString(params, "local_time", "").c_str());
    }
    if (params.has("ntp_server1")) {
        const std::string server = getString(params, "ntp_server1", "");
        // The server goes to the command service and is also saved through the settings service;
        // both calls get the same text.
        context->commands()->setNtpServer(server.c_str());
        context->settings()->saveNtpServer(server);
    }
    // Comes last, after the zone, clock and server changes above have been handed over.
    context->settings()->applyTimeSettings();
    setResultData(result, 0, request.action, "OK", ApiValue::makeObject());
    return 0;
}

}  // namespace

int NewTimeHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return get(request, context, result);
    if (request.action == "set") return set(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewTimeHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The handler also drives the system and command services.
    return isServiceSupported(context->settings()) && context->system() && context->commands();
}

INewApiHandler* getNewTimeHandler() {
    // Shared by all callers and never to be deleted by them.
    static NewTimeHandler handler;
    return &handler;
}

const char* getNewTimeHandlerTarget() {
    return "time";
}
