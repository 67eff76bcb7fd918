#pragma once
// How the plug-in asks its host for things. Every call goes through the
// context's getter afresh; nothing keeps a service pointer.

#include <cstdint>
#include <string>
#include <vector>

#include "newapi/HostContext.h"

// Availability of a target: a missing service means the target is
// unavailable rather than a crash.
template <typename Service>
bool isServiceSupported(Service* service) {
    return service && service->isSupported();
}

// Reads one text answer of the host. The buffer is zero-filled and its full
// size passed, but at most size - 1 bytes are read back, so a host that fills
// the whole buffer without a NUL cannot make us read past its end.
template <typename Fill>
std::string readHostText(int32_t size, Fill fill) {
    if (size <= 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    fill(buffer.data(), size);
    std::size_t n = 0;
    while (n + 1 < buffer.size() && buffer[n] != '\0') ++n;
    return std::string(buffer.data(), n);
}
