#include "door_schedule/DoorScheduleManager.h"

#include <memory>
#include <new>
#include <vector>

DoorScheduleManager::DoorScheduleManager(IScheduleProvider* scheduleProvider, IDoorScheduleCallback* callback,
                                         IConfigProvider* configProvider)
    : scheduleProvider_(scheduleProvider), callback_(callback), configProvider_(configProvider) {}

DoorScheduleManager::~DoorScheduleManager() {
    for (auto& entry : contexts_) delete entry.second;
    contexts_.clear();
}

DoorScheduleContext* DoorScheduleManager::CreateContext(int doorId) {
    auto it = contexts_.find(doorId);
    if (it != contexts_.end()) return it->second;
    // Out of memory gives no context rather than an exception into the host.
    std::unique_ptr<DoorScheduleContext> ctx;
    try {
        ctx.reset(new DoorScheduleContext(doorId, scheduleProvider_, callback_, configProvider_));
        contexts_.emplace(doorId, ctx.get());
    } catch (...) {
        return nullptr;
    }
    return ctx.release();
}

void DoorScheduleManager::DestroyContext(int doorId) {
    auto it = contexts_.find(doorId);
    if (it == contexts_.end()) return;
    delete it->second;
    contexts_.erase(it);
}

DoorScheduleContext* DoorScheduleManager::GetContext(int doorId) {
    auto it = contexts_.find(doorId);
    return it == contexts_.end() ? nullptr : it->second;
}

int DoorScheduleManager::GetContextCount() const {
    return static_cast<int>(contexts_.size());
}

// A host callback may create or destroy contexts while the walk is under way:
// the walk goes over the doors that existed when it began and looks each one
// up again, so a context destroyed meanwhile is skipped.
template <typename Step>
void DoorScheduleManager::ForEachContext(Step step) {
    std::vector<int> doors;
    try {
        doors.reserve(contexts_.size());
        for (const auto& entry : contexts_) doors.push_back(entry.first);
    } catch (...) {
        return;
    }
    for (int doorId : doors) {
        auto it = contexts_.find(doorId);
        if (it != contexts_.end()) step(*it->second);
    }
}

void DoorScheduleManager::EvaluateAll() {
    ForEachContext([](DoorScheduleContext& ctx) { ctx.Evaluate(); });
}

void DoorScheduleManager::UpdateAllCheckTypes() {
    ForEachContext([](DoorScheduleContext& ctx) { ctx.UpdateCheckType(); });
}

void DoorScheduleManager::ResetAllDisableFlags() {
    ForEachContext([](DoorScheduleContext& ctx) { ctx.ResetDisableFlags(); });
}
