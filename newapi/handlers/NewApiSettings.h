#pragma once
// Settings items between request parameters, answers and the host's settings
// service, shared by the handlers that read and write settings groups.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiRecords.h"
#include "newapi/ApiValue.h"
#include "newapi/HostContext.h"

// A list of ConfigItem that owns its values and points at its keys where
// they already live, in the parameters it was read from: a request of many
// keys is not copied twice. The list can be handed to the host as it is.
class ConfigItemList {
public:
    // What one item holds beyond its value's text.
    static constexpr std::size_t kItemBytes = sizeof(std::pair<const char*, std::string>) + sizeof(ConfigItem);

    explicit ConfigItemList(std::size_t expected = 0) { texts_.reserve(expected); }
    // key must outlive the list.
    void add(const std::string& key, std::string value);
    // Null when the list is empty, as the host expects. Valid until the list
    // changes; it points into this list, so a copy builds its own.
    const ConfigItem* data();
    int32_t count() const { return static_cast<int32_t>(texts_.size()); }
    bool empty() const { return texts_.empty(); }

private:
    std::vector<std::pair<const char*, std::string>> texts_;
    std::vector<ConfigItem> items_;
};

// Every parameter member except "target" and "action", in key order, as an
// item; Object and Array members give "". The items point at params' keys,
// so params must outlive them. Whether an empty list goes to the host is the
// caller's choice.
ConfigItemList configItemsFromParams(const ApiValue& params);

// Answers a settings group's "set" by whether the host applied the items.
int answerSettingsSet(const ApiRequest& request, ApiResult* result, bool applied, const std::string& failMessage);

// Host callback adding one delivered item to the Object behind userData as a
// String: an item or key that is null is skipped, a null value reads as "".
// Always goes on (1).
int collectStringSetting(const ConfigItem* item, void* userData);

// The user data of a status collection.
struct IntSettingCollector {
    ApiValue collected = ApiValue::makeObject();
    bool ok = true;
    int32_t count = 0;
};

// Host callback adding one status item as an Int. A missing item or key, or
// a key already collected, spoils the collection (ok false) and stops it.
int collectIntSetting(const StatusItem* item, void* userData);

// Data of a relay or input "status": the host's own collection when it went
// through and delivered something, else prefix + "A", "B", "C" from states().
template <typename States>
ApiValue statusData(bool delivered, const IntSettingCollector& collector, const std::string& prefix,
                    States states) {
    if (delivered && collector.ok && collector.count > 0) return collector.collected;
    const auto values = states();
    ApiValue data = ApiValue::makeObject();
    data.set(prefix + "A", ApiValue(static_cast<int32_t>(values[0])));
    data.set(prefix + "B", ApiValue(static_cast<int32_t>(values[1])));
    data.set(prefix + "C", ApiValue(static_cast<int32_t>(values[2])));
    return data;
}
