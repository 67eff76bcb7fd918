#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "auth_engine/AuthTypes.h"

namespace auth_engine {
namespace processors {

// Relay-list bookkeeping shared by the steps that narrow the working relays.
// Hosts and callers can make every list here long, so no check walks a list
// once per name.
class RelayFilter {
public:
    // A list sorted once for the lookups of one filtering.
    class NameSet {
    public:
        explicit NameSet(std::vector<std::string> names);
        bool contains(const std::string& name) const;

    private:
        std::vector<std::string> sorted;
    };

    // Appends the names not yet in `list`, each once, in their order.
    static void addUnique(std::vector<std::string>& list, const std::vector<std::string>& names);

    // A relay is listed once in failedRelays, under the reason that refused it first.
    static void recordFailed(AuthContext& context, const std::vector<std::string>& relays,
                             const std::string& reason);

    // Drops from the working relays every name the host listed, recording each
    // under `reason`; the response carries the host's list and `code` even
    // when some relays remain.
    static void dropListed(AuthContext& context, const std::vector<std::string>& listed,
                           const std::string& reason, AuthFailCode code);

    // Values of the relay targets (types 0 and 1) with a value, each once, appended to `relays`.
    static void addTargetRelays(std::vector<std::string>& relays, const std::vector<AuthTarget>& targets);

    // Drops every item at `from` or later that equals an item before it; the
    // others keep their order. Sorting makes it n log n.
    template <typename T, typename Less = std::less<T>>
    static void dropRepeats(std::vector<T>& items, size_t from = 0, Less less = Less()) {
        if (items.size() <= from) return;
        std::vector<size_t> order;
        order.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return less(items[a], items[b]); });
        std::vector<bool> repeat(items.size(), false);
        for (size_t i = 1; i < order.size(); ++i) {
            // Equal items sit together, the first appearance leading its run.
            if (!less(items[order[i - 1]], items[order[i]]) && order[i] >= from) repeat[order[i]] = true;
        }
        size_t kept = from;
        for (size_t i = from; i < items.size(); ++i) {
            if (repeat[i]) continue;
            if (kept != i) items[kept] = std::move(items[i]);
            ++kept;
        }
        items.resize(kept);
    }
};

}  // namespace processors
}  // namespace auth_engine
