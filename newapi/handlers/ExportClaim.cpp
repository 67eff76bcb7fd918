#include "newapi/handlers/ExportClaim.h"

namespace {

// Never held while waiting: whoever finds it taken is refused.
std::atomic<bool> claimed{false};

}  // namespace

const char kFileBeingExported[] = "The file is being exported.";

ExportClaim::ExportClaim() : held_(!claimed.exchange(true, std::memory_order_acquire)) {}

ExportClaim::~ExportClaim() {
    if (held_) claimed.store(false, std::memory_order_release);
}
