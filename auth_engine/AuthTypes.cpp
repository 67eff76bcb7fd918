#include "auth_engine/AuthTypes.h"

namespace auth_engine {

namespace {
// Locale-independent on purpose: relay names are ASCII and the host's locale
// must not turn other bytes into letters or digits.
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
}  // namespace

std::string joinRelayVector(const std::vector<std::string>& relays) {
    std::string out;
    for (size_t i = 0; i < relays.size(); ++i) {
        if (i > 0) out += ',';
        out += relays[i];
    }
    return out;
}

std::vector<std::string> parseRelayString(const std::string& text) {
    std::vector<std::string> relays;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == 'S' && i + 1 < text.size() && isAsciiLetter(text[i + 1])) {
            relays.push_back(text.substr(i, 2));
            ++i;
        } else if (isAsciiDigit(c)) {
            relays.emplace_back(1, c);
        }
    }
    return relays;
}

}  // namespace auth_engine
