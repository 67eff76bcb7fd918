/*
 * Keeps one process-wide table from step name to factory function, beside two fixed name lists.
 * Static registrations fill the table through add, and entries reads it back under the same mutex.
 * The order of its result comes from the creation list, not from the order of registration, which
 * differs with static initialisation.
 */
#include "auth_engine/ProcessorRegistry.h"

#include <map>
#include <mutex>

namespace auth_engine {

namespace {
struct Table {
    std::mutex mutex;
    std::map<std::string, ProcessorFactory> factories;
};

// Function-local so registrations from other translation units' static
// initialisers find it constructed.
Table& table() {
    static Table instance;
    return instance;
}
}  // namespace

void ProcessorRegistry::add(const std::string& name, ProcessorFactory factory) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A second registration under the same name replaces the first one without any sign.
    t.factories[name] = factory;
}

std::vector<std::pair<std::string, ProcessorFactory>> ProcessorRegistry::entries() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::pair<std::string, ProcessorFactory>> out;
    // Walks the list instead of the map, so a listed name without a factory is skipped, and a
    // registered name that is not listed is never returned.
    for (const std::string& name : creationOrder()) {
        auto it = t.factories.find(name);
        if (it != t.factories.end()) out.emplace_back(name, it->second);
    }
    return out;
}

const std::vector<std::string>& ProcessorRegistry::creationOrder() {
    static const std::vector<std::string> order = {"UserLookup",
                                                   "Dtmf",
                                                   "RemoteControl",
                                                   "TempKey",
                                                   "Http",
                                                   "Input",
                                                   "DoubleAuth",
                                                   "TimeCheck",
                                                   "BleInterval",
                                                   "VirtualDoor",
                                                   "HolidayCheck",
                                                   "UnlockType",
                                                   "LockDown",
                                                   "EntryRestriction",
                                                   "AntiPassback",
                                                   "Interlock",
                                                   "ParkingRestriction"};
    return order;
}

const std::vector<std::string>& ProcessorRegistry::defaultChain() {
    // Differs from the creation order in sequence, with UserLookup sixth here but first there, and
    // in content: AntiPassback, Interlock and ParkingRestriction can be created but are not linked
    // by default.
    static const std::vector<std::string> chain = {
        "Dtmf",       "RemoteControl",   "TempKey",   "Http",        "Input",        "UserLookup",
        "DoubleAuth", "VirtualDoor",     "TimeCheck", "BleInterval", "HolidayCheck", "UnlockType",
        "LockDown",   "EntryRestriction"};
    return chain;
}

}  // namespace auth_engine
