/*
 * Serves an authentication engine from in-memory answers: a test scripts data through the setters,
 * the engine calls the overridden slots, and these journal the call before answering. One mutex
 * guards the answers, the journal, the reports and the kept callbacks. The four asynchronous slots
 * meet in asyncRequest(), which looks up a script, keeps the callback and may answer on the spot;
 * otherwise a test waits with waitForPending() and calls answer(). Results arrive in
 * reportAuthResult(), and waitForReports() lets a test wait for them.
 */
#pragma once

// One stateful fake host for every auth_engine test: scripted answers per slot
// with neutral defaults, an ordered call journal, kept callbacks of the
// asynchronous slots that a test can fire later (from any thread, twice or
// never), and a report log with waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/IDataProvider.h"

// The mutex is not recursive, so record(), the hooks and the answer callbacks have to run outside
// any locked region. Hooks and callbacks may lead straight back into this object, and a held lock
// would then deadlock.
class FakeDataProvider : public auth_engine::IDataProvider {
public:
    using AuthCallback = auth_engine::AuthCallback;
    using AuthConfig = auth_engine::AuthConfig;
    using AuthContext = auth_engine::AuthContext;
    using AuthRequest = auth_engine::AuthRequest;
    using AuthResponse = auth_engine::AuthResponse;
    using AuthResult = auth_engine::AuthResult;
    using UserData = auth_engine::UserData;
    using Clock = std::chrono::steady_clock;

    // One journal line: op is the slot's method name. Where a slot records two arguments, detail
    // joins them with '|', such as "1,2|4" for relays 1 and 2 with open type 4.
    struct Call {
        std::string op;
        std::string detail;  // the key argument(s), e.g. a relay or a credential
    };

    // How an asynchronous slot (22, 29, 30, 31) behaves for one key.
    struct AsyncScript {
        enum Mode {
            Keep,          // accept and keep the callback; the test answers later (or never)
            Offline,       // refuse: empty string / false
            AnswerInside,  // answer from inside the request call, then accept
            AnswerTwice,   // answer twice from inside the request call, then accept
            Throw,         // the host throws
        };
        // With Keep as the default, a key that has no script at all gives an accepted request that
        // waits for the test.
        Mode mode = Keep;
        AuthResponse answer;  // answer.result is the host's verdict
        // Sent with answer in the two answering modes. Keep uses neither, because answer() brings
        // its own response and context.
        AuthContext answerContext;
    };

    // A request as it was made, with a copy of its callback. It stays in the list after being
    // answered, so the same callback can be fired again.
    struct Pending {
        std::string op;
        std::string key;
        AuthContext context;
        AuthCallback callback;
    };

    // The arguments of one report, copied. Data that the context holds by shared_ptr, such as
    // tempKeyData, is still shared with the engine.
    struct Report {
        AuthRequest request;
        AuthResult result;
        AuthContext context;
    };

    // ---- scripting -------------------------------------------------------

    void setConfig(const AuthConfig& config) {
        std::lock_guard<std::mutex> lock(mu);
        // Takes effect at the next getAuthConfig(); a configuration already handed out is a copy
        // and does not change.
        cfg = config;
    }
    AuthConfig config() const {
        std::lock_guard<std::mutex> lock(mu);
        return cfg;
    }
    void addUser(const std::string& credential, std::shared_ptr<UserData> user) {
        std::lock_guard<std::mutex> lock(mu);
        users[credential] = std::move(user);
    }
    // A user found only for this open type; wins over addUser(credential).
    void addUser(const std::string& credential, auth_engine::OpenDoorType type,
                 std::shared_ptr<UserData> user) {
        std::lock_guard<std::mutex> lock(mu);
        // Credential "1234" with a type of value 2 is stored as "1234|2". A null user stored here
        // hides the plain "1234" entry for that type, since the lookup stops at the first key it
        // finds.
        users[credential + "|" + std::to_string(static_cast<int>(type))] = std::move(user);
    }
    void setKeyData(const std::string& credential, std::shared_ptr<auth_engine::KeyData> data) {
        std::lock_guard<std::mutex> lock(mu);
        keyData[credential] = std::move(data);
    }
    // getPublicPinRelays() serves these relays whatever answer is, whereas the latch PIN's relays
    // are handed out only with a true answer.
    void setPublicPin(bool answer, std::vector<std::string> relays) {
        std::lock_guard<std::mutex> lock(mu);
        publicPin = answer;
        publicPinRelays = std::move(relays);
    }
    void setLatchPin(bool answer, std::vector<std::string> relays) {
        std::lock_guard<std::mutex> lock(mu);
        latchPin = answer;
        latchPinRelays = std::move(relays);
    }
    // available = false: getDtmfConfig answers false.
    void setDtmfConfig(const auth_engine::DtmfConfig& config, bool available = true) {
        std::lock_guard<std::mutex> lock(mu);
        dtmfConfig = config;
        dtmfConfigAvailable = available;
    }
    // ran = false: checkDtmfWhitelist answers false (the check was not made).
    void setWhitelistResult(bool ran, const auth_engine::DtmfWhitelistResult& result) {
        std::lock_guard<std::mutex> lock(mu);
        whitelistRan = ran;
        whitelistResult = result;
    }
    // Empty: no reporting user.
    void setDtmfReportingUser(std::shared_ptr<UserData> user) {
        std::lock_guard<std::mutex> lock(mu);
        reportingUser = std::move(user);
    }
    void setDtmfVisitorPermission(bool granted, const UserData& user) {
        std::lock_guard<std::mutex> lock(mu);
        visitorGranted = granted;
        visitorUser = user;
    }
    // answered = false: getReaderPriority answers false (the list still gets `readers`).
    void setReaderPriority(bool answered, std::vector<auth_engine::ReaderType> readers) {
        std::lock_guard<std::mutex> lock(mu);
        readerPriorityAnswered = answered;
        readerPriority = std::move(readers);
    }
    // Empty: no user for any temporary key.
    void setTempKeyUser(std::shared_ptr<UserData> user) {
        std::lock_guard<std::mutex> lock(mu);
        tempKeyUser = std::move(user);
    }
    void setTempKeyDefaultTargets(std::vector<auth_engine::AuthTarget> targets) {
        std::lock_guard<std::mutex> lock(mu);
        tempKeyDefaultTargets = std::move(targets);
    }
    // The host's answer to a temporary key: the verdict in the response, the
    // cloud client's data in the context.
    static AsyncScript tempKeyAnswer(AsyncScript::Mode mode, AuthResult result,
                                     const auth_engine::TempKeyAuthData& data) {
        AsyncScript s = answerWith(mode, result);
        // The data is copied once here; copies of the script, and the contexts passed to the
        // callback, then share that one object.
        s.answerContext.tempKeyData = std::make_shared<auth_engine::TempKeyAuthData>(data);
        return s;
    }
    // getAuthConfig also enters the journal, for tests of the slot order.
    std::atomic<bool> journalConfigFetches{false};
    // false: neither the journal nor the report log grows (long benchmark runs).
    std::atomic<bool> keepJournal{true};
    // key: the credential (slot 22), the relay (29, 30) or the plate (31);
    // "*" applies to every key of the slot without a script of its own.
    void script(const std::string& op, const std::string& key, AsyncScript s) {
        std::lock_guard<std::mutex> lock(mu);
        // A later script for the same slot and key replaces this one. It affects only requests
        // made afterwards; those already kept can still be answered.
        scripts[op + "|" + key] = std::move(s);
    }
    // A host verdict as an answer callback carries it.
    static AuthResponse verdict(AuthResult result, int failCode = 0) {
        AuthResponse r;
        r.result = result;
        // The cast does not check failCode against the enum's named values.
        r.failCode = static_cast<auth_engine::AuthFailCode>(failCode);
        return r;
    }
    // Sets the verdict alone; fail code and context keep their defaults. With Keep, Offline or
    // Throw the result is carried but not used.
    static AsyncScript answerWith(AsyncScript::Mode mode, AuthResult result) {
        AsyncScript s;
        s.mode = mode;
        s.answer.result = result;
        return s;
    }

    // Host data of the schedule, holiday, relay-filter, HTTP and remote-control slots.
    void setSchedules(std::vector<std::shared_ptr<auth_engine::ScheduleData>> list) {
        std::lock_guard<std::mutex> lock(mu);
        schedules = std::move(list);
    }
    void setHolidays(std::vector<auth_engine::HolidayData> list) {
        std::lock_guard<std::mutex> lock(mu);
        holidays = std::move(list);
    }
    void setHolidayExemptRelays(std::vector<std::string> relays) {
        std::lock_guard<std::mutex> lock(mu);
        holidayExemptRelays = std::move(relays);
    }
    // Returned as given, also names the engine did not ask about.
    void setLockedRelays(std::vector<std::string> relays) {
        std::lock_guard<std::mutex> lock(mu);
        lockedRelays = std::move(relays);
    }
    void setForbiddenRelays(std::vector<std::string> relays) {
        std::lock_guard<std::mutex> lock(mu);
        forbiddenRelays = std::move(relays);
    }
    // false: every BLE opening is inside the open interval.
    void setBleIntervalPassed(bool passed) {
        std::lock_guard<std::mutex> lock(mu);
        bleIntervalPassed = passed;
    }
    // Entry records by "<userType>:<perId>", in uptime milliseconds; a purge
    // drops those older than its cut-off.
    void addEntryRecord(const std::string& userKey, int64_t uptimeMs) {
        std::lock_guard<std::mutex> lock(mu);
        // Holds one time per user: a second call with the same key overwrites the first.
        entryRecords[userKey] = uptimeMs;
    }
    bool hasEntryRecord(const std::string& userKey) const {
        std::lock_guard<std::mutex> lock(mu);
        return entryRecords.count(userKey) != 0;
    }
    void addRemoteControlUser(const std::string& remoteUserId, const UserData& user) {
        std::lock_guard<std::mutex> lock(mu);
        remoteControlUsers[remoteUserId] = user;
    }
    // Without a call the host has no HTTP open configuration (getHttpOpenConfig false).
    void setHttpOpenConfig(const auth_engine::HttpOpenConfig& config) {
        std::lock_guard<std::mutex> lock(mu);
        // A null pointer stands for "no configuration", so storing an object is what turns
        // getHttpOpenConfig() to true.
        httpOpenConfig = std::make_shared<auth_engine::HttpOpenConfig>(config);
    }

    // Optional hooks, called without the fake's lock; may be swapped while the
    // engine runs.
    using ReportHook = std::function<void(const AuthRequest&, AuthResult, const AuthContext&)>;
    // reportAuthResult() copies the hook before calling it, so a report already under way may
    // still run the old hook after this returns. Whatever the old hook captured must live until
    // then.
    void setOnReport(ReportHook hook) {
        std::lock_guard<std::mutex> lock(mu);
        onReport = std::move(hook);
    }
    void setOnGetAuthConfig(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mu);
        onGetAuthConfig = std::move(hook);
    }

    // ---- inspection ------------------------------------------------------

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mu);
        return journal;
    }
    std::vector<std::string> callsOf(const std::string& op) const {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const Call& c : journal)
            if (c.op == op) out.push_back(c.detail);
        return out;
    }
    size_t countOf(const std::string& op) const { return callsOf(op).size(); }
    // The journal's slot names in call order.
    std::vector<std::string> ops() const {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const Call& c : journal) out.push_back(c.op);
        return out;
    }
    std::vector<auth_engine::DtmfWhitelistRequest> whitelistRequests() const {
        std::lock_guard<std::mutex> lock(mu);
        return whitelistLog;
    }
    std::vector<auth_engine::TempKeyAuthData> tempKeyUserRequests() const {
        std::lock_guard<std::mutex> lock(mu);
        return tempKeyUserLog;
    }
    std::vector<auth_engine::DtmfVisitorPermissionRequest> visitorPermissionRequests() const {
        std::lock_guard<std::mutex> lock(mu);
        return visitorLog;
    }
    // "type:value" per target, for comparing target lists.
    static std::vector<std::string> targetKeys(const std::vector<auth_engine::AuthTarget>& targets) {
        std::vector<std::string> out;
        for (const auto& t : targets) out.push_back(std::to_string(t.type) + ":" + t.value);
        return out;
    }

    std::vector<Pending> pending() const {
        std::lock_guard<std::mutex> lock(mu);
        return kept;
    }
    bool waitForPending(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mu);
        // Counts the requests of all four slots since construction, answered ones included. After
        // one request has been answered, wait for 2 to catch the next, not for 1.
        return cv.wait_for(lock, timeout, [&] { return kept.size() >= count; });
    }
    // Answers the most recent kept request of `op` for `key` (sub-string match
    // on the key is not done: give the exact relay/credential/plate).
    bool answer(const std::string& op, const std::string& key, const AuthResponse& response,
                const AuthContext& context = AuthContext(), const std::string& hostId = "host-side-id") {
        AuthCallback cb;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Walking backwards finds the newest match. The entry is not removed, so a second
            // answer() with the same key fires the same callback again, which is how a test sends
            // a duplicate answer.
            for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
                if (it->op == op && it->key == key) {
                    // Copied out so that it can run after the lock is released; the engine may
                    // call another slot from inside it.
                    cb = it->callback;
                    break;
                }
            }
        }
        // Also the outcome when the matching request came with an empty callback.
        if (!cb) return false;
        // The default hostId differs from the id that the request call returned, which has the
        // form "host-requestInterlock-1". Pass that string explicitly to answer under the returned
        // id.
        cb(hostId, response, context);
        return true;
    }
    bool answerResult(const std::string& op, const std::string& key, AuthResult result) {
        AuthResponse r;
        r.result = result;
        return answer(op, key, r);
    }
    // The same, from a thread of the host's own, after the request call returned.
    bool answerFromThread(const std::string& op, const std::string& key, const AuthResponse& response,
                          const AuthContext& context = AuthContext(),
                          const std::string& hostId = "host-side-id") {
        bool ok = false;
        // Joining before the return keeps the captured references valid and makes ok readable
        // without a lock. The caller must not hold a lock that the callback needs. An exception
        // leaving the callback would end the process, as it would escape a std::thread.
        std::thread t([&] { ok = answer(op, key, response, context, hostId); });
        t.join();
        return ok;
    }

    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(mu);
        return reportLog;
    }
    bool waitForReports(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mu);
        // While keepJournal is false the log does not grow, so waiting for a further report runs
        // into the timeout.
        return cv.wait_for(lock, timeout, [&] { return reportLog.size() >= count; });
    }

    // ---- slots -----------------------------------------------------------

    std::shared_ptr<UserData> findUserByCredential(const char* credential,
                                                   const auth_engine::OpenDoorType& type) override {
        // A null credential is looked up and journalled as the empty string.
        const std::string key = credential ? credential : "";
        record("findUserByCredential", key + "|" + std::to_string(static_cast<int>(type)));
        std::lock_guard<std::mutex> lock(mu);
        // The key with the open type is tried first, the plain one second: "1234" asked with type
        // 2 tries "1234|2", then "1234".
        auto it = users.find(key + "|" + std::to_string(static_cast<int>(type)));
        if (it == users.end()) it = users.find(key);
        // Hands out the stored pointer, not a copy of the user, so a change made through it shows
        // up in later lookups and in the test's own pointer.
        return it == users.end() ? nullptr : it->second;
    }
    std::shared_ptr<auth_engine::KeyData> getKeyData(const std::string& credential, const int&,
                                                     const int& userType) override {
        // The credential alone selects the data. userType only reaches the journal, and the
        // unnamed int not even that.
        record("getKeyData", credential + "|" + std::to_string(userType));
        std::lock_guard<std::mutex> lock(mu);
        auto it = keyData.find(credential);
        return it == keyData.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<auth_engine::ScheduleData>> getSchedules(const std::string& ref,
                                                                         const int& userType) override {
        record("getSchedules", ref + "|" + std::to_string(userType));
        std::lock_guard<std::mutex> lock(mu);
        // The same list for any ref and user type; a test that cares about the arguments has to
        // check the journal.
        return schedules;
    }
    std::vector<auth_engine::HolidayData> getHolidays(const std::string& key, const int& userType) override {
        record("getHolidays", key + "|" + std::to_string(userType));
        std::lock_guard<std::mutex> lock(mu);
        return holidays;
    }
    bool isPublicPin(const AuthRequest& request) override {
        record("isPublicPin", request.credential);
        std::lock_guard<std::mutex> lock(mu);
        return publicPin;
    }
    bool isLatchPin(const AuthRequest& request, std::vector<std::string>& relays) override {
        record("isLatchPin", request.credential);
        std::lock_guard<std::mutex> lock(mu);
        // On a false answer relays keeps what the caller put into it.
        if (latchPin) relays = latchPinRelays;
        return latchPin;
    }
    std::vector<std::string> getPublicPinRelays() override {
        record("getPublicPinRelays", "");
        std::lock_guard<std::mutex> lock(mu);
        return publicPinRelays;
    }
    AuthConfig getAuthConfig() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mu);
            hook = onGetAuthConfig;
        }
        // Runs before the configuration is read, so a hook that calls setConfig() changes the
        // answer of this very fetch.
        if (hook) hook();
        if (journalConfigFetches) record("getAuthConfig", "");
        std::lock_guard<std::mutex> lock(mu);
        // Counted independently of the journal switches, so configFetchCount() also works in runs
        // that keep no journal.
        ++configFetches;
        return cfg;
    }
    std::vector<std::string> getLockedRelays(const std::vector<std::string>& relays) override {
        record("getLockedRelays", join(relays));
        std::lock_guard<std::mutex> lock(mu);
        return lockedRelays;
    }
    bool getEntryRecord(const std::string& userKey, int64_t& recordUptimeMs) override {
        record("getEntryRecord", userKey);
        std::lock_guard<std::mutex> lock(mu);
        auto it = entryRecords.find(userKey);
        if (it == entryRecords.end()) return false;
        // Written only on a hit; without a record the caller's value stays as it was.
        recordUptimeMs = it->second;
        return true;
    }
    void purgeEntryRecords(const int64_t& cutoff) override {
        record("purgeEntryRecords", std::to_string(cutoff));
        std::lock_guard<std::mutex> lock(mu);
        // A record exactly at the cut-off stays: with cutoff 5000, one at 4999 goes and one at
        // 5000 remains. erase() returns the following iterator, which keeps the walk valid after a
        // removal.
        for (auto it = entryRecords.begin(); it != entryRecords.end();)
            it = it->second < cutoff ? entryRecords.erase(it) : std::next(it);
    }
    bool isRelayHolidayExempt(const std::string& relay) override {
        record("isRelayHolidayExempt", relay);
        std::lock_guard<std::mutex> lock(mu);
        for (const std::string& r : holidayExemptRelays)
            if (r == relay) return true;
        return false;
    }
    std::vector<std::string> getUnlockTypeForbiddenRelays(const std::vector<std::string>& relays,
                                                          const auth_engine::OpenDoorType& type) override {
        record("getUnlockTypeForbiddenRelays", join(relays) + "|" + std::to_string(static_cast<int>(type)));
        std::lock_guard<std::mutex> lock(mu);
        // Neither the relays asked about nor the type filters this list; both only reach the
        // journal. A test sets the list to suit the type it exercises.
        return forbiddenRelays;
    }
    bool getDtmfConfig(auth_engine::DtmfConfig& config) override {
        record("getDtmfConfig", "");
        std::lock_guard<std::mutex> lock(mu);
        // Without an available configuration the caller's object is left untouched, even if
        // setDtmfConfig() stored one.
        if (dtmfConfigAvailable) config = dtmfConfig;
        return dtmfConfigAvailable;
    }
    bool checkDtmfWhitelist(const auth_engine::DtmfWhitelistRequest& request,
                            auth_engine::DtmfWhitelistResult& result) override {
        record("checkDtmfWhitelist", request.matchedCode);
        std::lock_guard<std::mutex> lock(mu);
        // The whole request goes into a log of its own, since the journal keeps only matchedCode.
        // This log grows even while keepJournal is false.
        whitelistLog.push_back(request);
        if (whitelistRan) result = whitelistResult;
        return whitelistRan;
    }
    bool findDtmfReportingUser(const std::string& name, UserData& user) override {
        record("findDtmfReportingUser", name);
        std::lock_guard<std::mutex> lock(mu);
        // The caller gets a copy of the user object, unlike findUserByCredential(), which shares
        // the stored one.
        if (reportingUser) user = *reportingUser;
        return reportingUser != nullptr;
    }
    bool checkDtmfVisitorPermission(const auth_engine::DtmfVisitorPermissionRequest& request,
                                    UserData& user) override {
        record("checkDtmfVisitorPermission", request.resolvedPerId);
        std::lock_guard<std::mutex> lock(mu);
        visitorLog.push_back(request);
        if (visitorGranted) user = visitorUser;
        return visitorGranted;
    }
    // Only user is filled, and only on a hit; the context stays as it came.
    bool findRemoteControlUser(const std::string& id, UserData& user, AuthContext&) override {
        record("findRemoteControlUser", id);
        std::lock_guard<std::mutex> lock(mu);
        auto it = remoteControlUsers.find(id);
        if (it == remoteControlUsers.end()) return false;
        user = it->second;
        return true;
    }
    bool requestTempKey(AuthContext& context, const AuthCallback& callback) override {
        // Maps the id convention of asyncRequest() to a bool: an offline script gives "" and so
        // false, while an accepted request gives a non-empty id and so true.
        return !asyncRequest("requestTempKey", context.request.credential, context, callback).empty();
    }
    bool findTempKeyUser(const auth_engine::TempKeyAuthData& data, UserData& user) override {
        record("findTempKeyUser", data.key);
        std::lock_guard<std::mutex> lock(mu);
        tempKeyUserLog.push_back(data);
        if (tempKeyUser) user = *tempKeyUser;
        return tempKeyUser != nullptr;
    }
    bool getTempKeyDefaultTargets(std::vector<auth_engine::AuthTarget>& targets) override {
        record("getTempKeyDefaultTargets", "");
        std::lock_guard<std::mutex> lock(mu);
        targets = tempKeyDefaultTargets;
        return false;  // not read by the engine
    }
    bool getHttpOpenConfig(auth_engine::HttpOpenConfig& config) override {
        record("getHttpOpenConfig", "");
        std::lock_guard<std::mutex> lock(mu);
        if (!httpOpenConfig) return false;
        config = *httpOpenConfig;
        return true;
    }
    bool getReaderPriority(std::vector<auth_engine::ReaderType>& readers) override {
        record("getReaderPriority", "");
        std::lock_guard<std::mutex> lock(mu);
        readers = readerPriority;
        return readerPriorityAnswered;
    }
    bool checkBleOpenInterval(const UserData& user, const std::vector<std::string>& relays) override {
        record("checkBleOpenInterval", user.perId + "|" + join(relays));
        std::lock_guard<std::mutex> lock(mu);
        return bleIntervalPassed;
    }
    bool recordBleOpen(const UserData& user, const std::vector<std::string>& relays) override {
        record("recordBleOpen", user.perId + "|" + join(relays));
        // The opening is kept in the journal alone. It does not influence checkBleOpenInterval(),
        // whose answer changes only through setBleIntervalPassed().
        return true;
    }
    std::string requestAntiPassback(const AuthRequest&, const UserData&, const AuthContext& context,
                                    AuthCallback callback) override {
        // The key is the joined relay list, so a request for relays 1 and 2 needs a script or an
        // answer() for "1,2", in that order; "1" alone does not match.
        return asyncRequest("requestAntiPassback", join(context.antiPassbackRelays), context, callback);
    }
    std::string requestInterlock(const AuthRequest&, const std::string& relay, const AuthContext& context,
                                 AuthCallback callback) override {
        return asyncRequest("requestInterlock", relay, context, callback);
    }
    std::string requestParkingCheck(const AuthRequest&, const UserData&, const std::string& plate,
                                    const AuthContext& context, AuthCallback callback) override {
        return asyncRequest("requestParkingCheck", plate, context, callback);
    }
    void reportAuthResult(const AuthRequest& request, const AuthResult& result,
                          const AuthContext& context) override {
        record("reportAuthResult", context.requestId + "|" + std::to_string(static_cast<int>(result)));
        ReportHook hook;
        {
            std::lock_guard<std::mutex> lock(mu);
            hook = onReport;
        }
        // Runs before the report is logged, so once a report shows up in reports() its hook has
        // finished. If the hook throws, the report is not logged.
        if (hook) hook(request, result, context);
        // Checked after the hook, which therefore still sees each report in runs that keep no log.
        if (!keepJournal) return;
        std::lock_guard<std::mutex> lock(mu);
        reportLog.push_back(Report{request, result, context});
        cv.notify_all();
    }

    int configFetchCount() const {
        std::lock_guard<std::mutex> lock(mu);
        return configFetches;
    }

    static std::string join(const std::vector<std::string>& items) {
        std::string out;
        // The comma goes in front of each item but the first: {"1", "2"} gives "1,2", one item
        // gives itself and an empty list gives "".
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out;
    }

protected:
    // Takes mu itself, so callers must not hold it; the slots call this before they lock for their
    // answer. The journal entry and the answer are thus two separate locked steps.
    void record(const std::string& op, const std::string& detail) {
        if (!keepJournal) return;
        std::lock_guard<std::mutex> lock(mu);
        journal.push_back(Call{op, detail});
        cv.notify_all();
    }

    // Common behaviour of the four asynchronous slots; returns "" when not sent.
    std::string asyncRequest(const std::string& op, const std::string& key, const AuthContext& context,
                             const AuthCallback& callback) {
        // Journalled before the script is consulted, so offline and throwing requests leave a
        // trace too.
        record(op, key);
        AsyncScript s;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto it = scripts.find(op + "|" + key);
            if (it == scripts.end()) it = scripts.find(op + "|*");
            // Copied, so the answers below can be given without the lock, and a script() call made
            // from the callback cannot change this request halfway.
            if (it != scripts.end()) s = it->second;
        }
        // Offline and Throw leave before the callback is kept: waitForPending() does not count
        // such requests and answer() cannot find them.
        if (s.mode == AsyncScript::Offline) return "";
        if (s.mode == AsyncScript::Throw) throw std::runtime_error("host failure in " + op);
        {
            std::lock_guard<std::mutex> lock(mu);
            // Kept in the answering modes as well, and before the answer goes out, so a test can
            // fire the same callback once more later.
            kept.push_back(Pending{op, key, context, callback});
            cv.notify_all();
        }
        if (s.mode == AsyncScript::AnswerInside || s.mode == AsyncScript::AnswerTwice) {
            // Runs on the caller's thread while its request call is still open, so the answer
            // arrives before the caller has the id returned below.
            if (callback) callback("host-side-id", s.answer, s.answerContext);
            if (s.mode == AsyncScript::AnswerTwice && callback)
                callback("host-side-id", s.answer, s.answerContext);
        }
        // Built from slot and key alone, so repeated requests for one key return the same id.
        return "host-" + op + "-" + key;
    }

    // Mutable so that the const readers can lock it. The two atomic switches above are read
    // without it.
    mutable std::mutex mu;
    // Shared by waits for pending requests and waits for reports. Their conditions differ, so
    // signals use notify_all; waking just one thread could pick the wrong waiter.
    std::condition_variable cv;
    AuthConfig cfg;
    std::map<std::string, std::shared_ptr<UserData>> users;
    std::map<std::string, std::shared_ptr<auth_engine::KeyData>> keyData;
    bool publicPin = false;
    std::vector<std::string> publicPinRelays;
    bool latchPin = false;
    std::vector<std::string> latchPinRelays;
    auth_engine::DtmfConfig dtmfConfig;
    bool dtmfConfigAvailable = false;
    bool whitelistRan = false;
    auth_engine::DtmfWhitelistResult whitelistResult;
    std::vector<auth_engine::DtmfWhitelistRequest> whitelistLog;
    std::shared_ptr<UserData> reportingUser;
    bool visitorGranted = false;
    UserData visitorUser;
    std::vector<auth_engine::DtmfVisitorPermissionRequest> visitorLog;
    bool readerPriorityAnswered = false;
    std::vector<auth_engine::ReaderType> readerPriority;
    std::shared_ptr<UserData> tempKeyUser;
    std::vector<auth_engine::TempKeyAuthData> tempKeyUserLog;
    std::vector<auth_engine::AuthTarget> tempKeyDefaultTargets;
    // Keyed "slot|key", for example "requestInterlock|1", or "requestInterlock|*" for the
    // fallback.
    std::map<std::string, AsyncScript> scripts;
    std::vector<Call> journal;
    // Grows for the life of the fake, whatever keepJournal says. The copied callbacks also keep
    // alive what they captured by value, such as a shared_ptr.
    std::vector<Pending> kept;
    std::vector<Report> reportLog;
    int configFetches = 0;
    ReportHook onReport;
    std::function<void()> onGetAuthConfig;
    std::vector<std::shared_ptr<auth_engine::ScheduleData>> schedules;
    std::vector<auth_engine::HolidayData> holidays;
    std::vector<std::string> holidayExemptRelays;
    std::vector<std::string> lockedRelays;
    std::vector<std::string> forbiddenRelays;
    // Starts as true, so BLE openings pass the interval check until a test says otherwise.
    bool bleIntervalPassed = true;
    std::map<std::string, int64_t> entryRecords;
    std::map<std::string, UserData> remoteControlUsers;
    std::shared_ptr<auth_engine::HttpOpenConfig> httpOpenConfig;
};
