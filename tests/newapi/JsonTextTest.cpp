#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <json-parser/json.h>

#include "newapi/JsonBridge.h"

int fuzzNewApiParams(const uint8_t* data, size_t size);

namespace {

std::string writeValue(const ApiValue& value) {
    JsonNodePtr tree = toJsonValue(value);
    return serializeJson(tree.get());
}

std::string parseAndWrite(const char* text) {
    return writeValue(parseJsonText(text));
}

ApiValue obj(std::initializer_list<std::pair<const char*, ApiValue>> members) {
    ApiValue v = ApiValue::makeObject();
    for (const auto& m : members) v.set(m.first, m.second);
    return v;
}

ApiValue arr(std::initializer_list<ApiValue> elements) {
    ApiValue v = ApiValue::makeArray();
    for (const auto& e : elements) v.append(e);
    return v;
}

TEST(ApiValueTest, KindsDefaultsAndAccessors) {
    EXPECT_EQ(0, static_cast<int>(ApiValueKind::Null));
    EXPECT_EQ(5, static_cast<int>(ApiValueKind::Array));
    ApiValue none;
    EXPECT_EQ(ApiValueKind::Null, none.kind());
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(ApiValueKind::String, ApiValue("x").kind());
    EXPECT_EQ(ApiValueKind::Bool, ApiValue(true).kind());

    // No conversion between kinds.
    EXPECT_EQ(7, ApiValue(true).asInt(7));
    EXPECT_EQ(7, ApiValue("5").asInt(7));
    EXPECT_TRUE(ApiValue(1).asBool(true) && !ApiValue(1).asBool(false));
    EXPECT_EQ("", ApiValue(3).asString());

    EXPECT_FALSE(ApiValue("k").has("k"));
    EXPECT_EQ(nullptr, arr({1}).find("k"));
    EXPECT_EQ(0u, ApiValue("abc").size());
}

TEST(ApiValueTest, SetAndAppendChangeKindButKeepOtherPayloads) {
    ApiValue v = arr({1, 2, 3});
    v.set("a", 1);
    EXPECT_EQ(ApiValueKind::Object, v.kind());
    EXPECT_EQ(1u, v.size());
    EXPECT_EQ(3u, v.elements().size());  // left as it was

    ApiValue s("text");
    s.append(true);
    EXPECT_EQ(ApiValueKind::Array, s.kind());
    EXPECT_EQ("text", s.asString());
    EXPECT_EQ(1u, s.size());

    ApiValue o = obj({{"b", 1}});
    o.set("b", 2);
    EXPECT_EQ(2, o.find("b")->asInt());
    EXPECT_EQ(1u, o.size());
}

TEST(ApiValueTest, SelfInsertionAndDeepCopies) {
    ApiValue o = obj({{"x", 1}});
    o.set("self", o);
    EXPECT_EQ(R"({ "self": { "x": 1 }, "x": 1 })", writeValue(o));

    ApiValue a = arr({1});
    a.append(a);
    EXPECT_EQ("[ 1, [ 1 ] ]", writeValue(a));

    ApiValue copy = o;
    o.set("x", 2);
    EXPECT_EQ(1, copy.find("x")->asInt());
}

// A subtree handed over by move makes the same document as one copied in;
// a value moved into itself lands whole under its new key.
TEST(ApiValueTest, MovedInsertionWritesTheSameDocumentAsCopied) {
    auto nested = [] {
        return obj({{"list", arr({1, obj({{"deep", arr({"a", true, ApiValue()})}}), "t"})}, {"n", 3}});
    };
    const ApiValue source = nested();
    ApiValue copied = ApiValue::makeObject();
    ApiValue list = ApiValue::makeArray();
    list.append(source);
    list.append(source);
    copied.set("k", source);
    copied.set("s", std::string("text"));
    copied.set("a", list);

    ApiValue moved = ApiValue::makeObject();
    ApiValue movedList = ApiValue::makeArray();
    movedList.append(nested());
    ApiValue second = nested();
    movedList.append(std::move(second));
    ApiValue first = nested();
    moved.set("k", std::move(first));
    std::string text = "text";
    moved.set("s", ApiValue(std::move(text)));
    moved.set("a", std::move(movedList));
    EXPECT_EQ(writeValue(copied), writeValue(moved));

    ApiValue self = obj({{"x", arr({1, 2})}});
    self.set("self", std::move(self));
    ASSERT_NE(nullptr, self.find("self"));
    EXPECT_EQ(R"({ "x": [ 1, 2 ] })", writeValue(*self.find("self")));
}

TEST(JsonWriterTest, ValuesWriteExactText) {
    struct Case {
        ApiValue value;
        std::string text;
    };
    const Case cases[] = {
        {ApiValue(), "null"},
        {ApiValue(true), "true"},
        {ApiValue(false), "false"},
        {ApiValue(0), "0"},
        {ApiValue(-17), "-17"},
        {ApiValue(INT32_MAX), "2147483647"},
        {ApiValue(INT32_MIN), "-2147483648"},
        {ApiValue(""), R"("")"},
        {ApiValue::makeObject(), "{}"},
        {ApiValue::makeArray(), "[]"},
        {obj({{"a", 1}, {"b", arr({1, 2})}}), R"({ "a": 1, "b": [ 1, 2 ] })"},
        {arr({ApiValue::makeObject(), ApiValue::makeArray(), ApiValue()}), "[ {}, [], null ]"},
        {ApiValue("q\"b\\s/\b\f\n\r\t"), R"("q\"b\\s/\b\f\n\r\t")"},
        {ApiValue("\x01\x1f\x7f"), "\"\\u0001\\u001f\x7f\""},
        {ApiValue("caf\xc3\xa9 \xe2\x82\xac \xff"), "\"caf\xc3\xa9 \xe2\x82\xac \xff\""},
        {obj({{"k\"\n", "v"}}), R"({ "k\"\n": "v" })"},
        // Keys in byte order whatever order they were set in; no case folding.
        {obj({{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}}),
         "{ \"B\": 3, \"a\": 2, \"aa\": 5, \"b\": 1, \"\xc3\xa9\": 4 }"},
        {obj({{"retcode", 0}, {"action", "get"}, {"message", "OK"}, {"data", ApiValue::makeObject()}}),
         R"({ "action": "get", "data": {}, "message": "OK", "retcode": 0 })"},
    };
    for (const Case& c : cases) {
        const std::string text = writeValue(c.value);
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(std::string::npos, text.find('\n'));
    }
}

TEST(JsonWriterTest, OwnObjectsKeepInsertionOrderAndMeasureIncludesNul) {
    JsonNodePtr tree = newObjectNode();
    objectPush(tree.get(), "z", newIntegerNode(INT64_MIN));
    objectPush(tree.get(), "a", newStringNode("x"));
    objectPush(tree.get(), "z", newBooleanNode(false));  // no duplicate check
    objectPush(tree.get(), std::string("cut\0tail", 8).c_str(), newNullNode());
    JsonNodePtr list = newArrayNode();
    arrayPush(list.get(), newStringNode(nullptr));
    objectPush(tree.get(), "l", std::move(list));
    EXPECT_FALSE(arrayPush(tree.get(), newNullNode()));

    const std::string expected =
        R"({ "z": -9223372036854775808, "a": "x", "z": false, "cut": null, "l": [ "" ] })";
    EXPECT_EQ(expected.size() + 1, measureJson(tree.get()));
    EXPECT_EQ(expected, serializeJson(tree.get()));
    EXPECT_EQ("", serializeJson(nullptr));
    EXPECT_EQ(0u, measureJson(nullptr));
}

TEST(JsonParseTest, TextsGiveValues) {
    std::string deep(300000, '[');
    std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    std::string overLimit = "[" + atLimit + "]";
    std::string atLimitWritten;
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) atLimitWritten += "[ ";
    atLimitWritten += "[]";
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) atLimitWritten += " ]";

    struct Case {
        const char* text;
        std::string written;
    };
    const Case cases[] = {
        {nullptr, "{}"},
        {"", "{}"},
        {"{", "{}"},
        {"[1, 2]", "[ 1, 2 ]"},
        {R"({"a": 1, "a": 2})", R"({ "a": 2 })"},
        {R"({"page": 1.5, "one": 1.0, "e": 1e3})", R"({ "e": null, "one": null, "page": null })"},
        // Beyond both 32-bit readings a number is no value, as a fraction is;
        // up to 4294967295 it keeps its unsigned reading.
        {"[4294967297, 4294967296, 4294967295, 2147483648, -2147483648, -2147483649]",
         "[ null, null, -1, -2147483648, -2147483648, null ]"},
        {"[99999999999999999999]", "[ null ]"},
        {R"({"s": "ab\u0000cd", "k\u0000x": 1})", "{}"},
        {"7", "7"},
        {R"("text")", R"("text")"},
        {"true", "true"},
        {"null", "null"},
        {"{} x", "{}"},
        {"[1,]", "[ 1 ]"},
        {"\xef\xbb\xbf{\"a\": true}", R"({ "a": true })"},
        {"{'a': 1}", "{}"},
        {"[01]", "{}"},
        {"/* c */ {}", "{}"},
        {R"({"b": "[[[[", "a": "\"]"})", R"({ "a": "\"]", "b": "[[[[" })"},
        {deep.c_str(), "{}"},
        {atLimit.c_str(), atLimitWritten},
        {overLimit.c_str(), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.written, parseAndWrite(c.text)) << (c.text ? c.text : "(null)");
}

// One user of a batch add, with the fields a real import carries.
std::string userItem(int i) {
    const std::string n = std::to_string(i);
    return R"({"ID":")" + n + R"(","UserID":")" + n + R"(","Name":"Resident )" + n +
           R"(","Type":"0","PrivatePIN":"12345678","CardCode":"1234567890","WebRelay":"0",)"
           R"("ScheduleRelay":"1001-1;1002-12;","LiftFloorNum":"0","Building":"B12","Room":"1204",)"
           R"("Group":"Default","FaceUrl":"","FingerUrl":"","Email":"resident)" +
           n +
           R"(@example.com","LicensePlate":[{"Code":"AB-1234","LongTermEnable":"1","StartTime":"",)"
           R"("EndTime":""}]})";
}

TEST(JsonParseTest, MemoryOfOneTextIsBounded) {
    // A batch add of 10,000 users fits the text limit and parses whole.
    std::string batch = R"({"item":[)";
    for (int i = 0; i < 10000; ++i) batch += (i ? "," : "") + userItem(i);
    batch += "]}";
    ASSERT_LT(batch.size(), static_cast<std::size_t>(kMaxParamsJsonSize));
    const ApiValue users = parseJsonText(batch.c_str());
    ASSERT_NE(nullptr, users.find("item"));
    ASSERT_EQ(10000u, users.find("item")->size());
    EXPECT_EQ("Resident 9999", users.find("item")->elements().back().find("Name")->asString());

    // Tiny values packed tight would cost far more than the text: refused
    // before json-parser starts, however close to its bound.
    std::string zeros = "{\"item\":[0";
    for (std::size_t i = 1; i < kMaxParseMemory / sizeof(json_value) + 1; ++i) zeros += ",0";
    zeros += "]}";
    ASSERT_LT(zeros.size(), static_cast<std::size_t>(kMaxParamsJsonSize));
    ParamsStatus status = ParamsStatus::Ok;
    EXPECT_EQ(ApiValueKind::Object, parseJsonText(zeros.c_str(), &status).kind());
    EXPECT_EQ(0u, parseJsonText(zeros.c_str()).size());
    EXPECT_EQ(ParamsStatus::OverMemory, status);
    zeros.resize(10 + 2 * 10000);
    zeros += "]}";
    EXPECT_EQ(10001u, parseJsonText(zeros.c_str(), &status).find("item")->size());
    EXPECT_EQ(ParamsStatus::Ok, status);
}

// n copies of element, comma-separated; with a number to put in, the copies
// differ.
std::string joined(const std::string& before, const std::string& after, std::size_t n, bool numbered) {
    std::string text;
    text.reserve(n * (before.size() + after.size() + 8));
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += before;
        if (numbered) text += std::to_string(i);
        text += after;
    }
    return text;
}

TEST(JsonParseTest, TextsThatOnceBrokeTheParserAtItsBoundAreRefused) {
    // Each holds few enough values for json-parser's first pass and too many
    // for its second, where a failed allocation used to crash it.
    const std::size_t slots = kMaxParseMemory / (sizeof(json_value) + sizeof(void*)) + 1;
    const std::size_t entries = kMaxParseMemory / (sizeof(json_value) + sizeof(json_object_entry)) + 1;
    const std::string texts[] = {
        "[" + joined("0", "", slots, false) + "]",
        "{" + joined("\"k", "\":0", entries, true) + "}",
        "{" + joined("\"k\":0", "", entries, false) + "}",
        "[[" + joined("0", "", slots / 2, false) + ",{" + joined("\"k", "\":0", entries / 2, true) + "}]]",
    };
    for (const std::string& text : texts) {
        ASSERT_LE(text.size(), static_cast<std::size_t>(kMaxParamsJsonSize));
        ParamsStatus status = ParamsStatus::Ok;
        const ApiValue value = parseJsonText(text.c_str(), &status);
        EXPECT_EQ(ParamsStatus::OverMemory, status) << text.size();
        EXPECT_EQ(0u, value.size());
    }
}

TEST(JsonParseTest, ParserGetsAllItAsksForBeforeItStarts) {
    const std::string texts[] = {
        "0", "\"\"", "{}", "[]", "true", "nul", "{\"\":\"\"}", "[[],{},\"\",0,-1.5e3,true,false,null]",
        R"({"a":[1,{"b":null}],"c":"\u00e9\u0001\ud83d\ude00\n\"\\"})",
        R"({"k":1,"k":2,"k":{"k":[3]}})",
        " { \"a\" : [ 1 , 2 ] , \"b\" : \"x y\" } ",
        // Refused texts stop wherever json-parser finds the fault.
        R"({"a":1,)", R"({"a" "b"})", R"([1 2])", R"({"a":[1,2}})", R"("open)", R"({"a":tru})", "[1,]",
        R"({"type":"Face")", R"(\u0041)", "[\"\\", "{,}", "}{", "][", "[\"a\":1]",
        "{\"item\":[" + joined("{\"ID\":", ",\"Name\":\"\\u00e9x\"}", 2000, true) + "]}",
    };
    for (const std::string& text : texts) EXPECT_EQ(0u, parseTreeOverflow(text.c_str())) << text.substr(0, 60);
}

// A parse whose memory cannot be had is refused: no crash, nothing leaked.
std::size_t blockCalls = 0;
std::size_t failingCall = 0;

void* failingSource(std::size_t size) {
    return ++blockCalls == failingCall ? nullptr : ::operator new(size, std::nothrow);
}

TEST(JsonParseTest, ParseWhoseMemoryFailsIsRefused) {
    const std::string texts[] = {
        "{\"item\":[" + joined("{\"ID\":", ",\"Name\":\"n\",\"L\":[1,2]}", 300, true) + "]}",
        "[" + joined("\"", "\"", 500, true) + "]",
        R"({"small":[1,2,3]})",
    };
    setParseBlockSource(failingSource);
    for (const std::string& text : texts) {
        const std::string whole = writeValue(parseJsonText(text.c_str()));
        for (failingCall = 1; failingCall <= 3; ++failingCall) {
            blockCalls = 0;
            ParamsStatus status = ParamsStatus::Ok;
            const ApiValue value = parseJsonText(text.c_str(), &status);
            if (blockCalls >= failingCall) {
                EXPECT_EQ(ParamsStatus::OverMemory, status) << failingCall;
                EXPECT_EQ("{}", writeValue(value));
            } else {
                EXPECT_EQ(ParamsStatus::Ok, status) << failingCall;
                EXPECT_EQ(whole, writeValue(value));
            }
            // The parser takes its memory once, before it starts.
            EXPECT_LE(blockCalls, 1u);
        }
    }
    setParseBlockSource(nullptr);
}

TEST(JsonParseTest, TextsAndKeysHoldingAnEscapedNulAreRefused) {
    // Cut at the NUL, each would read as another text: "" for the first.
    const char* const texts[] = {
        R"({"type": "\u0000Face"})",
        R"({"type": "Face\u0000"})",
        R"({"ty\u0000pe": "Face"})",
        R"({"\u0000": 1})",
        R"({"a": ["x", "\u0000"]})",
        R"({"item": [{"N\u0000": {}}]})",
        R"(["\u0000"])",
    };
    for (const char* text : texts) {
        ParamsStatus status = ParamsStatus::Ok;
        EXPECT_EQ("{}", writeValue(parseJsonText(text, &status))) << text;
        EXPECT_EQ(ParamsStatus::HoldsNul, status) << text;
        EXPECT_EQ(ParamsStatus::HoldsNul, paramsTextStatus(text)) << text;
    }
    // Other escapes, and a NUL's escape written as text, are taken.
    for (const char* text : {R"({"t": "\u0001\u00e9\\u0000"})", R"({"\\u0000": "\u0020"})"})
        EXPECT_EQ(ParamsStatus::Ok, paramsTextStatus(text)) << text;
}

TEST(JsonParseTest, CloneCutsTextsAndKeysAtNul) {
    ApiValue v = ApiValue::makeObject();
    v.set(std::string("k\0x", 3), ApiValue(std::string("v\0w", 3)));
    v.set("list", arr({ApiValue(std::string("a\0b", 3)), ApiValue(), false}));
    ApiValue c = cloneValue(v);
    EXPECT_EQ(R"({ "k": "v", "list": [ "a", null, false ] })", writeValue(c));
    ASSERT_TRUE(c.has("k"));
    EXPECT_EQ(1u, c.find("k")->asString().size());
}

TEST(JsonWriterTest, ValueWrittenDirectlyAsThroughTheTree) {
    ApiValue cut = ApiValue::makeObject();
    cut.set(std::string("k\0a", 3), ApiValue(1));
    cut.set(std::string("k\0b", 3), ApiValue(std::string("v\0w", 3)));
    const ApiValue values[] = {
        ApiValue(),
        ApiValue::makeObject(),
        ApiValue::makeArray(),
        ApiValue(INT32_MIN),
        ApiValue(std::string("\x01\"\\\n\xc3\xa9")),
        cut,
        obj({{"nested", arr({obj({{"x", true}}), ApiValue::makeArray(), ApiValue(), "s", cut})}, {"b", false}}),
    };
    for (const ApiValue& v : values) EXPECT_EQ(writeValue(v), writeValueText(v));
    EXPECT_EQ(R"({ "k": 1, "k": "v" })", writeValueText(cut));
}

TEST(JsonParseTest, RoundTripGivesEqualValue) {
    ApiValue v = obj({{"retcode", INT32_MIN},
                      {"text", "tab\t \"q\" \x01 \xc3\xa9 /"},
                      {"nested", arr({obj({{"x", true}}), ApiValue::makeArray(), ApiValue(), "s"})},
                      {"\x7f key", false}});
    const std::string text = writeValue(v);
    EXPECT_EQ(text, parseAndWrite(text.c_str()));

    // Documents far larger than the parser's small-document block, whole and
    // broken off near their end.
    ApiValue many = ApiValue::makeArray();
    for (int i = 0; i < 300; ++i) many.append(obj({{"id", i}, {"name", std::string(i % 40, 'n')}}));
    const std::string large = writeValue(many);
    EXPECT_EQ(large, parseAndWrite(large.c_str()));
    EXPECT_EQ("{}", parseAndWrite((large.substr(0, large.size() - 3) + "x]").c_str()));

    const char* seeds[] = {"", "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\u0001\"}", "[1.5, \"x\", 3]", "{{{"};
    for (const char* seed : seeds)
        EXPECT_EQ(0, fuzzNewApiParams(reinterpret_cast<const uint8_t*>(seed), std::strlen(seed)));
}

}  // namespace
