// A host of the newapi plug-in: a request for a target it does not carry.

#include <cstdio>

#include "LoadedFrom.h"
#include "newapi/INewApiCbb.h"

int main() {
    if (!consumer::loadedFromPrefix("libnewapi.so.1")) return 1;
    INewApiCbb* cbb = CreateNewApiCbb();
    if (!cbb) return 1;
    ApiRequest request;
    request.target = "consumer";
    request.action = "check";
    ApiResult result = cbb->handle(request, nullptr);
    DestroyNewApiCbb(cbb);
    std::printf("answer: %d \"%s\"\n", static_cast<int>(result.retcode), result.message.c_str());
    return result.message == "Not Support" ? 0 : 1;
}
