#pragma once
// One file export or import at a time in the whole plug-in. The user,
// schedule and call-log transfers share fixed work paths ("/tmp/Schedule.xml",
// the user-data directory, the call-log CSV), so a second one that starts
// meanwhile is refused at once instead of waiting or spoiling the first.

#include <atomic>

class ExportClaim {
public:
    // Takes the claim when it is free; held() says whether it did.
    ExportClaim();
    // Gives the claim back on every path, exceptions included.
    ~ExportClaim();
    ExportClaim(const ExportClaim&) = delete;
    ExportClaim& operator=(const ExportClaim&) = delete;

    bool held() const { return held_; }

private:
    bool held_;
};

// The message of an export refused while another one runs.
extern const char kFileBeingExported[];
