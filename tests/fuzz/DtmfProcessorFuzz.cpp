// Callers key whatever they like: feed the DTMF step a sequence of (digits,
// call identity, timestamp, configuration) events and check what it promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSeedReplay.h"
#include "auth_engine/processors/DtmfProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::DtmfProcessor;

namespace {

// Aborts by itself instead of using assert, so the checks also hold in builds with NDEBUG.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "DTMF step invariant broken: %s\n", what);
        std::abort();
    }
}

// Reads as 0 once the bytes run out and never moves past the end, so a configuration cut short is
// still complete.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    bool done() const { return p == end; }
    uint8_t byte() { return p == end ? 0 : *p++; }
    // The first byte sets the length, 0 to maxLength. With a maximum of 3, the bytes 02 0A 0B give
    // "*#". The modulus is 12 and not the array's size, which counts the terminator.
    std::string text(size_t maxLength) {
        static const char alphabet[] = "0123456789*#";
        std::string out(byte() % (maxLength + 1), '0');
        for (char& c : out) c = alphabet[byte() % 12];
        return out;
    }
    // The count must match the array passed, as nothing here checks it.
    const char* pick(const char* const* options, size_t count) { return options[byte() % count]; }

private:
    const uint8_t* p;
    const uint8_t* end;
};

// Kept few so that rules and events often share a value; the empty string is among them.
const char* const kValues[] = {"", "1", "2", "SA", "w1"};
const char* const kNames[] = {"", "alice", "bob"};

DtmfConfig readConfig(Input& in) {
    DtmfConfig config;
    config.enabled = in.byte() % 8 != 0;
    // The signed cast makes negative intervals possible: the range is -6400 to 6350, and a byte of
    // 0xFF gives -50.
    config.intervalMs = static_cast<int8_t>(in.byte()) * 50;
    const int rules = in.byte() % 8;
    for (int i = 0; i < rules; ++i) {
        const int list = in.byte() % 3;
        const std::string code = in.text(3);
        const std::string defaultCode = in.text(3);
        const bool multiDigit = in.byte() & 1;
        const AuthTarget target{in.byte() % 3, in.pick(kValues, 5)};
        if (list == 2) {
            const std::string caller = in.pick(kNames, 3);
            config.webRelayRules.push_back(
                {defaultCode, code, caller, multiDigit, in.pick(kValues, 5), target});
        } else {
            (list == 0 ? config.relayRules : config.secondRelayRules)
                .push_back({defaultCode, code, multiDigit, target});
        }
    }
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    FakeDataProvider host;
    const bool available = in.byte() % 8 != 0;
    // The configuration is read even when it is marked unavailable, so the events start at the
    // same byte either way.
    host.setDtmfConfig(readConfig(in), available);
    // One step serves all events, so sessions left by earlier ones meet the later ones.
    DtmfProcessor step;
    // Starts at 1, so a timestamp of 0 comes only from the flag below.
    int64_t now = 1;
    // Each pass takes at least the flags byte, so the loop ends.
    while (!in.done()) {
        const uint8_t flags = in.byte();
        DtmfWhitelistResult whitelist;
        whitelist.allowed = flags & 1;
        whitelist.registeredUser = flags & 2;
        host.setWhitelistResult(!(flags & 4), whitelist);

        AuthContext context;
        context.request.openDoorType = (flags & 8) ? PIN : DTMF;
        // Up to 256 named sessions, or none, so keys both repeat and pile up towards the cap.
        const std::string session = (flags & 16) ? "k" + std::to_string(in.byte()) : "";
        if (!(flags & 32))
            context.request.dtmfData =
                std::make_shared<DtmfRequestData>(DtmfRequestData{in.text(4), session, in.pick(kNames, 3)});
        // The small factor adds at most 1785, less than the 3000 given to the cleanup; the large
        // one passes it from a byte of 4 on.
        now += static_cast<int64_t>(in.byte()) * (flags & 64 ? 1000 : 7);
        context.request.timestamp = (flags & 128) ? 0 : now;

        const AuthResult result = step.process(context, host);
        Require(result == CONTINUE || result == FAILED || result == NO_DECISION, "unexpected result");
        // One session over the cap is allowed here, because only the cleanup below must bring the
        // count back within it.
        Require(step.sessionCount() <= DtmfProcessor::kMaxSessions + 1, "more than one session past the cap");
        // Only a DTMF request that continues must carry the data; a PIN request may continue
        // without it.
        Require(result != CONTINUE || context.request.openDoorType != DTMF || context.dtmfAuthData,
                "match without DTMF data");
        // Takes the running clock, not the request's timestamp, which may be 0.
        step.cleanupSessions(now, 3000);
        Require(step.sessionCount() <= DtmfProcessor::kMaxSessions, "cap exceeded after cleanup");
    }
    return 0;
}

#ifndef AUTH_ENGINE_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
