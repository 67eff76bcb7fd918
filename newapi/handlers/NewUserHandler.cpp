/*
 * Carries out the actions on the host's users. handle picks one run function by the action name;
 * it reads the parameters, checks each record, writes to the user store and leaves one reply in
 * the result. A UserAction carries the context and the reply through these steps, so a failing
 * helper writes the conflict itself and returns false, and its callers then stop without replying
 * again. Writes follow the checks because nothing is rolled back: what was stored before a failure
 * stays. Refused requests still return 0 from the run functions; the error is in the reply.
 */
#include "newapi/handlers/NewUserHandler.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/PageWindow.h"
#include "newapi/handlers/UserRecord.h"
#include "newapi/handlers/UserTransfer.h"

namespace {

const char kErrorParam[] = "error param";
const char kFailed[] = "Failed";
const char kOk[] = "OK";
// The picture name is appended directly, so the closing slash is needed.
const char kFacePictureDir[] = "/tmp/face_pic/";
const char kQrCodeDir[] = "/tmp/qrcode";
// PINs are split at ";" only, whereas cards are split at ":" as well.
const char kPinDelimiters[] = ";";
const char kCardDelimiters[] = ":;";

// One request's context and reply, with the host calls the actions share.
// Services other than the user store may be missing; a missing one answers
// with the call's failure value.
class UserAction {
public:
    UserAction(HostContext* context, ApiResult* result, const std::string& action)
        : context_(context), result_(result), action_(action) {}

    // There is no null check here: isSupported must have found the user store before an action
    // runs.
    IUserStore& store() { return *context_->userStore(); }

    // Reports a refusal by the value that caused it: a sixth card on an add gives code 5 and data
    // with "AddRFCard" set to that card. A later reply would overwrite it, so callers return at
    // once.
    void conflict(const std::string& key, const std::string& value, int32_t code) {
        ApiValue data = ApiValue::makeObject();
        data.set(key, value);
        setResultData(result_, code, action_, kFailed, data);
    }
    void reply(int32_t code, const char* message) { setResult(result_, code, action_, message); }

    // Empty without a settings service, which switches off the public PIN comparison in
    // checkDuplicates.
    std::string publicPin() {
        ISettingsService* settings = context_->settings();
        if (!settings) return std::string();
        return readHostText(512, [&](char* buffer, int32_t size) { settings->getPublicPin(buffer, size); });
    }
    std::size_t cardLimit() {
        ISettingsService* settings = context_->settings();
        // Only mode 1 raises the limit to 25 cards; another mode, or no settings service, leaves
        // it at 5.
        return settings && settings->getCardCapacityMode() == 1 ? 25 : 5;
    }
    bool fileExists(const std::string& path) {
        IFileService* files = context_->files();
        return files && files->exists(path);
    }
    void notifyUsersChanged() {
        if (ICommandService* commands = context_->commands()) commands->notifyUsersChanged();
    }
    void deleteFaces(int32_t all, const std::string& ids) {
        if (ICommandService* commands = context_->commands()) commands->deleteFaces(all, ids.c_str());
    }
    void importUserFace(int32_t index, const std::string& path) {
        if (ICommandService* commands = context_->commands()) commands->importUserFace(index, path.c_str());
    }
    int32_t clearSchedules() {
        IScheduleStore* schedules = context_->scheduleStore();
        // A missing schedule store gives -1, so a clear of schedules is then answered as failed.
        return schedules ? schedules->clearSchedules(-1) : -1;
    }

    HostContext* context() { return context_; }
    ApiResult* result() { return result_; }
    const std::string& action() const { return action_; }

private:
    HostContext* context_;
    ApiResult* result_;
    std::string action_;
};

// Once anything reached the store, the device hears about it exactly once,
// however the action ends.
class UsersChangedNotice {
public:
    // Keeps a reference, so the action must be declared before the notice and outlive it.
    explicit UsersChangedNotice(UserAction& action) : action_(action) {}
    ~UsersChangedNotice() {
        if (written_) action_.notifyUsersChanged();
    }
    // A copy would have its own destructor and could notify a second time.
    UsersChangedNotice(const UsersChangedNotice&) = delete;
    UsersChangedNotice& operator=(const UsersChangedNotice&) = delete;
    void written() { written_ = true; }

private:
    UserAction& action_;
    bool written_ = false;
};

// The reply keys for a refused credential. An add and a set run the same checks and writes but
// report a conflict under different names.
struct CredentialKeys {
    const char* pin;
    const char* card;
    const char* plate;
};

const CredentialKeys kAddKeys{"AddPrivateKey", "AddRFCard", "AddLicensePlate"};
const CredentialKeys kSetKeys{"SetPrivateKey", "SetRFCard", "SetLicensePlate"};

// A missing member, another kind and an empty array all give nullptr, so callers refuse them alike
// and can count on a first element afterwards.
const ApiValue* itemList(const ApiValue& params) {
    const ApiValue* items = findMember(params, "item");
    if (!items || items->kind() != ApiValueKind::Array || items->size() == 0) return nullptr;
    return items;
}

// What follows the PIN's first "+", or the whole PIN.
std::string pinDigits(const std::string& pin) {
    // "8+1234" gives "1234", and "8+1234+5" gives "1234+5".
    const std::size_t plus = pin.find('+');
    return plus == std::string::npos ? pin : pin.substr(plus + 1);
}

// Before any lookup or write: a user past the store's most cards or plates
// is refused whole, named by the first card or plate past the limit.
bool checkLimits(UserAction& act, const UserRecord& record, const CredentialKeys& keys) {
    const std::string card = tokenAt(record.cardCode, kCardDelimiters, act.cardLimit());
    if (!card.empty()) {
        act.conflict(keys.card, card, 5);
        return false;
    }
    if (record.licensePlates.size() > kMaxPlates) {
        act.conflict(keys.plate, record.licensePlates[kMaxPlates].code, 14);
        return false;
    }
    return true;
}

// Looks up PINs, then plates, then cards, and reports the first one taken. except is the id of the
// user being edited, whose own credentials must not count as conflicts; a new user passes -1.
bool checkDuplicates(UserAction& act, const UserRecord& record, int32_t except) {
    const std::string publicPin = act.publicPin();
    const bool pinsFree = forEachToken(record.privatePin, kPinDelimiters, [&](const std::string& pin) {
        int32_t code = act.store().findUserByPin(pin.c_str(), except);
        // A PIN the store finds free is still refused with code 1 when its part after the "+"
        // equals the public PIN.
        if (code == 0 && !publicPin.empty() && pinDigits(pin) == publicPin) code = 1;
        if (code != 0) act.conflict("PrivatePIN", pin, code);
        return code == 0;
    });
    if (!pinsFree) return false;
    // Collected before the cards are looked at, because a card equal to one of the same record's
    // plates is refused with code 4 without asking the store.
    std::set<std::string> ownPlates;
    for (const LicensePlateRecord& plate : record.licensePlates) {
        const int32_t code = act.store().findUserByLicensePlate(plate.code.c_str(), except);
        if (code != 0) {
            act.conflict("LicensePlate", plate.code, code);
            return false;
        }
        ownPlates.insert(plate.code);
    }
    return forEachToken(record.cardCode, kCardDelimiters, [&](const std::string& card) {
        const int32_t code = ownPlates.count(card) ? 4 : act.store().findUserByCard(card.c_str(), except);
        if (code != 0) act.conflict("RFCard", card, code);
        return code == 0;
    });
}

// The limits were checked before anything was written.
bool addCredentials(UserAction& act, UsersChangedNotice& notice, int32_t index, const UserRecord& record,
                    const CredentialKeys& keys) {
    // Each successful write marks the notice, so users already changed are announced even when a
    // later credential fails. The first failure is reported and ends the run; credentials added
    // before it remain.
    const auto add = [&](const char* key, const std::string& text, int32_t code) {
        if (code != 0) {
            act.conflict(key, text, code);
            return false;
        }
        notice.written();
        return true;
    };
    const bool pinsAdded = forEachToken(record.privatePin, kPinDelimiters, [&](const std::string& pin) {
        return add(keys.pin, pin, act.store().addUserPin(index, pin.c_str()));
    });
    if (!pinsAdded) return false;
    const bool cardsAdded = forEachToken(record.cardCode, kCardDelimiters, [&](const std::string& card) {
        return add(keys.card, card, act.store().addUserCard(index, card.c_str()));
    });
    if (!cardsAdded) return false;
    for (const LicensePlateRecord& plate : record.licensePlates) {
        LicensePlateEntry entry;
        toEntry(plate, &entry);
        if (!add(keys.plate, plate.code, act.store().addUserLicensePlate(index, &entry))) return false;
    }
    return true;
}

// Does nothing unless hasFinger is exactly 1. The entry's id is replaced by the store's index,
// since a newly added record does not get its index from the request. Adds pass mode 0 and full
// edits pass mode 1.
void applyFinger(UserAction& act, int32_t index, const UserRecord& record, int32_t mode) {
    if (record.hasFinger != 1) return;
    UserEntry entry;
    toEntry(record, &entry);
    entry.id = index;
    act.store().updateUserExtra(&entry, mode, 1);
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::string tail(suffix);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts a bare file name only, so that the path built in applyFace stays directly inside the
// picture folder. The ending is compared with case: "a.jpg" passes, "a.JPG" does not, and "a..jpg"
// fails because of its two dots.
bool isSafePictureName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    return endsWith(name, ".jpg") || endsWith(name, ".png") || endsWith(name, ".bmp");
}

// Two independent steps: importing a picture file named by the item, and storing the record's own
// face fields. A name that is refused or has no file is passed over without an error, and the
// second step still runs.
void applyFace(UserAction& act, const ApiValue& item, int32_t index, const UserRecord& record) {
    const std::string name = getString(item, "FaceFileName", "");
    if (isSafePictureName(name)) {
        const std::string path = kFacePictureDir + name;
        if (act.fileExists(path)) act.importUserFace(index, path);
    }
    if (!record.hasFace) return;
    UserEntry entry;
    toEntry(record, &entry);
    entry.id = index;
    act.store().updateUserFace(&entry);
}

// A record about to be stored must carry type -1 ("Type" 17 otherwise).
bool checkAddType(UserAction& act, const UserRecord& record) {
    if (record.type == -1) return true;
    act.conflict("Type", intToString(record.type), 17);
    return false;
}

// Any non-zero answer counts as used. except works as in checkDuplicates, so an edit may keep the
// user's own id.
bool checkUserIdFree(UserAction& act, const UserRecord& record, int32_t except) {
    if (act.store().isUserIdUsed(record.userId.c_str(), except) == 0) return true;
    act.conflict("UserID", record.userId, 11);
    return false;
}

int runGet(UserAction& act, const ApiValue& params) {
    int32_t page = -1;
    const bool paged = getPage(params, &page);
    const std::string query = getString(params, "Query", "");
    const std::string source = getString(params, "SourceType", "");
    // A missing or unknown source is passed on as -2, distinct from "Local", which is -1.
    int32_t code = -2;
    if (source == "Local") code = -1;
    else if (source == "Cloud") code = 0;
    else if (source == "KIRO") code = 1;
    else if (source == "HALV") code = 2;

    // The total must come first, because the window is clamped to it. With 25 users, page 9
    // becomes page 3: offset 20, count 10. The same query and source code go to both calls, so the
    // count and the list describe the same selection.
    const int32_t total = act.store().countUsers(query, code);
    const PageWindow window = clampedPageWindow(total, paged, page);
    const UserReplyOptions options = askReplyOptions(act.context());
    // The page holds a pointer to options, which must therefore stay alive until listUsers has
    // returned.
    UserPage userPage;
    userPage.context = act.context();
    userPage.options = &options;
    act.store().listUsers(query, code, window.offset, window.count, listCallback, &userPage);

    ApiValue data = ApiValue::makeObject();
    data.set("num", ApiValue(total));
    // "num" counts all matching users, while "curPageNum" counts those listed in this reply.
    data.set("curPageNum", ApiValue(static_cast<int32_t>(userPage.count)));
    data.set("item", std::move(userPage.items));
    setResultData(act.result(), 0, act.action(), kOk, std::move(data));
    return 0;
}

// Checks every record before the single store call, so one bad item refuses the whole request with
// nothing written.
bool addBatch(UserAction& act, UsersChangedNotice& notice, const ApiValue& items) {
    std::vector<UserRecord> records;
    records.reserve(items.size());
    for (const ApiValue& item : items.elements()) {
        UserRecord record = userFromJson(item, nullptr);
        if (!checkAddType(act, record) || !checkLimits(act, record, kAddKeys) || !checkDuplicates(act, record, -1) ||
            !checkUserIdFree(act, record, -1))
            return false;
        records.push_back(std::move(record));
    }

    // Entries point into records, which stay untouched from here on.
    const std::size_t count = records.size();
    // Four arrays run parallel to records, so position i means the same user in each. They get
    // their full size here, because batch keeps pointers into entries and plates that a regrowth
    // would break.
    std::vector<UserEntry> entries(count);
    std::vector<std::vector<LicensePlateEntry>> plates(count);
    std::vector<UserBatchEntry> batch(count);
    // Starting at -1 makes a user for whom the store writes no index count as failed below.
    std::vector<int32_t> indexes(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        toEntry(records[i], &entries[i]);
        plates[i].reserve(records[i].licensePlates.size());
        for (const LicensePlateRecord& plate : records[i].licensePlates) {
            LicensePlateEntry entry;
            toEntry(plate, &entry);
            plates[i].push_back(entry);
        }
        batch[i].user = &entries[i];
        batch[i].plates = plates[i].empty() ? nullptr : plates[i].data();
        batch[i].plateCount = static_cast<int32_t>(plates[i].size());
    }
    const int32_t status = act.store().addUsers(batch.data(), static_cast<int32_t>(count), indexes.data());
    if (status != 0) {
        // The status covers the whole call, so the first user's name stands for the batch;
        // itemList guarantees that there is one.
        act.conflict("AddUser", records[0].name, status);
        return false;
    }
    notice.written();
    // Finger and face data need the index the store has just assigned. A negative index stops the
    // loop with code 16, and the users handled before it keep what they were given.
    for (std::size_t i = 0; i < count; ++i) {
        if (indexes[i] < 0) {
            act.conflict("AddUser", records[i].name, 16);
            return false;
        }
        applyFinger(act, indexes[i], records[i], 0);
        applyFace(act, items.elements()[i], indexes[i], records[i]);
    }
    return true;
}

// Checks and stores one item before looking at the next. Users added before a failing item
// therefore stay, and later items are checked against a store that already holds them.
bool addOneByOne(UserAction& act, UsersChangedNotice& notice, const ApiValue& items) {
    for (const ApiValue& item : items.elements()) {
        const UserRecord record = userFromJson(item, nullptr);
        if (!checkAddType(act, record) || !checkLimits(act, record, kAddKeys) || !checkDuplicates(act, record, -1) ||
            !checkUserIdFree(act, record, -1))
            return false;
        UserEntry entry;
        toEntry(record, &entry);
        const int32_t status = act.store().addUser(&entry);
        // Read straight after the add, before another add can move the last index.
        const int32_t index = act.store().getLastUserIndex();
        // A stored user is announced even if its index then turns out to be unusable.
        if (status == 0) notice.written();
        if (status != 0 || index < 0) {
            // Only status 8 reaches the client as it is; any other failure, a negative index
            // included, is reported as -1.
            act.conflict("AddUser", record.name, status == 8 ? 8 : -1);
            return false;
        }
        if (!addCredentials(act, notice, index, record, kAddKeys)) return false;
        applyFinger(act, index, record, 0);
        applyFace(act, item, index, record);
    }
    return true;
}

int runAdd(UserAction& act, const ApiValue& params) {
    const ApiValue* items = itemList(params);
    if (!items) {
        act.reply(-1, kErrorParam);
        return 0;
    }
    // The notice lives until the function returns, so the device is told after the reply has been
    // set, and not at all if nothing was written.
    UsersChangedNotice notice(act);
    const bool done = act.store().isBatchUserAdd() ? addBatch(act, notice, *items) : addOneByOne(act, notice, *items);
    if (done) act.reply(0, kOk);
    return 0;
}

int plateCollector(const LicensePlateEntry* entry, void* userData) {
    auto* plates = static_cast<std::vector<LicensePlateRecord>*>(userData);
    if (!entry || !plates) return 0;
    plates->push_back(fromEntry(*entry));
    return 1;
}

// The callback fills existing and sets found; false means the store has no user with that id.
bool lookupUser(UserAction& act, int32_t id, UserRecord* existing) {
    UserLookup lookup;
    lookup.target = existing;
    act.store().enumerateUsers(id, lookupCallback, &lookup);
    return lookup.found != 0;
}

// Replaces the user's main entry and all PINs, cards and plates. existing supplies what the item
// leaves out.
bool setFull(UserAction& act, UsersChangedNotice& notice, const ApiValue& item, int32_t id,
             UserRecord& existing) {
    // Without an "IsWebAPI" member the item is merged: stored plates are kept unless it brings its
    // own array, and the face and finger flags follow from comparing URLs.
    const bool merge = !item.has("IsWebAPI");
    const ApiValue* plates = item.find("LicensePlate");
    // The store's entry carries no plates: fetch them, or the replacement
    // below would drop every plate the item does not repeat.
    if (merge && !(plates && plates->kind() == ApiValueKind::Array))
        act.store().listUserLicensePlates(existing.id, existing.type, plateCollector, &existing.licensePlates);

    UserRecord record = userFromJson(item, &existing);
    // The id the set was checked for, also where the field reader reads none ("+3").
    record.id = id;
    record.type = -1;
    // Passing the record's own id lets unchanged credentials through. All checks must come before
    // the deletions further down, which cannot be undone.
    if (!checkLimits(act, record, kSetKeys) || !checkDuplicates(act, record, record.id) ||
        !checkUserIdFree(act, record, record.id))
        return false;
    // A merged edit touches face or finger data only if its URL changed. A new face URL also
    // resets the status to 0, as the old status belonged to the previous picture.
    if (merge) {
        record.hasFace = record.faceUrl != existing.faceUrl ? 1 : 0;
        record.hasFinger = record.fingerUrl != existing.fingerUrl ? 1 : 0;
        record.fingerId = existing.fingerId;
        if (record.hasFace) record.faceStatus = 0;
    }
    UserEntry entry;
    toEntry(record, &entry);
    const int32_t status = act.store().updateUser(&entry);
    if (status != 0) {
        act.conflict("SetUser", record.name, status);
        return false;
    }
    notice.written();
    const int32_t index = record.id;
    // The old credentials go first: added on top of them, unchanged ones would meet their own
    // stored copies and removed ones would survive.
    act.store().deleteUserPins(index);
    act.store().deleteUserCards(index);
    act.store().deleteUserLicensePlates(index);
    if (!addCredentials(act, notice, index, record, kSetKeys)) return false;
    applyFinger(act, index, record, 1);
    applyFace(act, item, index, record);
    return true;
}

// Used for users whose stored type is not -1. Only the fields the item names are handed over for
// writing, and neither credentials nor limits are checked here.
bool setFields(UserAction& act, UsersChangedNotice& notice, const ApiValue& item, int32_t id,
               const UserRecord& existing) {
    UserRecord record = userFromJson(item, &existing);
    record.id = id;
    // The array borrows the key texts through c_str, so it must not outlive them. "ID" is left out
    // because it selects the user and is not a field to write.
    std::vector<const char*> names;
    names.reserve(item.size());
    for (const auto& member : item.members())
        if (member.first != "ID") names.push_back(member.first.c_str());
    UserEntry entry;
    toEntry(record, &entry);
    // An item holding nothing but "ID" passes a null list and a count of 0.
    const int32_t status = act.store().updateUserFields(&entry, names.empty() ? nullptr : names.data(),
                                                        static_cast<int32_t>(names.size()));
    if (status != 0) {
        act.conflict("ID", intToString(id), status);
        return false;
    }
    notice.written();
    return true;
}

// Items are applied in order and the first failure ends the request, leaving earlier edits in
// place. A bad "ID" in the third item thus comes to light after the first two were written.
int runSet(UserAction& act, const ApiValue& params) {
    const ApiValue* items = itemList(params);
    if (!items) {
        act.reply(-1, kErrorParam);
        return 0;
    }
    UsersChangedNotice notice(act);
    for (const ApiValue& item : items->elements()) {
        int32_t id = 0;
        if (!getPositiveInt(item, "ID", &id)) {
            act.reply(-1, kErrorParam);
            return 0;
        }
        UserRecord existing;
        if (!lookupUser(act, id, &existing)) {
            act.conflict("ID", intToString(id), 16);
            return 0;
        }
        // Type -1 marks the users that may be edited in full; checkAddType demands the same type
        // of new ones.
        const bool done = existing.type == -1 ? setFull(act, notice, item, id, existing)
                                              : setFields(act, notice, item, id, existing);
        if (!done) return 0;
    }
    act.reply(0, kOk);
    return 0;
}

// Lets a run of steps go on after a failure and still report the earliest one: codes 0, 16, 17
// leave 16.
class FirstError {
public:
    void keep(int32_t code) {
        if (code != 0 && first_ == 0) first_ = code;
    }
    int32_t code() const { return first_; }
    const char* message() const { return first_ == 0 ? kOk : kFailed; }

private:
    int32_t first_ = 0;
};

// Unlike add and set, a delete goes on after a failing item and replies once at the end with the
// first error.
int runDel(UserAction& act, const ApiValue& params) {
    const ApiValue* items = itemList(params);
    if (!items) {
        setError(act.result(), kErrorParam);
        return 0;
    }
    // All ids are read before anything is deleted, so a malformed one refuses the whole request.
    // ids[i] belongs to item i, which the second loop relies on for "DelType".
    std::vector<int32_t> ids;
    ids.reserve(items->size());
    for (const ApiValue& item : items->elements()) {
        int32_t id = 0;
        if (!getPositiveInt(item, "ID", &id)) {
            act.reply(-1, kErrorParam);
            return 0;
        }
        ids.push_back(id);
    }
    FirstError error;
    bool changed = false;
    std::string deleted;
    // ":" and at most 10 digits per id: the text never regrows.
    deleted.reserve(ids.size() * 11);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        UserRecord existing;
        if (!lookupUser(act, id, &existing)) {
            error.keep(16);
            continue;
        }
        // Users of another type are not deleted here; they give code 17 and the loop moves on.
        if (existing.type != -1) {
            error.keep(17);
            continue;
        }
        // Removes the face only and keeps the user with all credentials.
        if (getString(items->elements()[i], "DelType", "") == "Face") {
            act.deleteFaces(0, intToString(id));
            changed = true;
            continue;
        }
        const int32_t r = act.store().deleteUser(id);
        error.keep(r);
        // Credentials are removed only once the user is gone, so a failed delete leaves them
        // intact.
        if (r != 0) continue;
        changed = true;
        error.keep(act.store().deleteUserCards(id));
        error.keep(act.store().deleteUserPins(id));
        error.keep(act.store().deleteUserLicensePlates(id));
        deleted += ":" + intToString(id);
    }
    // One call covers the faces of all deleted users: ids 3 and 12 arrive as ":3:12".
    if (!deleted.empty()) act.deleteFaces(0, deleted);
    if (changed) act.notifyUsersChanged();
    act.reply(error.code(), error.message());
    return 0;
}

int runClear(UserAction& act, const ApiValue& params) {
    // A type that is there but no text names nothing: read as "" it would
    // clear everything.
    const ApiValue* given = findMember(params, "type");
    if (given && given->kind() != ApiValueKind::String) {
        act.reply(-1, kErrorParam);
        return 0;
    }
    const std::string type = given ? given->asString() : std::string();
    FirstError error;
    // No type at all clears everything, just as "UserData" does. Each step runs even if one before
    // it failed, and the first failure is reported.
    if (type.empty() || type == "UserData") {
        error.keep(act.store().clearUsers());
        error.keep(act.store().clearPrivateKeys());
        error.keep(act.store().clearCards());
        error.keep(act.store().clearLicensePlates());
        // The first argument 1 asks for all faces, so the id list is empty.
        act.deleteFaces(1, "");
    } else if (type == "DoorSchedule") {
        error.keep(act.clearSchedules());
    } else if (type == "ICKey") {
        error.keep(act.store().clearCards());
    } else if (type == "PrivateKey") {
        error.keep(act.store().clearPrivateKeys());
    } else if (type == "LicensePlate") {
        error.keep(act.store().clearLicensePlates());
    } else if (type == "Face") {
        act.deleteFaces(1, "");
    } else {
        act.reply(-1, kErrorParam);
        return 0;
    }
    // Sent for every accepted type, even when a step failed, since others may already have cleared
    // data.
    act.notifyUsersChanged();
    act.reply(error.code(), error.message());
    return 0;
}

}  // namespace

bool NewUserHandler::isSupported(const ApiRequest& request, HostContext* context) {
    (void)request;
    return context && isServiceSupported(context->userStore());
}

void NewUserHandler::prepareQrCodeDir(HostContext* context) {
    // Whoever claims the flag first runs the commands; nobody waits for them.
    if (qrCodeDirPrepared_.exchange(true)) return;
    // The folder must exist before its mode can be changed, so the order of the two commands
    // matters.
    runHostCommand(context, "mkdir -p " + shellQuote(kQrCodeDir));
    runHostCommand(context, "chmod 777 -R " + shellQuote(kQrCodeDir));
}

int NewUserHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    prepareQrCodeDir(context);
    UserAction act(context, result, request.action);
    const ApiValue& params = request.params;
    if (request.action == "get") return runGet(act, params);
    if (request.action == "add") return runAdd(act, params);
    if (request.action == "set") return runSet(act, params);
    if (request.action == "del") return runDel(act, params);
    if (request.action == "clear") return runClear(act, params);
    if (request.action == "export") return exportUserFiles(request, context, result);
    if (request.action == "import") return importUserFiles(request, context, result);
    setError(result, "Not Support");
    return -1;
}

INewApiHandler* getNewUserHandler() {
    // One shared instance, so its flag holds for all requests in the process.
    static NewUserHandler handler;
    return &handler;
}

const char* getNewUserHandlerTarget() {
    return "user";
}
