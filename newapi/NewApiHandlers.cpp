#include "newapi/NewApiHandlers.h"

#include "newapi/NewConfigHandler.h"
#include "newapi/NewFirmwareHandler.h"
#include "newapi/NewInputHandler.h"
#include "newapi/NewLogHandler.h"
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

// Each handler adds its accessor pair here, keeping the documented table's
// order (config, system, time, relay, input, sip, log, calllog, doorlog,
// eventlog, user, schedule, group, contact, pcap, firmware, filetool, call,
// dialreplace, upgrade_advance). Until a target's handler exists, the
// dispatcher answers it as a target without a handler.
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
        {getNewFirmwareHandlerTarget, getNewFirmwareHandler},
        {getNewDialReplaceHandlerTarget, getNewDialReplaceHandler},
        {getNewUpgradeAdvancedHandlerTarget, getNewUpgradeAdvancedHandler},
    };
    return list;
}
