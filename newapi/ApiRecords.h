#pragma once
// One web request and its answer, in the plug-in's own form and in the flat
// views a host can pass instead. Inline only, like ApiValue.

#include <cstdint>
#include <string>

#include "newapi/ApiValue.h"

enum class ApiResultKind : int32_t { Ok = 0, File = 1, Failed = 4 };

enum class ApiActionCode : int32_t {
    None = -1,
    Add = 1,
    Del = 2,
    Get = 3,
    Set = 4,
    Clear = 5,
    Import = 6,
    Export = 7,
    Trig = 11,
    Info = 12,
    Status = 13,
    Reboot = 15,
    ResetFactory = 16,
    ResetFactoryExceptData = 17,
    Upload = 18,
    Upgrade = 19,
    WebUpgrade = 20,
    Prepare = 21,
    Start = 25,
    Stop = 35,
    HandlerSpecific = 49,  // "check_license_plate" (user), "check_pwd_empty" (config)
    ClearPic = 50,
};

struct ApiRequest {
    std::string target;
    std::string action;
    int32_t hostInt0 = -1;
    int32_t actionCode = static_cast<int32_t>(ApiActionCode::None);
    int32_t hostInt2 = 0;
    int32_t hostInt3 = 0;
    bool fromApi = false;
    bool hostFlag1 = false;
    bool hostFlag2 = false;
    std::string requester;
    std::string sessionId;
    std::string hostText3;
    std::string hostText4;
    std::string hostText5;
    std::string hostText6;
    ApiValue params = ApiValue::makeObject();
};

struct ApiResult {
    ApiResultKind kind = ApiResultKind::Ok;
    int32_t retcode = 0;
    std::string message;
    ApiValue body = ApiValue::makeObject();
    std::string filePath;
    std::string fileName;
    std::string contentType;
};

// The longest paramsJson the plug-in reads, in bytes before its NUL: twice a
// batch add of 10,000 users. A longer text is not parsed at all and counts as
// unparsable.
constexpr int32_t kMaxParamsJsonSize = 8 * 1024 * 1024;

// The longest text a host hands over beside the parameters (target, action,
// requester, session id and the four further texts), in bytes before its
// NUL: room for any address, user name, session token, target or action
// name. A request with a longer one is refused before anything is copied:
// each of them is held, answered and logged whole.
constexpr int32_t kMaxHostTextLength = 4096;

// The most heap one request holds at once, from its parameters' values to its
// answer: 48 MiB on the board, twice that where pointers are 64 bits wide, as
// values and their trees are mostly pointers. Parameters whose values would
// need more are refused while they are read, answered as unparsable ones.
constexpr uint32_t kMaxRequestMemory = static_cast<uint32_t>(12u * 1024 * 1024 * sizeof(void*));

// Flat request: texts are NUL-terminated and may be null; paramsJson is JSON text.
struct ApiRequestView {
    const char* target;
    const char* action;
    int32_t hostInt0;
    int32_t actionCode;
    int32_t hostInt2;
    int32_t hostInt3;
    int32_t fromApi;
    int32_t hostFlag1;
    int32_t hostFlag2;
    const char* requester;
    const char* sessionId;
    const char* hostText3;
    const char* hostText4;
    const char* hostText5;
    const char* hostText6;
    const char* paramsJson;
};

// Flat answer into caller-owned buffers. textSize is the text buffer's
// capacity on the way in and the whole answer's length plus 1 on the way out.
struct ApiResultView {
    int32_t kind;
    int32_t retcode;
    char* text;
    int32_t textSize;
    char* filePath;
    int32_t filePathSize;
    char* fileName;
    int32_t fileNameSize;
    char* contentType;
    int32_t contentTypeSize;
};

#if defined(__arm__)
// On the board every field is 32 bits wide and the host relies on it.
static_assert(sizeof(ApiRequestView) == 64, "ApiRequestView layout");
static_assert(sizeof(ApiResultView) == 40, "ApiResultView layout");
#endif
