// Fuzzed texts through the call-log time parser and the CSV field writer.
// Input: a time text, then CSV fields, separated by NUL bytes. A text that
// parses parses the same with white space after it; a row written from the
// fields reads back, the RFC 4180 way, as the same fields, formula-like
// cells behind a leading "'".

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "newapi/handlers/NewCallLogHandler.h"

namespace {

// Reads one CSV row (ending in "\n") into fields; false when it is malformed.
bool readRow(const std::string& row, std::vector<std::string>* fields) {
    std::size_t i = 0;
    while (true) {
        std::string field;
        if (i < row.size() && row[i] == '"') {
            for (++i;; ++i) {
                if (i >= row.size()) return false;
                if (row[i] == '"') {
                    if (i + 1 < row.size() && row[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += row[i];
            }
        } else {
            while (i < row.size() && row[i] != ',' && row[i] != '\n') {
                if (row[i] == '"' || row[i] == '\r') return false;
                field += row[i++];
            }
        }
        fields->push_back(field);
        if (i >= row.size()) return false;
        if (row[i] == '\n') return i + 1 == row.size();
        if (row[i] != ',') return false;
        ++i;
    }
}

}  // namespace

int fuzzNewApiCallLogTexts(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = input.find('\0', start);
        parts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }

    int64_t seconds = 0, again = 0;
    if (parseCallLogTime(parts[0], -3600, &seconds) &&
        (!parseCallLogTime(parts[0] + " \t", -3600, &again) || again != seconds))
        std::abort();

    const std::vector<std::string> fields(parts.begin() + 1, parts.end());
    if (fields.empty()) return 0;
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        appendCsvField(row, fields[i]);
    }
    row += '\n';
    std::vector<std::string> back;
    if (!readRow(row, &back) || back.size() != fields.size()) std::abort();
    // A cell reads back as it was, or behind one "'" when a spreadsheet
    // would take it for a formula; phone numbers never get one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        const bool risky = !field.empty() && std::string("=+-@\t\r").find(field[0]) != std::string::npos;
        const bool dial = field.find_first_not_of("+0123456789*#") == std::string::npos;
        if (back[i] != (risky && !dial ? "'" + field : field)) std::abort();
    }
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiCallLogTexts(data, size);
}
#endif
