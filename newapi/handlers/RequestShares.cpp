#include "newapi/handlers/RequestShares.h"

#include <string>
#include <utility>
#include <vector>

#include "newapi/HostContext.h"
#include "newapi/UserEntry.h"
#include "newapi/handlers/NewApiSettings.h"
#include "newapi/handlers/NewConfigHandler.h"
#include "newapi/handlers/UserRecord.h"

namespace {

// One member of an answer's Object. Keys and short texts fit their strings;
// longer texts are a copy of one the parameters hold, which their values are
// already charged for.
constexpr uint64_t kAnswerMember = kMemberNodeBytes;

// An answer item of members members in the reply list.
constexpr uint64_t replyItem(uint64_t members) {
    return sizeof(ApiValue) + members * kAnswerMember;
}

// A batch add holds every user as a record, a store entry and a batch
// entry with its index, each record with room for one plate past the
// limit and each entry with the plates the store takes.
constexpr uint64_t kUserAddItem =
    sizeof(UserRecord) + sizeof(UserEntry) + sizeof(UserBatchEntry) + sizeof(int32_t) +
    sizeof(std::vector<LicensePlateEntry>) + heapBlockBytes((kMaxPlates + 1) * sizeof(LicensePlateRecord)) +
    heapBlockBytes(kMaxPlates * sizeof(LicensePlateEntry));

// A walk of ids keeps each id, and a user del the deleted ones as text
// (":" and up to 10 digits).
constexpr uint64_t kIdItem = sizeof(int32_t);
constexpr uint64_t kUserDelItem = sizeof(int32_t) + 11;

// A config get keeps each key of its list (grown by doubling: up to three
// strings while it regrows) and answers it with the host's value.
constexpr uint64_t kConfigKeyItem = 3 * sizeof(std::string) + kAnswerMember + heapBlockBytes(kConfigValueSize);

struct Share {
    const char* target;
    const char* action;
    ParamShares shares;
};

// Every pair that builds something per item or per root member; the others
// read a few members by name and build nothing that grows with the text.
// Each pair keeps ParamShares' fixed reserve as well: beside its items a
// handler holds a few records, its answer and its log lines (a few KB at
// most), and a process's first request builds the dispatcher's table of
// documented actions (5.3 KB on the board, 8.9 KB on a 64-bit machine),
// which nothing else charges.
const Share kShares[] = {
    {"config", "get", {kConfigKeyItem, 0}},
    {"config", "set", {0, ConfigItemList::kItemBytes}},
    {"relay", "set", {0, ConfigItemList::kItemBytes}},
    {"input", "set", {0, ConfigItemList::kItemBytes}},
    {"sip", "set", {0, ConfigItemList::kItemBytes}},
    {"log", "set", {0, ConfigItemList::kItemBytes}},
    {"user", "add", {kUserAddItem, 0}},
    {"user", "del", {kUserDelItem, 0}},
    {"schedule", "add", {replyItem(5), 0}},
    {"schedule", "set", {replyItem(4), 0}},
    {"schedule", "del", {replyItem(4), 0}},
    {"group", "add", {replyItem(3), 0}},
    {"group", "set", {replyItem(3), 0}},
    {"contact", "del", {kIdItem, 0}},
    {"dialreplace", "add", {replyItem(3), 0}},
    {"dialreplace", "set", {replyItem(3), 0}},
    {"dialreplace", "del", {replyItem(2), 0}},
};

}  // namespace

ParamShares requestShares(const std::string& target, const std::string& action) {
    for (const Share& share : kShares)
        if (target == share.target && action == share.action) return share.shares;
    return ParamShares{0, 0};
}
