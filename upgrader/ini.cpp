/*
 * Looks up one INI value by scanning the text from the start, keeping no parsed form between
 * calls. ini_get_string loads the file into a temporary buffer, ini_find_value reports where the
 * key and value lie as offsets into it, and the value is then copied out and trimmed. Each lookup
 * therefore reads the file afresh and sees its current content.
 */
#include "upgrader/ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "upgrader/RegularFile.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// Trimmed text of [start, end).
std::string Trimmed(const char* text, int start, int end) {
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return std::string(text + start, static_cast<size_t>(end - start));
}

void TrimInPlace(char* s) {
    size_t len = strlen(s);
    size_t start = 0;
    while (start < len && IsBlank(s[start])) ++start;
    while (len > start && IsBlank(s[len - 1])) --len;
    // Source and destination overlap when leading blanks are dropped, hence memmove; the
    // terminator is written afterwards.
    memmove(s, s + start, len - start);
    s[len - start] = '\0';
}

}  // namespace

int ini_load_file(const char* path, char* buf, int* length) {
    if (!path || !buf || !length) return 0;
    // A FIFO or device in the file's place would hold the reader in open or
    // read for ever: it counts as no file at all.
    struct stat st;
    bool notRegular = false;
    int fd = OpenRegularFile(path, st, notRegular);
    if (fd < 0) return 0;
    int n = 0;
    // One byte stays free for the terminator, so at most 163,839 bytes of text are kept and a
    // longer file is cut there.
    while (n < kIniBufferSize - 1) {
        ssize_t got = read(fd, buf + n, static_cast<size_t>(kIniBufferSize - 1 - n));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // A byte 0xFF ends the text as the end of the file does.
        const void* ff = memchr(buf + n, 0xFF, static_cast<size_t>(got));
        if (ff) {
            // Measured from the start of buf, not of this chunk, so text from earlier reads is
            // kept.
            n = static_cast<int>(static_cast<const char*>(ff) - buf);
            break;
        }
        n += static_cast<int>(got);
    }
    buf[n] = '\0';
    close(fd);
    *length = n;
    return 1;
}

int ini_find_value(const char* section, const char* key, const char* text, int* sectionStart,
                   int* sectionBodyStart, int* keyStart, int* keyEnd, int* valueStart, int* valueEnd) {
    if (!section || !key || !text) return 0;
    const int n = static_cast<int>(strlen(text));
    int i = 0;
    while (i < n) {
        // A bracket opens a section only as the very first character or directly after a line end;
        // one inside a value or behind blanks is passed over.
        if (text[i] != '[' || (i > 0 && !IsLineEnd(text[i - 1]))) {
            ++i;
            continue;
        }
        int nameEnd = i + 1;
        while (nameEnd < n && text[nameEnd] != ']') ++nameEnd;
        // The comparison is case-sensitive and on trimmed text, so "[ net ]" matches "net".
        // Without a closing bracket the name runs to the end of the text.
        if (Trimmed(text, i + 1, nameEnd) != section) {
            i = nameEnd;
            continue;
        }
        int p = nameEnd < n ? nameEnd + 1 : nameEnd;
        while (p < n && (IsBlank(text[p]) || IsLineEnd(text[p]))) ++p;
        const int bodyStart = p;
        // p is at a line start here, or at the first text after the header, so a bracket within a
        // value does not end the section.
        while (p < n && text[p] != '[') {
            int lineEnd = p;
            while (lineEnd < n && !IsLineEnd(text[lineEnd])) ++lineEnd;
            if (text[p] != ';') {
                // The search is bounded by the line, so a line without "=" cannot borrow one from
                // below. The first "=" splits: "a=b=c" gives key "a" and value "b=c".
                const char* eq =
                    static_cast<const char*>(memchr(text + p, '=', static_cast<size_t>(lineEnd - p)));
                if (eq) {
                    int eqPos = static_cast<int>(eq - text);
                    if (Trimmed(text, p, eqPos) == key) {
                        // Positions are untrimmed and the ends exclusive. For "[a]\nk = v\n" the
                        // section starts at 0, its body and key at 4, the key ends at 6, and the
                        // value spans 7 to 9.
                        if (sectionStart) *sectionStart = i;
                        if (sectionBodyStart) *sectionBodyStart = bodyStart;
                        if (keyStart) *keyStart = p;
                        if (keyEnd) *keyEnd = eqPos;
                        if (valueStart) *valueStart = eqPos + 1;
                        if (valueEnd) *valueEnd = lineEnd;
                        return 1;
                    }
                }
            }
            p = lineEnd;
            while (p < n && IsLineEnd(text[p])) ++p;
        }
        // A later section of the same name may still hold the key.
        i = p;
    }
    return 0;
}

int ini_get_string(const char* section, const char* key, char* out, int size, const char* defaultValue,
                   const char* path) {
    if (!section || !key || !out || !path) return 0;
    std::unique_ptr<char[]> buf(new char[kIniBufferSize]);
    int length = 0, secStart, bodyStart, keyStart, keyEnd, valueStart, valueEnd;
    if (!ini_load_file(path, buf.get(), &length) ||
        !ini_find_value(section, key, buf.get(), &secStart, &bodyStart, &keyStart, &keyEnd, &valueStart,
                        &valueEnd)) {
        if (defaultValue && size > 0) snprintf(out, static_cast<size_t>(size), "%s", defaultValue);
        return 0;
    }
    if (size <= 0) return 1;
    memset(out, 0, static_cast<size_t>(size));
    int copy = valueEnd - valueStart;
    // The cut comes before the trim, so leading blanks use up room: a value of two blanks and
    // "abcd" with size 4 comes out as "a".
    if (copy > size - 1) copy = size - 1;
    memcpy(out, buf.get() + valueStart, static_cast<size_t>(copy));
    out[copy] = '\0';
    TrimInPlace(out);
    return 1;
}
