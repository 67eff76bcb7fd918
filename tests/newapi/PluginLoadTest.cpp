// Loads the built plug-in the way a host does: only the public headers, the
// shared library and its two exported entries.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "newapi/INewApiCbb.h"
#include "support/FakeHost.h"

namespace {

TEST(PluginLoadTest, HostLoadsBindsAndRunsOneRequest) {
    void* library = dlopen(NEWAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    // The casts must match the exported signatures by hand, since dlsym returns an untyped pointer
    // and nothing checks them.
    auto create = reinterpret_cast<INewApiCbb* (*)()>(dlsym(library, "CreateNewApiCbb"));
    auto destroy = reinterpret_cast<void (*)(INewApiCbb*)>(dlsym(library, "DestroyNewApiCbb"));
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, destroy);
    // This is the mangled name of parseJsonText(const char*). The lookup must fail, which shows
    // that internal functions are not exported beside the two entries.
    EXPECT_EQ(nullptr, dlsym(library, "_Z13parseJsonTextPKc"));

    INewApiCbb* cbb = create();
    ASSERT_NE(nullptr, cbb);
    testsupport::FakeHost host;
    ApiRequestView request{
        "nosuchtarget", "get",           -1, 3, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr,        R"({"page": 1})"};
    // The caller owns the text buffer, and the plug-in writes the answer into it.
    char text[128];
    ApiResultView view{0, 0, text, sizeof text, nullptr, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(-1, cbb->handleView(&request, &host, &view));
    const std::string expected =
        R"({ "action": "get", "data": {}, "message": "Not Support", "retcode": -1 })";
    EXPECT_EQ(expected, text);
    // textSize counts the terminating zero, hence one more than the string length.
    EXPECT_EQ(static_cast<int32_t>(expected.size() + 1), view.textSize);
    EXPECT_EQ(4, view.kind);
    EXPECT_EQ(-1, view.retcode);
    EXPECT_EQ(std::vector<std::string>{"[NewApiHandlerDispatcher] no handler target=nosuchtarget action=get"},
              host.errorLines());

    ApiResult result = cbb->handle(ApiRequest(), &host);
    EXPECT_EQ(ApiResultKind::Failed, result.kind);
    // The object goes back through the library's own entry, and before dlclose, because its code
    // may be unmapped afterwards. The entry must also accept null.
    destroy(cbb);
    destroy(nullptr);
    dlclose(library);
}

}  // namespace
