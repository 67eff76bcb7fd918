#pragma once
// Where a shared library of the running program was loaded from, so that a
// host program can tell the installed library from any other copy.

#include <link.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace consumer {

inline std::string loadedFrom(const char* soname) {
    struct Search {
        const char* soname;
        std::string path;
    } search{soname, {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const char* slash = strrchr(info->dlpi_name, '/');
            if (slash && strcmp(slash + 1, s->soname) == 0) s->path = info->dlpi_name;
            return 0;
        },
        &search);
    return search.path;
}

inline std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// True when soname was loaded from INSTALL_PREFIX/lib...; says why not otherwise.
inline bool loadedFromPrefix(const char* soname) {
    const std::string path = realPath(loadedFrom(soname));
    const std::string prefix = realPath(INSTALL_PREFIX) + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
    std::fprintf(stderr, "%s loaded from \"%s\", not from under %s\n", soname, path.c_str(), prefix.c_str());
    return false;
}

}  // namespace consumer
