#pragma once
// A small reader of POSIX shell quoting, for fakes that emulate a few
// commands instead of running a shell. It accepts only plain words: unquoted
// letters, digits and -_./:=@%+, a backslash escaping the next byte (not a
// newline), single-quoted text, and double-quoted text without $, ` or \.
// Blanks and tabs separate words. Anything else (an unbalanced quote, another
// unquoted byte such as ; | & $ * or a newline) refuses the whole line.

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline bool isPlainShellByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '%' || c == '+';
}

inline bool splitShellWords(const std::string& line, std::vector<std::string>* words) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
            ++i;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word.append(line, i + 1, end - i - 1);
            inWord = true;
            i = end + 1;
        } else if (c == '"') {
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string::npos) return false;
            const std::string text = line.substr(i + 1, end - i - 1);
            if (text.find_first_of("$`\\") != std::string::npos) return false;
            word += text;
            inWord = true;
            i = end + 1;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n') return false;
            word += line[i + 1];
            inWord = true;
            i += 2;
        } else if (isPlainShellByte(static_cast<unsigned char>(c))) {
            word += c;
            inWord = true;
            ++i;
        } else {
            return false;
        }
    }
    if (inWord) out.push_back(word);
    if (words) *words = std::move(out);
    return true;
}

}  // namespace testsupport
