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

// One buffer for a host's text answer. It is zero-filled and its full size
// passed, but at most size - 1 bytes are read back, so a host that fills the
// whole buffer without a NUL cannot make us read past its end.
class HostTextBuffer {
public:
    explicit HostTextBuffer(int32_t size) : buffer_(size > 0 ? static_cast<std::size_t>(size) : 0, '\0') {}
    char* data() { return buffer_.data(); }
    int32_t size() const { return static_cast<int32_t>(buffer_.size()); }
    std::string text() const {
        std::size_t n = 0;
        while (n + 1 < buffer_.size() && buffer_[n] != '\0') ++n;
        return std::string(buffer_.data(), n);
    }

private:
    std::vector<char> buffer_;
};

// Reads one text answer of the host through a HostTextBuffer.
template <typename Fill>
std::string readHostText(int32_t size, Fill fill) {
    if (size <= 0) return std::string();
    HostTextBuffer buffer(size);
    fill(buffer.data(), size);
    return buffer.text();
}
