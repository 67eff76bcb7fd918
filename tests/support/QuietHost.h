#pragma once
// A fake host that keeps nothing a request hands it: no journal, no log
// lines and no users (only their count), so that whatever a request holds
// is the plug-in's own. For the measurements of memory and time.

#include <string>

#include "support/FakeHost.h"

namespace testsupport {

class QuietHost : public FakeHost {
public:
    QuietHost() {
        setJournalEnabled(false);
        setUsersKept(false);
    }
    ILogger* logger() override { return &logger_; }

private:
    class QuietLogger : public ILogger {
    public:
        void info(const std::string&) override {}
        void error(const std::string&) override {}
    };
    QuietLogger logger_;
};

}  // namespace testsupport
