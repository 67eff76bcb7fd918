/*
 * Turns an input-triggered open request into the targets and relays that later steps work on.
 * process lets other open types through untouched, copies the payload, and has
 * StepOutcome::chooseTargets pick the targets and check them with isValidTarget. The context
 * receives the payload and the targets after those checks, so a refusal changes the response but
 * not the target or relay lists.
 */
#include "auth_engine/processors/InputProcessor.h"

#include <memory>
#include <vector>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

namespace {
const char* resultText(AuthResult result) {
    return AuthLogger::authResultToString(result);
}
}  // namespace

// The value is compared as text, not as a number: type 0 with "1" or "2" passes, while "01", "3"
// and an empty value fail.
bool InputProcessor::isValidTarget(const AuthTarget& target) {
    return target.type == 0 && (target.value == "1" || target.value == "2");
}

AuthResult InputProcessor::process(AuthContext& context, IDataProvider&) {
    if (context.request.openDoorType != INPUT) {
        AuthLogger::info("[InputProcessor:%d] non-Input, result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    if (!context.request.inputData) {
        AuthLogger::info("[InputProcessor:%d] missing input data, result=%s", __LINE__, resultText(FAILED));
        return StepOutcome::refuse(context, UNSPECIFIED, "Invalid Input data");
    }
    const InputRequestData data = *context.request.inputData;
    std::vector<AuthTarget> targets;
    // The request's own targets stand in when the payload lists none. A payload with one bad
    // target is refused, not rescued by that fallback.
    switch (StepOutcome::chooseTargets(data.targets, context.request.targets, isValidTarget, targets)) {
        case StepOutcome::TargetChoice::Empty:
            AuthLogger::info("[InputProcessor:%d] empty target list, result=%s", __LINE__,
                             resultText(FAILED));
            return StepOutcome::refuse(context, INVALID_TARGET, "Invalid Input target");
        case StepOutcome::TargetChoice::Invalid:
            AuthLogger::info("[InputProcessor:%d] invalid target, result=%s", __LINE__, resultText(FAILED));
            return StepOutcome::refuse(context, INVALID_TARGET, "Invalid Input target");
        case StepOutcome::TargetChoice::Chosen:
            break;
    }

    context.inputData = std::make_shared<InputRequestData>(data);
    StepOutcome::admitTargets(context, targets);
    AuthLogger::info("[InputProcessor:%d] targets=%d, result=%s", __LINE__, static_cast<int>(targets.size()),
                     resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("Input", InputProcessor);

}  // namespace processors
}  // namespace auth_engine
