/*
 * Checks how request parameters turn into the key and text items handed to the host, and how items
 * coming back are gathered into a JSON object. Parsed JSON goes through configItemsFromParams, and
 * itemsOf copies the result into plain pairs for comparison. In the other direction
 * collectStringSetting fills an ApiValue, which is then serialized.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/handlers/NewApiSettings.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs itemsOf(ConfigItemList list) {
    Pairs pairs;
    const ConfigItem* items = list.data();
    for (int32_t i = 0; i < list.count(); ++i) pairs.emplace_back(items[i].key, items[i].value);
    return pairs;
}

TEST(ConfigItems, ParametersBecomeItemsInKeyOrderWithoutTargetAndAction) {
    const ApiValue params = parseJsonText(
        R"({"target": "relay", "action": "set", "b": 7, "a": "x", "c": true, "d": null, "e": {"x": 1},
            "f": [1], "Action": "kept", "g": 1.5})");
    // Keys sort by byte value, so "Action" precedes "a", and it survives because the filter on
    // "action" is case-sensitive. true becomes "1", while null, containers and the fraction 1.5
    // become empty text.
    const Pairs expected = {{"Action", "kept"}, {"a", "x"}, {"b", "7"}, {"c", "1"}, {"d", ""},
                            {"e", ""},          {"f", ""},  {"g", ""}};
    ConfigItemList list = configItemsFromParams(params);
    EXPECT_EQ(list.count(), 8);
    EXPECT_EQ(itemsOf(list), expected);
    // A copy points at its own texts.
    ConfigItemList copy = list;
    // Emptying the source first would leave the copy dangling if the two shared pointers.
    list = ConfigItemList();
    EXPECT_EQ(itemsOf(copy), expected);
}

TEST(ConfigItems, AnEmptyListHandsTheHostANullArray) {
    ConfigItemList list = configItemsFromParams(parseJsonText(R"({"target": "x", "action": "set"})"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.data(), nullptr);
}

TEST(ConfigItems, CollectStringSettingSkipsWhatIsMissing) {
    ApiValue data = ApiValue::makeObject();
    const ConfigItem full{"Config.A", "1"};
    const ConfigItem nullKey{nullptr, "2"};
    const ConfigItem nullValue{"Config.B", nullptr};
    // A repeated key overwrites: "1" becomes "3".
    const ConfigItem again{"Config.A", "3"};
    EXPECT_EQ(collectStringSetting(&full, &data), 1);
    EXPECT_EQ(collectStringSetting(&nullKey, &data), 1);
    EXPECT_EQ(collectStringSetting(&nullValue, &data), 1);
    EXPECT_EQ(collectStringSetting(nullptr, &data), 1);
    EXPECT_EQ(collectStringSetting(&full, nullptr), 1);
    EXPECT_EQ(collectStringSetting(&again, &data), 1);
    EXPECT_EQ(serializeJson(toJsonValue(data).get()), R"({ "Config.A": "3", "Config.B": "" })");
}

}  // namespace
