#include "newapi/NewApiHandlers.h"

// Each handler adds its accessor pair here, keeping the documented table's
// order (config, system, time, relay, input, sip, log, calllog, doorlog,
// eventlog, user, schedule, group, contact, pcap, firmware, filetool, call,
// dialreplace, upgrade_advance). Until a target's handler exists, the
// dispatcher answers it as a target without a handler.
const std::vector<NewApiHandlerEntry>& newApiHandlerList() {
    static const std::vector<NewApiHandlerEntry> list;
    return list;
}
