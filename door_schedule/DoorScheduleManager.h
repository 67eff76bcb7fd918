#pragma once
// One schedule context per door. The manager has no lock: creating,
// destroying and the all-doors loops are serialised by the host.

#include <map>

#include "door_schedule/DoorScheduleContext.h"
#include "door_schedule/DoorScheduleExport.h"

class DOOR_SCHEDULE_API DoorScheduleManager {
public:
    DoorScheduleManager(IScheduleProvider* scheduleProvider, IDoorScheduleCallback* callback,
                        IConfigProvider* configProvider);
    ~DoorScheduleManager();
    DoorScheduleManager(const DoorScheduleManager&) = delete;
    DoorScheduleManager& operator=(const DoorScheduleManager&) = delete;

    DoorScheduleContext* CreateContext(int doorId);
    void DestroyContext(int doorId);
    DoorScheduleContext* GetContext(int doorId);
    int GetContextCount() const;

    // Every context in ascending door-id order.
    void EvaluateAll();
    void UpdateAllCheckTypes();
    void ResetAllDisableFlags();

private:
    template <typename Step>
    void ForEachContext(Step step);

    IScheduleProvider* scheduleProvider_;
    IDoorScheduleCallback* callback_;
    IConfigProvider* configProvider_;
    std::map<int, DoorScheduleContext*> contexts_;
};
