#pragma once
// A host for event_trigger that answers every call as plainly as it can and
// keeps nothing: no pictures, no checksums, reports taken, log lines dropped.
// For the measurements and the fuzz targets, which override the one call
// they watch.

#include "event_trigger/EventTriggerInterface.h"

namespace testsupport {

class NullRuleHandler : public IEventTriggerRuleHandler {
public:
    bool ConvertEventLog(int, int, const EventTriggerEventContext*, EventTriggerEvent*) override { return false; }
    int RequestEventPicture(EventTriggerPictureType, const char*, const char*) override { return 1; }
    bool GetFileMd5(const char*, char*, int) override { return false; }
    bool GetStringMd5(const char*, char*, int) override { return false; }
    bool GetEventTriggerRuntimeConfig(EventTriggerRuntimeConfig*) override { return false; }
    bool UploadEventPicture(const char*, const char*) override { return true; }
    bool ReportEventTrigger(const EventTriggerReport*) override { return true; }
    void OnReportEventTriggerAck(const char*, bool) override {}
    void WriteLog(EventTriggerLogLevel, const char*, const char*, int, const char*) override {}
};

}  // namespace testsupport
