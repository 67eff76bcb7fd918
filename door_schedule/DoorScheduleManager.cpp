#include "door_schedule/DoorScheduleManager.h"

#include <memory>
#include <new>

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
    std::unique_ptr<DoorScheduleContext> ctx(
        new (std::nothrow) DoorScheduleContext(doorId, scheduleProvider_, callback_, configProvider_));
    if (!ctx) return nullptr;
    try {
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

void DoorScheduleManager::EvaluateAll() {
    for (auto& entry : contexts_) entry.second->Evaluate();
}

void DoorScheduleManager::UpdateAllCheckTypes() {
    for (auto& entry : contexts_) entry.second->UpdateCheckType();
}

void DoorScheduleManager::ResetAllDisableFlags() {
    for (auto& entry : contexts_) entry.second->ResetDisableFlags();
}
