#pragma once
// A small reader for INI texts such as "/app/version.conf". Names and values
// are compared and returned with spaces and tabs cut at both ends; a value
// runs to the end of its line, with no inline comments.

// The most a file may hold, its terminator included.
constexpr int kIniBufferSize = 0x28000;

// Reads path (a real path) into buf, which holds kIniBufferSize bytes; a byte
// 0xFF ends the text as the end of the file does. 1 on success, else 0; a
// path that is no regular file (a FIFO, device or socket) counts as missing.
int ini_load_file(const char* path, char* buf, int* length);

// Finds key in section within text: 1 with the six positions set, else 0.
int ini_find_value(const char* section, const char* key, const char* text, int* sectionStart,
                   int* sectionBodyStart, int* keyStart, int* keyEnd, int* valueStart, int* valueEnd);

// The trimmed value into out (always terminated): 1 when found. Otherwise
// the default, when given, and 0. Null section, key, out or path: 0 and out
// untouched.
int ini_get_string(const char* section, const char* key, char* out, int size, const char* defaultValue,
                   const char* path);
