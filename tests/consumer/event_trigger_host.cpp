// A host of event_trigger: a rule storage opened on a fresh file.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LoadedFrom.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"

int main() {
    if (!consumer::loadedFromPrefix("libevent_trigger.so.1")) return 1;
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/event-trigger-host-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string db = std::string(dir) + "/rules.db";
    bool ok = false;
    {
        std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
        EventTriggerRuleConfigMeta meta;
        // Stops at the first step that fails, so the meta data is read only from an opened
        // storage.
        ok = storage && storage->Open(db) && storage->LoadConfigMeta(&meta);
        if (storage) storage->Close();
    }
    std::printf("rule storage on %s: %s\n", db.c_str(), ok ? "opened" : "failed");
    unlink(db.c_str());
    // rmdir() removes only an empty directory, so the database file has to go first.
    rmdir(dir);
    return ok ? 0 : 1;
}
