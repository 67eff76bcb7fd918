/*
 * Turns request parameters into item lists the host can read, and gathers the items the host
 * delivers through callbacks into answer objects.
 */
#include "newapi/handlers/NewApiSettings.h"

#include <utility>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"

void ConfigItemList::add(const std::string& key, std::string value) {
    texts_.emplace_back(key.c_str(), std::move(value));
}

const ConfigItem* ConfigItemList::data() {
    // Taken afresh each time: adding or copying moves the texts.
    items_.clear();
    items_.reserve(texts_.size());
    // Both pointers are borrowed: the key from the parameters, the value from texts_. A short
    // string may keep its characters inside the string object, so even moving one can invalidate
    // its pointer.
    for (const auto& text : texts_) items_.push_back(ConfigItem{text.first, text.second.c_str()});
    return items_.empty() ? nullptr : items_.data();
}

ConfigItemList configItemsFromParams(const ApiValue& params) {
    // Reserves room for all members, including the two skipped below, so adding never reallocates.
    ConfigItemList list(params.size());
    for (const auto& member : params.members()) {
        if (member.first == "target" || member.first == "action") continue;
        list.add(member.first, getString(params, member.first, ""));
    }
    return list;
}

int collectStringSetting(const ConfigItem* item, void* userData) {
    ApiValue* object = static_cast<ApiValue*>(userData);
    if (item && object && item->key) object->set(item->key, ApiValue(item->value ? item->value : ""));
    return 1;
}

int answerSettingsSet(const ApiRequest& request, ApiResult* result, bool applied, const std::string& failMessage) {
    if (applied)
        setResult(result, 0, request.action, "OK");
    else
        setResult(result, -1, request.action, failMessage);
    return 0;
}

int collectIntSetting(const StatusItem* item, void* userData) {
    IntSettingCollector* collector = static_cast<IntSettingCollector*>(userData);
    if (!item || !item->key || !collector || collector->collected.has(item->key)) {
        // Clearing ok makes statusData drop the items gathered so far and read the states instead,
        // so a partial collection is never answered.
        if (collector) collector->ok = false;
        return 0;
    }
    collector->collected.set(item->key, ApiValue(item->value));
    ++collector->count;
    return 1;
}
