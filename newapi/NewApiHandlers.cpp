#include "newapi/NewApiHandlers.h"

#include "newapi/NewCallHandler.h"
#include "newapi/NewConfigHandler.h"
#include "newapi/NewFileToolHandler.h"
#include "newapi/NewFirmwareHandler.h"
#include "newapi/NewInputHandler.h"
#include "newapi/NewLogHandler.h"
#include "newapi/NewPcapHandler.h"
#include "newapi/NewRelayHandler.h"
#include "newapi/NewSipHandler.h"
#include "newapi/NewSystemHandler.h"
#include "newapi/NewTimeHandler.h"
#include "newapi/NewUpgradeAdvancedHandler.h"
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
    return list;
}
