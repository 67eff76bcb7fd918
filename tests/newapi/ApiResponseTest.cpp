/*
 * Checks the path a flat request takes into ApiRequest and ApiValue parameters, and the path an
 * ApiResult takes back out as JSON text, without a host or a handler. Parameters are parsed from
 * JSON text and read through the getters. Results are filled by the builders and compared as exact
 * serialised strings, so key order and spacing count as well. The last tests compare the ways of
 * writing a response with each other, down to the bytes left untouched in the caller's buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/JsonBridge.h"

namespace {

TEST(ApiRecordsTest, DefaultsAndCodes) {
    ApiRequest request;
    EXPECT_EQ(-1, request.hostInt0);
    EXPECT_EQ(-1, request.actionCode);
    EXPECT_EQ(0, request.hostInt2);
    EXPECT_EQ(ApiValueKind::Object, request.params.kind());
    ApiResult result;
    EXPECT_EQ(ApiResultKind::Ok, result.kind);
    EXPECT_EQ(0, result.retcode);
    EXPECT_EQ(ApiValueKind::Object, result.body.kind());
    EXPECT_TRUE(isResultEmpty(result));

    // These values are compared as plain numbers, so an enumerator inserted ahead of one of them,
    // which would shift it, fails here.
    EXPECT_EQ(1, static_cast<int>(ApiResultKind::File));
    EXPECT_EQ(4, static_cast<int>(ApiResultKind::Failed));
    EXPECT_EQ(17, static_cast<int>(ApiActionCode::ResetFactoryExceptData));
    EXPECT_EQ(35, static_cast<int>(ApiActionCode::Stop));
    EXPECT_EQ(49, static_cast<int>(ApiActionCode::HandlerSpecific));
    EXPECT_EQ(50, static_cast<int>(ApiActionCode::ClearPic));
}

TEST(ApiRecordsTest, RequestFromView) {
    // A zeroed view holds null text pointers, which must arrive as empty strings, and null
    // parameters become an empty Object. The action code is taken over as 0; the -1 of a default
    // ApiRequest does not come back.
    ApiRequestView all{};
    ApiRequest empty = requestFromView(all);
    EXPECT_EQ("", empty.target);
    EXPECT_EQ("", empty.hostText6);
    EXPECT_EQ(0, empty.actionCode);
    EXPECT_EQ(ApiValueKind::Object, empty.params.kind());
    EXPECT_EQ(0u, empty.params.size());

    // The initialiser is positional, so the integers and texts all differ and a swapped pair of
    // fields shows. The flags 2, 0 and -1 check that any non-zero value, negative ones included,
    // reads as true.
    ApiRequestView view{"user", nullptr, 7,      3,    8,    9,    2,    0,
                        -1,     "admin", "sess", "t3", "t4", "t5", "t6", R"({"page": "2"})"};
    ApiRequest r = requestFromView(view);
    EXPECT_EQ("user", r.target);
    EXPECT_EQ("", r.action);
    // With no action text, the label falls back to the action code written as a number.
    EXPECT_EQ("3", actionLabel(r));
    EXPECT_EQ(7, r.hostInt0);
    EXPECT_EQ(3, r.actionCode);
    EXPECT_EQ(8, r.hostInt2);
    EXPECT_EQ(9, r.hostInt3);
    EXPECT_TRUE(r.fromApi);
    EXPECT_FALSE(r.hostFlag1);
    EXPECT_TRUE(r.hostFlag2);
    EXPECT_EQ("admin", r.requester);
    EXPECT_EQ("sess", r.sessionId);
    EXPECT_EQ("t3", r.hostText3);
    EXPECT_EQ("t6", r.hostText6);
    EXPECT_EQ("2", getString(r.params, "page", ""));
}

TEST(ApiParamsTest, Getters) {
    ApiValue p = parseJsonText(R"({"s": "12abc", "letters": "abc", "neg": " -42", "big": "99999999999",
        "small": "-99999999999", "t": true, "f": false, "n": null, "d": 1.5, "i": -3, "o": {}, "a": [1, null, {}, "x", true]})");

    struct StringCase {
        const char* key;
        std::string expected;
    };
    // The default is returned only for a missing key or a container. Null and the fraction 1.5
    // give an empty text instead, and a Bool gives "1" or "0".
    for (const StringCase& c : std::vector<StringCase>{{"s", "12abc"},
                                                       {"t", "1"},
                                                       {"f", "0"},
                                                       {"n", ""},
                                                       {"d", ""},
                                                       {"i", "-3"},
                                                       {"o", "def"},
                                                       {"a", "def"},
                                                       {"missing", "def"}})
        EXPECT_EQ(c.expected, getString(p, c.key, "def")) << c.key;

    struct IntCase {
        const char* key;
        int32_t expected;
    };
    // Texts are read up to the first character that does not fit: "12abc" gives 12, and "abc"
    // gives 0 rather than the default. Numbers beyond 32 bits stop at INT32_MAX or INT32_MIN. Null
    // and 1.5 give the default 77 here, although getString turns both into an empty text.
    for (const IntCase& c : std::vector<IntCase>{{"s", 12},
                                                 {"letters", 0},
                                                 {"neg", -42},
                                                 {"big", INT32_MAX},
                                                 {"small", INT32_MIN},
                                                 {"t", 1},
                                                 {"f", 0},
                                                 {"n", 77},
                                                 {"d", 77},
                                                 {"i", -3},
                                                 {"o", 77},
                                                 {"missing", 77}})
        EXPECT_EQ(c.expected, getInt(p, c.key, 77)) << c.key;

    // Five elements give four texts: 1 and true both read as "1", and null and {} together leave a
    // single empty text, so positions in the list need not match those in the array.
    EXPECT_EQ((std::vector<std::string>{"1", "", "x", "1"}), getStringList(p, "a"));
    EXPECT_TRUE(getStringList(p, "s").empty());
    EXPECT_TRUE(getStringList(p, "missing").empty());

    // Parameters that are null or not an Object give the defaults.
    ApiValue list = parseJsonText("[1]");
    EXPECT_EQ("def", getString(nullptr, "s", "def"));
    EXPECT_EQ(5, getInt(&list, "0", 5));
    EXPECT_EQ(nullptr, findMember(nullptr, "s"));
    EXPECT_EQ("2147483647", intToString(INT32_MAX));
}

// A page is a positive 32-bit integer, given as a JSON integer or as text. Text may have blanks
// around it and leading zeros, but no sign and no blank inside. Unlike getInt, which clamps,
// getPage refuses 2147483648, one more than INT32_MAX.
TEST(ApiParamsTest, GetPage) {
    struct Case {
        const char* params;
        bool ok;
        int32_t page;
    };
    const Case cases[] = {
        {R"({"page": "0"})", false, -9},
        {R"({"page": "-3"})", false, -9},
        {R"({"page": "+3"})", false, -9},
        {R"({"page": ""})", false, -9},
        {R"({"page": " "})", false, -9},
        {R"({"page": " 12 "})", true, 12},
        {R"({"page": "2147483647"})", true, INT32_MAX},
        {R"({"page": "2147483648"})", false, -9},
        {R"({"page": "1 2"})", false, -9},
        {R"({"page": 3})", true, 3},
        {R"({"page": 0})", false, -9},
        {R"({"page": -1})", false, -9},
        {R"({"page": true})", false, -9},
        {R"({"page": 2.0})", false, -9},
        {R"({})", false, -9},
        {R"({"page": "007"})", true, 7},
    };
    for (const Case& c : cases) {
        ApiValue p = parseJsonText(c.params);
        // No accepted page can be -9, so finding it afterwards proves that a refused call left the
        // output alone.
        int32_t page = -9;
        EXPECT_EQ(c.ok, getPage(p, &page)) << c.params;
        EXPECT_EQ(c.page, page) << c.params;
    }
}

TEST(ApiResponseTest, Builders) {
    // The builders must accept a null result and simply return; there is nothing to compare
    // afterwards.
    setResult(nullptr, 1, "a", "m");
    setError(nullptr, "m");
    setResultData(nullptr, 0, "a", "m", ApiValue());

    ApiResult r;
    setResult(&r, 0, "get", "");
    EXPECT_EQ(ApiResultKind::Ok, r.kind);
    // The kind follows the retcode: any code other than 0 tried here makes the result Failed, even
    // the positive 2 with a mere warning.
    setResult(&r, 2, "get", "warn");
    EXPECT_EQ(ApiResultKind::Failed, r.kind);
    EXPECT_EQ(2, r.retcode);
    EXPECT_EQ("warn", r.message);

    // An error carries the placeholder action "unknow", since setError is not told the action.
    // buildResponseText later puts the request's label in its place.
    setError(&r, "error param");
    EXPECT_EQ(-1, r.retcode);
    EXPECT_EQ(R"({ "action": "unknow", "data": {}, "message": "error param", "retcode": -1 })",
              serializeJson(toJsonValue(r.body).get()));

    ApiValue data = ApiValue::makeObject();
    data.set("url", "http://x");
    setResultData(&r, 0, "export", "OK", data);
    // Changing the source after the call shows that the body holds its own copy of the data.
    data.set("url", "changed");
    EXPECT_EQ(ApiResultKind::Ok, r.kind);
    EXPECT_EQ(R"({ "action": "export", "data": { "url": "http://x" }, "message": "OK", "retcode": 0 })",
              serializeJson(toJsonValue(r.body).get()));

    // Data taken from the result's own body survives the body being rebuilt.
    setResultData(&r, 0, "get", "OK", *r.body.find("data"));
    EXPECT_EQ(R"({ "action": "get", "data": { "url": "http://x" }, "message": "OK", "retcode": 0 })",
              serializeJson(toJsonValue(r.body).get()));
}

TEST(ApiResponseTest, DataByMoveGivesTheBodyDataByCopyGives) {
    ApiValue inner = ApiValue::makeArray();
    inner.append(ApiValue(1));
    ApiValue record = ApiValue::makeObject();
    record.set("list", inner);
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
    // would end after "a".
    record.set("name", ApiValue(std::string("a\0b", 3)));
    ApiValue data = ApiValue::makeObject();
    // This key is set again below with the filled list, so the compared data has also been through
    // an overwrite.
    data.set("records", ApiValue::makeArray());
    data.set("first", record);
    ApiValue records = ApiValue::makeArray();
    records.append(record);
    records.append(ApiValue());
    data.set("records", records);

    ApiResult copied, moved;
    setResultData(&copied, 0, "get", "OK", data);
    ApiValue taken = data;
    setResultData(&moved, 0, "get", "OK", std::move(taken));
    EXPECT_EQ(serializeJson(toJsonValue(copied.body).get()), serializeJson(toJsonValue(moved.body).get()));
    EXPECT_EQ(copied.kind, moved.kind);
    EXPECT_EQ(copied.message, moved.message);
    // The builders keep texts whole; only writing cuts them.
    EXPECT_EQ(3u, moved.body.find("data")->find("first")->find("name")->asString().size());
}

TEST(ApiResponseTest, ResponseText) {
    auto withBody = [](int32_t retcode, const char* message, ApiValue body) {
        ApiResult r;
        r.retcode = retcode;
        r.message = message;
        r.body = body;
        return r;
    };
    // The envelope starts with action "x"; a null argument keeps it, and an empty one gives the
    // case where the request's label must step in.
    auto envelope = [](const char* action) {
        ApiValue b = makeEnvelope(0, "x", "m");
        if (action) b.set("action", action);
        return b;
    };
    ApiValue noAction = parseJsonText(R"({"retcode": 3, "message": "", "extra": [1]})");
    ApiValue intAction = parseJsonText(R"({"retcode": 0, "message": "m", "action": 5})");
    // Keys that are equal up to a NUL become one, as in a clone.
    ApiValue nulKeys = envelope(nullptr);
    nulKeys.set(std::string("k\0a", 3), ApiValue(1));
    // The later value wins over the 1 set before, and it is cut at its own NUL too, so the answer
    // shows "k": "v".
    nulKeys.set(std::string("k\0b", 3), ApiValue(std::string("v\0w", 3)));

    ApiResult notSupport;
    setError(&notSupport, "Not Support");

    struct Case {
        const char* action;
        int32_t code;
        ApiResult result;
        const char* text;
    };
    // A body with both retcode and message is sent as the envelope itself, keys sorted, with the
    // action filled in only when it is missing, empty or "unknow". Its own retcode counts:
    // noAction answers 3 although the result says 0. Any other body is wrapped as "data" behind
    // retcode, action and message, so {"retcode": 1, "z": 2} ends up inside "data". A null body
    // leaves "data" out, and an empty message becomes "OK" or "Failed" by the retcode.
    const Case cases[] = {
        {"get", 3, notSupport, R"({ "action": "get", "data": {}, "message": "Not Support", "retcode": -1 })"},
        {"", -1, notSupport, R"({ "action": "-1", "data": {}, "message": "Not Support", "retcode": -1 })"},
        {"unknow", 12, notSupport,
         R"({ "action": "12", "data": {}, "message": "Not Support", "retcode": -1 })"},
        {"get", 3, withBody(0, "", envelope("")),
         R"({ "action": "get", "data": {}, "message": "m", "retcode": 0 })"},
        {"get", 3, withBody(0, "", envelope("own")),
         R"({ "action": "own", "data": {}, "message": "m", "retcode": 0 })"},
        {"set", 4, withBody(0, "", noAction),
         R"({ "action": "set", "extra": [ 1 ], "message": "", "retcode": 3 })"},
        {"set", 4, withBody(0, "", intAction), R"({ "action": 5, "message": "m", "retcode": 0 })"},
        {"get", 3, withBody(0, "", nulKeys),
         R"({ "action": "x", "data": {}, "k": "v", "message": "m", "retcode": 0 })"},
        {"get", 3, ApiResult(), R"({ "retcode": 0, "action": "get", "message": "OK", "data": {} })"},
        {"get", 3, withBody(-5, "", ApiValue::makeObject()),
         R"({ "retcode": -5, "action": "get", "message": "Failed", "data": {} })"},
        {"get", 3, withBody(0, "done", ApiValue()),
         R"({ "retcode": 0, "action": "get", "message": "done" })"},
        {"get", 3, withBody(1, "", parseJsonText(R"({"retcode": 1, "z": 2})")),
         R"({ "retcode": 1, "action": "get", "message": "Failed", "data": { "retcode": 1, "z": 2 } })"},
        {"get", 3, withBody(0, "", parseJsonText("[true]")),
         R"({ "retcode": 0, "action": "get", "message": "OK", "data": [ true ] })"},
    };
    for (const Case& c : cases) {
        ApiRequest request;
        request.action = c.action;
        request.actionCode = c.code;
        EXPECT_EQ(c.text, buildResponseText(request, c.result)) << c.text;
        // The move below may empty its argument, so each round works on a copy and the case stays
        // whole for the next capacity.
        ApiResult taken = c.result;
        EXPECT_EQ(c.text, buildResponseText(request, std::move(taken))) << c.text;

        // Written straight into the host's buffer, whatever its size, it
        // matches the text handed to writeViewText byte for byte.
        const int32_t length = static_cast<int32_t>(std::strlen(c.text));
        // The capacities cover no room at all, room for the terminator alone, one byte too few, an
        // exact fit and plenty.
        for (int32_t capacity : {-1, 0, 1, 9, length, length + 1, 512}) {
            // Both buffers are larger than the largest capacity and filled with '#', so comparing
            // them whole also catches a write past the stated size.
            std::vector<char> written(600, '#'), expected(600, '#');
            ApiResultView view{}, reference{};
            view.text = written.data();
            reference.text = expected.data();
            view.textSize = reference.textSize = capacity;
            ApiResult moved = c.result;
            writeResponseView(&view, request, std::move(moved));
            writeViewText(&reference, c.text);
            EXPECT_EQ(expected, written) << c.text << " capacity " << capacity;
            EXPECT_EQ(reference.textSize, view.textSize) << c.text;
        }
        ApiResultView noBuffer{};
        noBuffer.textSize = 512;
        ApiResult moved = c.result;
        writeResponseView(&noBuffer, request, std::move(moved));
        EXPECT_EQ(length + 1, noBuffer.textSize) << c.text;
    }
}

TEST(ApiResponseTest, ViewText) {
    const std::string text(25, 'x');
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ApiResultView view{};
    view.text = buffer;
    // The stated size is smaller than the real buffer: nine characters and the terminator fill
    // indexes 0 to 9, and index 10 must keep its '#'. textSize then returns 26, the 25 characters
    // plus 1, which is the room the whole text needs.
    view.textSize = 10;
    writeViewText(&view, text);
    EXPECT_EQ(std::string(9, 'x'), std::string(buffer));
    EXPECT_EQ('#', buffer[10]);
    EXPECT_EQ(26, view.textSize);

    view.text = nullptr;
    view.textSize = 100;
    writeViewText(&view, text);
    EXPECT_EQ(26, view.textSize);

    std::memset(buffer, '#', sizeof buffer);
    view.text = buffer;
    for (int32_t capacity : {0, -4}) {
        // textSize is capacity on the way in and needed size on the way out, so it must be set
        // again before each call. With no capacity not even a terminator is written.
        view.textSize = capacity;
        writeViewText(&view, "ab");
        EXPECT_EQ(3, view.textSize);
        EXPECT_EQ('#', buffer[0]);
    }
    view.textSize = 16;
    writeViewText(&view, "ab");
    EXPECT_STREQ("ab", buffer);
    writeViewText(nullptr, "ab");
    // Room for one byte holds just the terminator, which replaces the "ab" left from before.
    copyToBuffer("abc", buffer, 1);
    EXPECT_STREQ("", buffer);
}

}  // namespace
