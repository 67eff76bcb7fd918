/*
 * Admits requests that open targets over HTTP. Such a request needs a payload and valid targets;
 * one from source 0 must also find the function enabled in the host's configuration and pass the
 * credential check. After these tests the payload and the targets are handed to the context and
 * the chain goes on. A refusal returns before that, with a fail code and message set through
 * StepOutcome.
 */
#include "auth_engine/processors/HttpProcessor.h"

#include <memory>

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

// Passed to chooseTargets as the test for a target; type 0 and type 1 accept fixed names only.
bool HttpProcessor::isValidTarget(const AuthTarget& target) {
    if (target.value.empty()) return false;
    switch (target.type) {
        case 0:
            return target.value == "1" || target.value == "2";
        case 1:
            return target.value == "SA" || target.value == "SB";
        case 2:
            // Any name will do for this type, as the empty one was turned away above.
            return true;
        default:
            return false;
    }
}

bool HttpProcessor::secretEquals(const std::string& given, const std::string& expected) {
    // Every byte of the longer text is visited, whatever the lengths.
    const size_t length = given.size() > expected.size() ? given.size() : expected.size();
    // Starts at 1 for unequal lengths. The shorter text is read as if padded with zero bytes, so
    // without this "ab" would equal "ab" followed by a zero byte.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        // Differences are gathered with OR and the loop has no early exit, so the position of the
        // first wrong byte does not shorten the run.
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

bool HttpProcessor::credentialsAccepted(const HttpRequestData& data, const HttpOpenConfig& config) {
    switch (data.authMode) {
        case 0: {
            // Both compared, so the answer's timing does not tell which one was wrong.
            const bool userOk = secretEquals(data.username, config.username);
            const bool passwordOk = secretEquals(data.password, config.password);
            return userOk && passwordOk;
        }
        case 1:
            // No name or password is compared in this mode; the flag in the request data is the
            // whole answer.
            return data.authenticated;
        default:
            // An unknown mode is refused.
            return false;
    }
}

AuthResult HttpProcessor::process(AuthContext& context, IDataProvider& provider) {
    const int openType = static_cast<int>(context.request.openDoorType);
    // Open type 20 is handled exactly like HTTP; other types pass through untouched.
    if (openType != HTTP && openType != 20) {
        AuthLogger::info("[HttpProcessor:%d] non-HTTP, result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    if (!context.request.httpData) {
        AuthLogger::info("[HttpProcessor:%d] missing http data, result=%s", __LINE__, resultText(FAILED));
        return StepOutcome::refuse(context, UNSPECIFIED, "Invalid HTTP data");
    }
    // A copy, so that the data tested here is also what the context receives at the end.
    const HttpRequestData data = *context.request.httpData;
    std::vector<AuthTarget> targets;
    // Takes the payload's targets and the request's own, and leaves the choice in `targets`. An
    // empty list and an invalid target give the caller the same answer; the log tells them apart.
    switch (StepOutcome::chooseTargets(data.targets, context.request.targets, isValidTarget, targets)) {
        case StepOutcome::TargetChoice::Empty:
            AuthLogger::info("[HttpProcessor:%d] empty target list, result=%s", __LINE__, resultText(FAILED));
            return StepOutcome::refuse(context, INVALID_TARGET, "Invalid HTTP target");
        case StepOutcome::TargetChoice::Invalid:
            AuthLogger::info("[HttpProcessor:%d] invalid target, result=%s", __LINE__, resultText(FAILED));
            return StepOutcome::refuse(context, INVALID_TARGET, "Invalid HTTP target");
        case StepOutcome::TargetChoice::Chosen:
            break;
    }

    // Other sources go on without the enabled switch or the credentials being consulted.
    if (data.source == 0) {
        HttpOpenConfig config;
        // `enabled` is read only after the host has supplied a configuration; a missing one counts
        // as disabled.
        if (!provider.getHttpOpenConfig(config) || !config.enabled) {
            AuthLogger::info("[HttpProcessor:%d] disabled, result=%s", __LINE__, resultText(FAILED));
            return StepOutcome::refuse(context, HTTP_OPEN_DISABLED, "HTTP open disabled");
        }
        if (!credentialsAccepted(data, config)) {
            AuthLogger::info("[HttpProcessor:%d] auth failed, result=%s", __LINE__, resultText(FAILED));
            return StepOutcome::refuse(context, HTTP_AUTH_FAILED, "HTTP authentication failed");
        }
    }

    // Stored after the last refusal, so httpData set by this step means an admitted request.
    context.httpData = std::make_shared<HttpRequestData>(data);
    StepOutcome::admitTargets(context, targets);
    AuthLogger::info("[HttpProcessor:%d] source=%d, targets=%d, result=%s", __LINE__,
                     static_cast<int>(data.source), static_cast<int>(targets.size()), resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("Http", HttpProcessor);

}  // namespace processors
}  // namespace auth_engine
