// Rule files come from a remote service: feed the parser arbitrary text and
// check the model it gives back against the rules it promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "FuzzSeedReplay.h"
#include "event_trigger/EventTriggerRuleParser.h"

namespace {


void CheckModel(const EventTriggerRuleConfigModel& model, bool ok) {
    const auto& meta = model.meta;
    fuzzRequire(meta.warningSummary.size() <= 1024, "summary longer than 1024");
    fuzzRequire(!ok || meta.ruleCount == static_cast<int32_t>(model.rules.size()),
            "ruleCount differs from rules");
    std::set<std::string> keys;
    for (const auto& rule : model.rules) {
        fuzzRequire(rule.sourceType >= 0 && rule.sourceType <= 3, "source type");
        fuzzRequire(rule.sourceIndex >= 1, "source index");
        fuzzRequire(IsValidEventType(rule.eventType), "event type");
        fuzzRequire(!rule.eventUuid.empty(), "empty uuid");
        fuzzRequire(rule.needReportPic == 0 || rule.needReportPic == 1, "needReportPic");
        fuzzRequire(rule.frequencyTime >= 0, "frequency time");
        fuzzRequire(rule.frequencyUnit == 0 || rule.frequencyUnit == 1, "frequency unit");
        fuzzRequire(keys.insert(MakeDuplicateKey(rule.sourceType, rule.sourceIndex, rule.eventUuid)).second,
                "duplicate key");
    }
    for (const auto& entry : model.conditions) {
        fuzzRequire(entry.first < model.rules.size(), "condition key beyond rules");
        fuzzRequire(!entry.second.empty(), "empty condition list");
        for (const auto& c : entry.second) fuzzRequire(!c.conditionValue.empty(), "empty condition value");
    }
    for (const auto& entry : model.schedules) {
        fuzzRequire(entry.first < model.rules.size(), "schedule key beyond rules");
        for (const auto& s : entry.second) {
            fuzzRequire(s.dailyStartSec >= 0 && s.dailyStartSec <= s.dailyEndSec && s.dailyEndSec <= 86399,
                    "daily");
            fuzzRequire(s.weeklyMask > 0 && s.weeklyMask <= 127, "weekly");
            fuzzRequire(s.dateStart <= s.dateEnd, "date");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static EventTriggerRuleParser parser(nullptr);
    EventTriggerRuleConfigInfo info;
    EventTriggerRuleConfigModel model;
    const bool ok = parser.Parse(std::string(reinterpret_cast<const char*>(data), size), info, &model);
    CheckModel(model, ok);
    return 0;
}

#ifndef EVENT_TRIGGER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
