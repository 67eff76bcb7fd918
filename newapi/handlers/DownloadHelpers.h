#pragma once
// Publishing files that the web client downloads. The device's web server
// serves the download directory under /download/; these helpers name a file,
// move it there through the host's shell and build its URL. Every path that
// goes into a command line is quoted first, and every download name is
// sanitised first, so a target never leaves the download directory.

#include <cstdint>
#include <string>

#include "newapi/HostContext.h"

// The host's shell and file checks; a missing service gives -1 and false.
int32_t runHostCommand(HostContext* context, const std::string& command);
bool hostFileExists(HostContext* context, const std::string& path);

// The text as one shell word in single quotes; each ' becomes '\''.
std::string shellQuote(const std::string& text);
bool isDotName(const std::string& text);
std::string joinPath(const std::string& directory, const std::string& name);
// Up to the first "?", then after the last "/".
std::string baseName(const std::string& text);
// The base name with every byte outside [A-Za-z0-9._-] made "_"; "", "." and
// ".." give "".
std::string sanitizeFileName(const std::string& text);
// Download name of an exported log. A "binary" log whose requested name
// sanitises to nothing takes the sanitised fallback instead.
std::string logFileName(const std::string& type, const std::string& requestedName,
                        const std::string& fallbackName);
// Download name of a configuration export; "" for an unknown type.
std::string exportFileName(const std::string& type, HostContext* context);

// The settings' download directory, else the host's default.
std::string downloadDir(HostContext* context);
// The sanitised model name.
std::string deviceName(HostContext* context);
// The settings' device address (128 bytes), with the host's default def.
std::string deviceAddress(HostContext* context, const char* def);
// The host's own address, else the settings' device address with default "".
std::string downloadAddress(HostContext* context);
// "http://<downloadAddress>/download/<name>", cut to 511 bytes. The name goes in
// unchanged: callers pass sanitised names.
std::string makeDownloadUrl(HostContext* context, const std::string& fileName);

// Moves source to the sanitised download name inside the download directory.
// target (when given) receives the target path before the move is tried.
// True only when the target exists afterwards; a failed move leaves the
// source where it was. A target that exists and is no regular file (a
// directory, a link, a device) is left alone and gives false.
bool publishDownloadFile(HostContext* context, const std::string& source, const std::string& downloadName,
                         std::string* target);
// For a file the host produced inside the download directory: the source is
// looked up there by the sanitised base of the produced path (else of the
// download name), then published under the download name.
bool publishExportFile(HostContext* context, const std::string& producedPath, const std::string& downloadName,
                       std::string* target);
