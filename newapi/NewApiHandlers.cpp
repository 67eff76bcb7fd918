/*
 * Supplies the one list that ties each target name to its handler, as pairs of accessor functions.
 * NewApiCbb's default constructor walks it, calls both functions of each entry and registers the
 * outcome with its dispatcher.
 */
#include "newapi/NewApiHandlers.h"

#include "newapi/handlers/NewCallHandler.h"
#include "newapi/handlers/NewConfigHandler.h"
#include "newapi/handlers/NewFileToolHandler.h"
#include "newapi/handlers/NewFirmwareHandler.h"
#include "newapi/handlers/NewInputHandler.h"
#include "newapi/handlers/NewLogHandler.h"
#include "newapi/handlers/NewPcapHandler.h"
#include "newapi/handlers/NewRelayHandler.h"
#include "newapi/handlers/NewSipHandler.h"
#include "newapi/handlers/NewSystemHandler.h"
#include "newapi/handlers/NewTimeHandler.h"
#include "newapi/handlers/NewUpgradeAdvancedHandler.h"
#include "newapi/handlers/NewCallLogHandler.h"
#include "newapi/handlers/NewDoorLogHandler.h"
#include "newapi/handlers/NewEventLogHandler.h"
#include "newapi/handlers/NewScheduleHandler.h"
#include "newapi/handlers/NewContactHandler.h"
#include "newapi/handlers/NewDialReplaceHandler.h"
#include "newapi/handlers/NewGroupHandler.h"
#include "newapi/handlers/NewUserHandler.h"

// Every handler's accessor pair, in the documented table's order (config,
// system, time, relay, input, sip, log, calllog, doorlog, eventlog, user,
// schedule, group, contact, pcap, firmware, filetool, call, dialreplace,
// upgrade_advance).
const std::vector<NewApiHandlerEntry>& newApiHandlerList() {
    // Built on the first call and shared by later ones; the initialisation of a local static is
    // thread-safe. The entries name the accessors without calling them, so building the list
    // creates no handler. Order does not affect routing, because the dispatcher keeps its handlers
    // in a map; it would matter only if two accessors gave the same name, when the earlier entry
    // wins. In each row the target accessor comes first and must belong to the same handler as the
    // second.
    static const std::vector<NewApiHandlerEntry> list = {
        {getNewConfigHandlerTarget, getNewConfigHandler},
        {getNewSystemHandlerTarget, getNewSystemHandler},
        {getNewTimeHandlerTarget, getNewTimeHandler},
        {getNewRelayHandlerTarget, getNewRelayHandler},
        {getNewInputHandlerTarget, getNewInputHandler},
        {getNewSipHandlerTarget, getNewSipHandler},
        {getNewLogHandlerTarget, getNewLogHandler},
        {getNewCallLogHandlerTarget, getNewCallLogHandler},
        {getNewDoorLogHandlerTarget, getNewDoorLogHandler},
        {getNewEventLogHandlerTarget, getNewEventLogHandler},
        {getNewUserHandlerTarget, getNewUserHandler},
        {getNewScheduleHandlerTarget, getNewScheduleHandler},
        {getNewGroupHandlerTarget, getNewGroupHandler},
        {getNewContactHandlerTarget, getNewContactHandler},
        {getNewPcapHandlerTarget, getNewPcapHandler},
        {getNewFirmwareHandlerTarget, getNewFirmwareHandler},
        {getNewFileToolHandlerTarget, getNewFileToolHandler},
        {getNewCallHandlerTarget, getNewCallHandler},
        {getNewDialReplaceHandlerTarget, getNewDialReplaceHandler},
        {getNewUpgradeAdvancedHandlerTarget, getNewUpgradeAdvancedHandler},
    };
    // Callers get a reference to the static list, not a copy, and it stays valid after the call
    // returns.
    return list;
}
