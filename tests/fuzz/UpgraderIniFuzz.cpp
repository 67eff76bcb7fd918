// Fuzzes the upgrader's INI reader. The positions ini_find_value gives come
// in order, lie within the text and frame what they name; ini_get_string
// agrees with it, writes nothing beyond the caller's size, always terminates
// and trims what it returns.
//
// Input: one byte for the output size (0-71), one for the options (bit 0:
// a default is given), then the section name, a NUL, the key, a NUL, and the
// rest as the file's bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "upgrader/ini.h"

#ifndef UPGRADER_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

std::string Trimmed(std::string s) {
    size_t start = 0, end = s.size();
    while (start < end && IsBlank(s[start])) ++start;
    while (end > start && IsBlank(s[end - 1])) --end;
    return s.substr(start, end - start);
}

// The file behind a path of its own, in memory: nothing left on disk.
struct MemFile {
    MemFile() : fd(memfd_create("ini", MFD_CLOEXEC)) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
    ~MemFile() {
        if (fd >= 0) close(fd);
    }
    bool Fill(const uint8_t* data, size_t size) {
        return fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
    int fd;
    char path[64];
};

constexpr char kDefault[] = "  255.255.255.255 ";
constexpr int kGuard = 16;
constexpr char kCanary = '\x5A';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kIniBufferSize) return 0;
    const int outSize = data[0] % 72;
    const bool withDefault = data[1] & 1;
    const char* rest = reinterpret_cast<const char*>(data + 2);
    const size_t restSize = size - 2;
    const char* sectionEnd = static_cast<const char*>(memchr(rest, '\0', restSize));
    if (!sectionEnd) return 0;
    const char* key = sectionEnd + 1;
    const char* keyEnd =
        static_cast<const char*>(memchr(key, '\0', restSize - static_cast<size_t>(key - rest)));
    if (!keyEnd) return 0;
    const std::string section(rest, sectionEnd);
    const std::string keyText(key, keyEnd);
    const uint8_t* file = reinterpret_cast<const uint8_t*>(keyEnd + 1);
    const size_t fileSize = size - static_cast<size_t>(file - data);

    // The text as the loader sees it: up to a byte 0xFF, then up to a NUL.
    std::string text(reinterpret_cast<const char*>(file), fileSize);
    text = text.substr(0, text.find('\xFF'));
    text = text.c_str();
    const int n = static_cast<int>(text.size());

    int ss = -1, bs = -1, ks = -1, ke = -1, vs = -1, ve = -1;
    const int found =
        ini_find_value(section.c_str(), keyText.c_str(), text.c_str(), &ss, &bs, &ks, &ke, &vs, &ve);
    if (found) {
        Require(0 <= ss && ss < bs && bs <= ks && ks <= ke && ke < vs && vs <= ve && ve <= n);
        // A section starts a line; its name, trimmed, is the one asked for.
        Require(text[ss] == '[' && (ss == 0 || IsLineEnd(text[ss - 1])));
        const size_t close = text.find(']', static_cast<size_t>(ss));
        Require(close != std::string::npos && close < static_cast<size_t>(bs));
        Require(Trimmed(text.substr(ss + 1, close - ss - 1)) == section);
        // The key runs to the line's first "=", the value to the line's end.
        Require(text[ke] == '=' && vs == ke + 1);
        Require(Trimmed(text.substr(ks, ke - ks)) == keyText);
        Require(text.substr(ks, ke - ks).find_first_of("\r\n=") == std::string::npos);
        Require(text[ks] != ';' && text[ks] != '[');
        Require(ks == 0 || IsLineEnd(text[ks - 1]) || ks == bs);
        Require(text.substr(vs, ve - vs).find_first_of("\r\n") == std::string::npos);
        Require(ve == n || IsLineEnd(text[ve]));
    } else {
        Require(ss == -1 && bs == -1 && ks == -1 && ke == -1 && vs == -1 && ve == -1);
    }

    MemFile f;
    if (!f.Fill(file, fileSize)) return 0;
    std::unique_ptr<char[]> out(new char[outSize + kGuard]);
    memset(out.get(), kCanary, static_cast<size_t>(outSize + kGuard));
    const int got = ini_get_string(section.c_str(), keyText.c_str(), out.get(), outSize,
                                   withDefault ? kDefault : nullptr, f.path);
    Require(got == found);
    for (int i = outSize; i < outSize + kGuard; ++i) Require(out[i] == kCanary);
    if (outSize == 0 || (!found && !withDefault)) {
        for (int i = 0; i < outSize; ++i) Require(out[i] == kCanary);
        return 0;
    }
    const char* nul = static_cast<const char*>(memchr(out.get(), '\0', static_cast<size_t>(outSize)));
    Require(nul != nullptr);
    const std::string value(out.get(), static_cast<size_t>(nul - out.get()));
    if (found) {
        // What fits of the value, then trimmed.
        const std::string raw = text.substr(vs, ve - vs);
        Require(value == Trimmed(raw.substr(0, static_cast<size_t>(outSize - 1))));
        Require(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
    } else {
        Require(value == std::string(kDefault).substr(0, static_cast<size_t>(outSize - 1)));
    }
    return 0;
}

#ifndef UPGRADER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
