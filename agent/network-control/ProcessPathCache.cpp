/*
 * Keeps executable paths in shards, each a map behind its own mutex, and picks the shard by the
 * pid alone. Calls for pids of different shards do not wait for each other, and forget has to
 * search just one shard, since all versions of a pid live there.
 */
#include "agent/network-control/ProcessPathCache.h"

#include <algorithm>
#include <iterator>

namespace qm {

std::optional<std::string> ProcessPathCache::find(pid_t pid, uint32_t pidVersion) const {
    const Shard& shard = shardOf(pid);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.paths.find(Life{pid, pidVersion});
    if (found == shard.paths.end()) return std::nullopt;
    // Copied while the lock is held, so the caller's string survives a later clear or forget.
    return found->second;
}

void ProcessPathCache::remember(pid_t pid, uint32_t pidVersion, const std::string& path) {
    Shard& shard = shardOf(pid);
    std::lock_guard lock(shard.mutex);
    // A full shard holds mostly lives that have ended: starting it afresh
    // costs the running processes one more read each.
    if (shard.paths.size() >= kEntriesPerShard) shard.paths.clear();
    shard.paths.insert_or_assign(Life{pid, pidVersion}, path);
}

void ProcessPathCache::forget(pid_t pid) {
    Shard& shard = shardOf(pid);
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.paths, [pid](const auto& entry) { return entry.first.pid == pid; });
}

size_t ProcessPathCache::size() const {
    size_t count = 0;
    for (const Shard& shard : shards_) {
        // Locked one shard at a time: under concurrent writes the sum may match no single moment.
        std::lock_guard lock(shard.mutex);
        count += shard.paths.size();
    }
    return count;
}

}  // namespace qm
