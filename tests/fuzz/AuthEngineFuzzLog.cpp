// Linked into every fuzz target that drives the engine: the decision lines are
// still formatted, but go nowhere. A syslog() per line would cost the fuzzer
// more time than the code it is fuzzing.

#include "auth_engine/AuthLogger.h"

namespace {
void discardLine(const char*) {}

[[maybe_unused]] const bool discarding = (auth_engine::AuthLogger::setOutputForTest(&discardLine), true);
}  // namespace
