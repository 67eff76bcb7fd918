#pragma once
// Parameters that cost the most memory per byte of text, and the actions
// that walk the items of such a list, for the tests and benchmarks of what
// one request holds.

#include <cstddef>
#include <string>
#include <vector>

#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"
#include "support/HeapCounter.h"

namespace testsupport {

// Elements of {"item":[...]}: bare numbers, empty objects, strings and
// lists, and small records.
constexpr const char* kItemShapes[] = {"0", "{}", "\"\"", "[]", R"({"ID":1,"Name":"a"})"};

struct ItemWalk {
    const char* target;
    const char* action;
};

constexpr ItemWalk kItemWalks[] = {
    {"group", "add"},       {"group", "set"},       {"group", "del"},       {"schedule", "add"},
    {"schedule", "set"},    {"schedule", "del"},    {"dialreplace", "add"}, {"dialreplace", "set"},
    {"dialreplace", "del"}, {"contact", "add"},     {"contact", "set"},     {"contact", "del"},
    {"user", "add"},        {"user", "set"},        {"user", "del"},        {"doorlog", "del"},
    {"calllog", "del"},     {"eventlog", "del"},
    // The control: its parameters are read for the page alone.
    {"group", "get"},
};

// {"item":[element,element,...]} of at most size bytes.
inline std::string itemsText(const std::string& element, std::size_t size) {
    std::string text = "{\"item\":[" + element;
    while (text.size() + element.size() + 3 <= size) text += "," + element;
    return text + "]}";
}

// {"item":[element,element,...]} of count elements.
inline std::string itemsOfCount(const std::string& element, std::size_t count) {
    std::string text = "{\"item\":[";
    text.reserve(text.size() + count * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += element;
    }
    return text + "]}";
}

// Every store write answers success and users are added as one batch, so
// that each walk goes through all of its items.
inline void scriptWritesSucceed(FakeHost& host) {
    for (const char* operation :
         {"groupStore.addGroup", "groupStore.updateGroup", "groupStore.deleteGroup", "scheduleStore.addSchedule",
          "scheduleStore.updateSchedule", "scheduleStore.deleteSchedule", "dialReplaceStore.addRule",
          "dialReplaceStore.updateRule", "dialReplaceStore.deleteRule", "contactStore.addContact",
          "contactStore.updateContact", "contactStore.deleteContact", "doorLogStore.deleteDoorLog",
          "callLogStore.deleteCall"})
        host.scriptInt(operation, 0);
    host.scriptInt("userStore.isBatchUserAdd", 1);
}

// A batch add of count residents, with the fields a real import carries
// (about 360 bytes each).
inline std::string residentsText(int count) {
    std::string text = R"({"item":[)";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += std::string(i ? "," : "") + R"({"UserID":")" + n + R"(","Name":"Resident )" + n +
                R"(","PrivatePIN":")" + std::to_string(10000000 + i) + R"(","CardCode":")" +
                std::to_string(1000000000 + i) +
                R"(","WebRelay":"0","ScheduleRelay":"1001-1;1002-12;","LiftFloorNum":"0","Building":"B12",)"
                R"("Room":"1204","Group":"Default","FaceUrl":"","FingerUrl":"","Email":"resident)" +
                n + R"(@example.com","LicensePlate":[{"Code":"AB-)" + n +
                R"(","LongTermEnable":"1","StartTime":"","EndTime":""}]})";
    }
    return text + "]}";
}

// {"k0":0,"k1":0,...} of count members, each key its own, or the same key
// count times.
inline std::string rootKeysText(std::size_t count, bool distinct) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + "\"k" + (distinct ? std::to_string(i) : std::string()) + "\":0";
    return text + "}";
}

// [0,0,...] of at most size bytes: a root list, whose elements are no items.
inline std::string rootListText(std::size_t size) {
    std::string text = "[0";
    while (text.size() + 3 <= size) text += ",0";
    return text + "]";
}

// [[0,...,0,{"k0":0,...}]]: containers still open deep inside when their
// children run past what may be held.
inline std::string nestedText(std::size_t zeros, std::size_t keys) {
    std::string text = "[[";
    for (std::size_t i = 0; i < zeros; ++i) text += "0,";
    return text + rootKeysText(keys, true) + "]]";
}

// One user item whose field holds count tokens "1" joined by separator.
inline std::string userFieldText(const char* field, const char* separator, std::size_t count,
                                 const std::string& before = R"("Name":"A")") {
    std::string list;
    list.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) list += separator;
        list += '1';
    }
    return R"({"item":[{)" + before + R"(,")" + field + R"(":")" + list + R"("}]})";
}

// {"Code":"P0"},{"Code":"P1"},... of count plates.
inline std::string platesText(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"Code":"P)" + std::to_string(i) + R"("})";
    return text;
}

// {"item":[{"ID":"1"},{"ID":"2"},...]} or, as numbers, {"ID":1},... of count ids.
inline std::string idsText(std::size_t count, bool quoted) {
    std::string text = R"({"item":[)";
    const std::string quote = quoted ? "\"" : "";
    for (std::size_t i = 1; i <= count; ++i)
        text += std::string(i > 1 ? "," : "") + R"({"ID":)" + quote + std::to_string(i) + quote + "}";
    return text + "]}";
}

// A session id and a requester as long as a host sends them.
constexpr const char kSessionId[] = "0123456789abcdef0123456789abcdef";
constexpr const char kRequester[] = "192.168.100.200:65535/admin-user";

// A request as a host hands it over, with a session id and a requester.
inline ApiRequestView requestView(const char* target, const char* action, const char* params) {
    return ApiRequestView{target, action,     -1,         -1,      0,       0,       0,       0,
                          0,      kRequester, kSessionId, nullptr, nullptr, nullptr, nullptr, params};
}

struct CountedRequest {
    int rc;
    std::string answer;
    std::size_t peak;  // bytes held at once beyond what was held before
};

// One request through handleView, its heap counted by HeapCounter.cpp (which
// the program must link). The answer buffer is the host's and is made before
// counting starts.
inline CountedRequest sendCounted(NewApiCbb& cbb, FakeHost& host, const ApiRequestView& request) {
    std::vector<char> text(4096, '\0');
    ApiResultView view{0, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0, nullptr, 0};
    const std::size_t before = restartHeapPeak();
    CountedRequest sent;
    sent.rc = cbb.handleView(&request, &host, &view);
    sent.peak = heapPeak() - before;
    sent.answer = text.data();
    return sent;
}

inline CountedRequest sendCounted(NewApiCbb& cbb, FakeHost& host, const char* target, const char* action,
                                  const std::string& params) {
    return sendCounted(cbb, host, requestView(target, action, params.c_str()));
}

}  // namespace testsupport
