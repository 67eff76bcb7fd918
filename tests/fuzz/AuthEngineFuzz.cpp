// The whole engine under a host whose configuration, users, schedules and
// answers all come from the input: a script of requests, interlock checks,
// host answers (late, repeated, of the wrong kind, throwing), unlock-options
// and double-authentication answers, clock steps, resets and chain swaps. The
// worker's work is done on this thread, so a run is deterministic.
//
// What the engine promises, checked after every step and at the end:
// - every request, phase and interlock check is called back at most once per
//   id, and every accepted one at least once by the time reset returns
//   (a NO_DECISION ends a request silently, as it should);
// - a SUCCESS carries a refusal code only beside relays it names as refused
//   and does not open;
// - no answer decides a question it does not name: an answer given through a
//   request's earlier callback, once the request has asked again, never
//   reaches any outcome;
// - no request id, offer id or pending first factor's id is handed out twice,
//   resets included, so a late answer by an id a reset ended finds nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSeedReplay.h"
#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "support/AuthEngineTestPeer.h"
#include "support/FakeDataProvider.h"
#include "support/FakeProcessors.h"

using namespace auth_engine;

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    bool done() const { return p == end; }
    uint8_t byte() { return p == end ? 0 : *p++; }
    bool bit() { return byte() & 1; }
    template <typename T, size_t N>
    const T& pick(const T (&options)[N]) {
        return options[byte() % N];
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

const char* const kRelays[] = {"1", "2", "3", "SA"};
const char* const kCredentials[] = {"1", "2", "3", "AB123", "TK-1", ""};
const OpenDoorType kOpenTypes[] = {PIN, PUBLIC_PIN, LICENSE_PLATE, TEMP_KEY, REMOTE_CONTROL,
                                   BLE, DTMF,       RELAY_KEY};
const AuthResult kResults[] = {SUCCESS, FAILED, CONTINUE, ASYNC_PENDING, NO_DECISION, IGNORED};
// Answers the host gives from inside its request call: no NO_DECISION there,
// which would end a request silently without the script seeing it.
const AuthResult kInsideResults[] = {SUCCESS, FAILED, CONTINUE, IGNORED};
const char* const kScheduleRelays[] = {"", "1-1;2-2", "1-1,2,3,SA", "1-SA;9-1", "1-1;1-2;1-3"};
const std::vector<std::vector<std::string>> kChains = {
    {},  // the default chain
    {"Grant"},
    {"Grant", "TempKey"},
    {"Grant", "Ask", "Ask2"},
    {"Grant", "AntiPassback"},
    {"Grant", "Ask", "AntiPassback", "ParkingRestriction"},
    {"Grant", "Interlock"},
    {"TempKey", "Grant", "UnlockType", "LockDown"},
    {"Grant", "ParkingRestriction", "Ask"},
};

// Empty: the default chain, as init builds it.
void useChain(AuthEngine& engine, Input& in) {
    const std::vector<std::string>& chain = kChains[in.byte() % kChains.size()];
    if (chain.empty())
        engine.setProcessorChain({"Dtmf", "RemoteControl", "TempKey", "Http", "Input", "UserLookup",
                                  "DoubleAuth", "VirtualDoor", "TimeCheck", "BleInterval", "HolidayCheck",
                                  "UnlockType", "LockDown", "EntryRestriction"});
    else
        engine.setProcessorChain(chain);
}

std::vector<std::string> relaySet(uint8_t bits) {
    std::vector<std::string> out;
    for (size_t i = 0; i < 4; ++i)
        if (bits & (1u << i)) out.push_back(kRelays[i]);
    return out;
}

bool isRelay(const AuthTarget& t) {
    return t.type == 0 || t.type == 1;
}

// A host request the engine made, with the run it was made in.
struct Asked {
    std::string op;
    std::string id;  // the context's request id when asked
    unsigned epoch;
    unsigned generation;
    AuthCallback callback;
};

// The fake host, noting every asynchronous request with the epoch it came in.
class Host : public FakeDataProvider {
public:
    std::vector<Asked> asked;
    unsigned epoch = 0;
    unsigned generation = 0;

    bool requestTempKey(AuthContext& context, const AuthCallback& callback) override {
        note("requestTempKey", context, callback);
        return FakeDataProvider::requestTempKey(context, callback);
    }
    std::string requestAntiPassback(const AuthRequest& r, const UserData& u, const AuthContext& context,
                                    AuthCallback callback) override {
        note("requestAntiPassback", context, callback);
        return FakeDataProvider::requestAntiPassback(r, u, context, callback);
    }
    std::string requestInterlock(const AuthRequest& r, const std::string& relay, const AuthContext& context,
                                 AuthCallback callback) override {
        note("requestInterlock", context, callback);
        return FakeDataProvider::requestInterlock(r, relay, context, callback);
    }
    std::string requestParkingCheck(const AuthRequest& r, const UserData& u, const std::string& plate,
                                    const AuthContext& context, AuthCallback callback) override {
        note("requestParkingCheck", context, callback);
        return FakeDataProvider::requestParkingCheck(r, u, plate, context, callback);
    }

    // An answer through an earlier callback of a request that has asked again
    // since (phases never ask twice; their interlock retries repeat one question).
    bool isStale(size_t index) const {
        const Asked& a = asked[index];
        if (a.id.compare(0, 4, "req_") != 0 || a.id.find("_ind_") != std::string::npos) return false;
        for (size_t i = index + 1; i < asked.size(); ++i)
            if (asked[i].generation == a.generation && asked[i].id == a.id && asked[i].epoch > a.epoch)
                return true;
        return false;
    }

private:
    void note(const char* op, const AuthContext& context, const AuthCallback& callback) {
        if (asked.size() < 256) asked.push_back(Asked{op, context.requestId, epoch, generation, callback});
    }
};

// What one accepted request or check was told, by callback id.
struct Caller {
    std::string id;
    bool mustHear = true;
    std::map<std::string, int> outcomes;
    int calls = 0;
};

struct Run {
    std::shared_ptr<Host> host = std::make_shared<Host>();
    AuthEngine engine;
    std::vector<std::shared_ptr<Caller>> callers;
    std::set<std::string> staleMarkers;
    std::set<std::string> silenced;   // request ids a NO_DECISION answer reached
    std::vector<std::string> offers;  // kept across resets: their late answers
    std::set<std::string> handedOut;
    unsigned markerCount = 0;

    void handOut(const std::string& id) {
        if (!id.empty()) fuzzRequire(handedOut.insert(id).second, "an id handed out twice");
    }

    void checkOutcome(const AuthResponse& r, const AuthContext& c) {
        if (r.result == SUCCESS && r.failCode != UNSPECIFIED) {
            fuzzRequire(!r.failedRelays.empty(), "SUCCESS with a refusal code and no refused relay");
            for (const AuthTarget& t : r.targets)
                for (const std::string& refused : r.failedRelays)
                    fuzzRequire(!isRelay(t) || t.value != refused,
                                "SUCCESS opens a relay it names as refused");
        }
        for (const auto* list : {&c.targets, &r.targets})
            for (const AuthTarget& t : *list)
                fuzzRequire(t.type != 3 || !staleMarkers.count(t.value),
                            "an answer to an earlier question decided");
    }

    AuthCallback callbackFor(const std::shared_ptr<Caller>& caller, bool throws) {
        return [this, caller, throws](const std::string& id, const AuthResponse& r, const AuthContext& c) {
            ++caller->calls;
            if (r.result == DOUBLE_AUTH_PENDING) handOut(r.pendingId);
            if (r.result != UNLOCK_OPTIONS_PENDING) {
                fuzzRequire(++caller->outcomes[id] == 1, "one id called back twice");
            } else {
                handOut(r.optionsId);
                if (offers.size() < 32) offers.push_back(r.optionsId);
            }
            checkOutcome(r, c);
            if (throws) throw std::runtime_error("host callback failure");
        };
    }

    // What the worker would do until it has nothing queued.
    void settle() {
        for (int i = 0; i < 64 && AuthEngineTestPeer::hasQueuedWork(engine); ++i) {
            ++host->epoch;
            AuthEngineTestPeer::runWorkerOnce(engine);
        }
    }

    // reset calls back whatever is left: everything accepted has been heard.
    void resetAndCheck() {
        engine.reset();
        for (const auto& caller : callers)
            if (caller->mustHear && !silenced.count(caller->id))
                fuzzRequire(caller->calls > 0, "an accepted request was never called back");
        callers.clear();
        silenced.clear();
        ++host->generation;
    }

    void init() {
        AuthEngineTestPeer::useManualWorker(engine);
        fuzzRequire(engine.init(host) == 0, "init failed");
        AuthEngineTestPeer::addProcessor(
            engine, "Grant", std::make_shared<FakeProcessor>("Grant", [](AuthContext& c, IDataProvider& p) {
                // The credential's user, and the relays the request names.
                c.user = p.findUserByCredential(c.request.credential.c_str(), c.request.openDoorType);
                c.response.user = c.user;
                if (!c.request.relays.empty()) c.relays = c.request.relays;
                return c.relays.empty() ? FAILED : CONTINUE;
            }));
        AuthEngine* self = &engine;
        AuthEngineTestPeer::addProcessor(engine, "Ask", FakeProcessor::asking("Ask", self));
        AuthEngineTestPeer::addProcessor(engine, "Ask2", FakeProcessor::asking("Ask2", self));
    }
};

AuthConfig readConfig(Input& in) {
    AuthConfig config;
    const uint8_t flags = in.byte();
    config.antiPassbackEnabled = flags & 1;
    config.interlockEnabled = flags & 2;
    config.parkingRestrictionEnabled = flags & 4;
    config.unlockOptionsEnabled = flags & 8;
    config.holidayCheckEnabled = flags & 16;
    config.virtualDoorEnabled = flags & 32;
    config.entryRestrictionEnabled = flags & 64;
    config.doubleAuthEnabled = flags & 128;
    const uint8_t ap = in.byte(), il = in.byte();
    for (size_t i = 0; i < 4; ++i) {
        config.antiPassbackRelayMap[kRelays[i]] = (ap >> (2 * i)) & 3;
        if (il & (1u << i)) config.interlockRelayMap[kRelays[i]] = (il >> (4 + i)) & 1;
    }
    const uint8_t times = in.byte();
    config.antiPassbackTimeoutSec = times & 7;
    config.interlockTimeoutSec = (times >> 3) & 7;
    config.interlockMaxRetries = times >> 6;
    const uint8_t more = in.byte();
    config.parkingTimeoutSec = more & 15;
    config.tempKeyTimeoutSec = more >> 4;
    config.doubleAuthMode = in.byte() % 3;
    config.readerDirectionRelays[INTERNAL][RELAY_DIRECTION_1] = relaySet(in.byte());
    return config;
}

void readHost(Input& in, Host& host) {
    for (const char* credential : {"1", "2", "3", "AB123"}) {
        const uint8_t b = in.byte();
        if (b % 5 == 0) continue;
        auto user = std::make_shared<UserData>();
        user->id = b;
        user->perId = std::string("P") + credential;
        user->userType = b % 4;
        user->scheduleRelay = kScheduleRelays[(b >> 2) % 5];
        if (b & 0x80) user->webRelay = "web";
        host.addUser(credential, user);
    }
    if (in.bit()) host.setTempKeyUser(std::make_shared<UserData>());
    if (in.bit()) {
        auto key = std::make_shared<KeyData>();
        key->longTermEnable = in.bit();
        host.setKeyData("AB123", key);
    }
    auto schedule = std::make_shared<ScheduleData>();
    schedule->scheduleId = "1";
    schedule->type = in.byte() % 3;
    schedule->startTime = in.bit() ? "00:00:00" : "08:00:00";
    schedule->endTime = in.bit() ? "23:59:59" : "09:00:00";
    schedule->weekly = "0123456";
    host.setSchedules({schedule});
    if (in.bit()) {
        HolidayData holiday;
        holiday.startDate = "2023-11-14";
        holiday.endDate = "2023-11-15";
        holiday.repeat = in.bit();
        host.setHolidays({holiday});
    }
    host.setPublicPin(in.bit(), relaySet(in.byte()));
    host.setLockedRelays(relaySet(in.byte() & 0x0c));
}

FakeDataProvider::AsyncScript readScript(Input& in) {
    static const FakeDataProvider::AsyncScript::Mode modes[] = {
        FakeDataProvider::AsyncScript::Keep, FakeDataProvider::AsyncScript::Offline,
        FakeDataProvider::AsyncScript::AnswerInside, FakeDataProvider::AsyncScript::AnswerTwice,
        FakeDataProvider::AsyncScript::Throw};
    FakeDataProvider::AsyncScript s;
    s.mode = in.pick(modes);
    s.answer.result = in.pick(kInsideResults);
    s.answer.failCode = static_cast<AuthFailCode>(in.byte() % 3 == 0 ? 23 : 0);
    if (in.bit()) {
        s.answerContext.tempKeyData = std::make_shared<TempKeyAuthData>();
        s.answerContext.tempKeyData->targets = {AuthTarget{0, kRelays[in.byte() % 4]}};
    }
    return s;
}

void step(Run& run, Input& in) {
    Host& host = *run.host;
    AuthEngine& engine = run.engine;
    switch (in.byte() % 12) {
        case 0:
        case 1: {  // a queued request
            AuthRequest request;
            request.credential = in.pick(kCredentials);
            request.openDoorType = in.pick(kOpenTypes);
            request.relays = relaySet(in.byte());
            request.timestamp = AuthClock::wallSeconds();
            auto caller = std::make_shared<Caller>();
            caller->id = engine.authenticateAsync(request, run.callbackFor(caller, in.byte() % 7 == 0));
            caller->mustHear = request.openDoorType != DTMF;
            run.handOut(caller->id);
            if (!caller->id.empty()) run.callers.push_back(caller);
            break;
        }
        case 2: {  // a synchronous request on this thread
            AuthRequest request;
            request.credential = in.pick(kCredentials);
            request.openDoorType = in.pick(kOpenTypes);
            request.relays = relaySet(in.byte());
            auto caller = std::make_shared<Caller>();
            caller->mustHear = false;
            ++host.epoch;
            const AuthResponse r = engine.authenticate(request, run.callbackFor(caller, false), "");
            run.checkOutcome(r, AuthContext());
            run.callers.push_back(caller);
            break;
        }
        case 3: {  // an interlock check of given targets
            std::vector<AuthTarget> targets;
            for (const std::string& relay : relaySet(in.byte()))
                targets.push_back(AuthTarget{relay[0] == 'S' ? 1 : 0, relay});
            if (in.byte() % 5 == 0) targets.push_back(AuthTarget{2, "web"});
            auto caller = std::make_shared<Caller>();
            ++host.epoch;
            caller->id =
                engine.verifyInterlockTargets(AuthRequest(), targets, run.callbackFor(caller, false));
            run.handOut(caller->id);
            if (!caller->id.empty()) run.callers.push_back(caller);
            break;
        }
        case 4:
        case 5: {  // the host answers one of its requests, perhaps again
            if (host.asked.empty()) break;
            const size_t index = in.byte() % host.asked.size();
            const Asked asked = host.asked[index];
            AuthResponse answer;
            answer.result = in.pick(kResults);
            answer.failCode = static_cast<AuthFailCode>(in.byte() % 4 == 0 ? 7 : 0);
            answer.hostValue = in.byte() % 3 - 1;
            AuthContext data;
            if (in.bit()) {
                data.tempKeyData = std::make_shared<TempKeyAuthData>();
                data.tempKeyData->failCode = in.byte() % 3 == 0 ? 7 : 0;
                data.tempKeyData->targets = {AuthTarget{0, kRelays[in.byte() % 4]}};
            }
            // A mark of this very answer, seen wherever the engine takes its context in.
            const std::string marker = "A" + std::to_string(run.markerCount++);
            if (in.bit()) data.targets = {AuthTarget{3, marker}};
            if (asked.generation == host.generation && host.isStale(index)) run.staleMarkers.insert(marker);
            if (answer.result == NO_DECISION && asked.generation == host.generation)
                run.silenced.insert(asked.id.substr(0, asked.id.find("_ind_")));
            const int times = 1 + in.byte() % 2;
            for (int i = 0; i < times; ++i) {
                try {
                    if (asked.callback) asked.callback("host-side-id", answer, data);
                } catch (...) {
                }
            }
            break;
        }
        case 6: {  // an answer by id, through the typed or untyped entry
            if (host.asked.empty()) break;
            const Asked& asked = host.asked[in.byte() % host.asked.size()];
            static const char* const suffixes[] = {"", "_ap_1", "_il_1", "_ap_2", "_ind_parking", "_il_SA"};
            const std::string id = asked.id + in.pick(suffixes);
            AuthResponse answer;
            answer.result = in.pick(kResults);
            if (asked.generation == host.generation && answer.result == NO_DECISION)
                run.silenced.insert(asked.id.substr(0, asked.id.find("_ind_")));
            const uint8_t kind = in.byte() % 5;
            if (kind == 4)
                engine.handleAsyncResponse(id, answer.result, answer, AuthContext());
            else
                engine.handleTypedAsyncResponse(id, static_cast<AsyncRequestType>(kind), answer.result,
                                                answer, AuthContext());
            break;
        }
        case 7: {  // the user's choice, or cancel, as the facade sends it
            if (run.offers.empty()) break;
            AuthResponse answer;
            answer.optionsId = run.offers[in.byte() % run.offers.size()];
            answer.successRelays = relaySet(in.byte());
            answer.result = answer.successRelays.empty() ? FAILED : SUCCESS;
            if (answer.successRelays.empty()) {
                answer.failCode = UNLOCK_OPTIONS_CANCELED;
                answer.message = "User canceled relay selection";
            }
            engine.handleUnlockOptionsAnswer(answer.optionsId, answer.result, answer);
            break;
        }
        case 8: {  // double authentication ended by the host
            const std::string pending = "req_" + std::to_string(in.byte() % 4);
            const AuthResponse r =
                in.bit() ? engine.handleDoubleAuthTimeout(pending) : engine.cancelDoubleAuth(pending, "fuzz");
            run.checkOutcome(r, AuthContext());
            break;
        }
        case 9:  // the clock moves, and the worker's tick sees it
            AuthClock::advance(static_cast<int64_t>(in.byte() % 41) * 1000);
            ++host.epoch;
            AuthEngineTestPeer::runWorkerOnce(engine);
            break;
        case 10: {  // reset, and a fresh start on the same host
            run.resetAndCheck();
            run.init();
            useChain(engine, in);
            break;
        }
        default: {  // the host changes: its chain, its configuration or how it answers
            const uint8_t what = in.byte() % 3;
            if (what == 0) {
                useChain(engine, in);
            } else if (what == 1) {
                host.setConfig(readConfig(in));
            } else {
                static const char* const ops[] = {"requestTempKey", "requestAntiPassback", "requestInterlock",
                                                  "requestParkingCheck"};
                const char* op = in.pick(ops);
                host.script(op, "*", readScript(in));
            }
            break;
        }
    }
    run.settle();
}

void quietLine(const char*) {}

}  // namespace

int fuzzAuthEngine(const uint8_t* data, size_t size) {
    AuthLogger::setOutputForTest(quietLine);
    AuthClock::setFake(1700000000000LL, 5000000);
    AuthEngineTestPeer::restartIdNumbers();
    Input in(data, size);
    {
        Run run;
        run.host->keepJournal = false;
        run.host->setConfig(readConfig(in));
        readHost(in, *run.host);
        run.init();
        useChain(run.engine, in);
        for (int i = 0; i < 16 && !in.done(); ++i) step(run, in);
        run.resetAndCheck();
    }
    AuthClock::useReal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzAuthEngine(data, size);
}

#ifndef AUTH_ENGINE_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif
