#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm {

// The executable paths of running processes, read once per process life
// instead of once per connection: reading one costs several microseconds of
// the kernel's, most of an outbound decision. An entry is known by the pid
// and the pid's version from the process's audit token: the version changes
// when the process executes another program and is never the same for two
// lives of one pid, so an entry answers only for the life and the program it
// was read for. Entries of ended lives are never asked for again; they are
// dropped when the process is known to exec or exit, and when their shard is
// full. Read and written from any thread.
class ProcessPathCache {
  public:
    static constexpr size_t kShards = 16;
    static constexpr size_t kEntriesPerShard = 256;

    std::optional<std::string> find(pid_t pid, uint32_t pidVersion) const;
    void remember(pid_t pid, uint32_t pidVersion, const std::string& path);
    // Every entry of the pid, whatever its version: at exec and exit.
    void forget(pid_t pid);
    size_t size() const;

  private:
    struct Life {
        pid_t pid;
        uint32_t pidVersion;
        bool operator==(const Life&) const = default;
    };
    struct LifeHash {
        size_t operator()(const Life& life) const noexcept {
            return std::hash<uint64_t>{}(static_cast<uint64_t>(static_cast<uint32_t>(life.pid)) << 32 |
                                         life.pidVersion);
        }
    };
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<Life, std::string, LifeHash> paths;
    };

    Shard& shardOf(pid_t pid) { return shards_[static_cast<uint32_t>(pid) % kShards]; }
    const Shard& shardOf(pid_t pid) const { return shards_[static_cast<uint32_t>(pid) % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace qm
