#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/defaults/QMPropertyListLimits.h"

// The reader of property lists that a user may have written: an XML or a
// binary list read into a tree of our own, in time and memory linear in the
// list's size whatever its shape. It reads every well-formed list as the
// property-list library reads it (the same values, the same handling of a
// key named twice); unlike the library it never keeps a table whose cost a
// list's keys can choose, and it never copies an object once per reference
// without counting what the copies cost.
namespace qm::propertylist {

class Node {
  public:
    enum class Kind : uint8_t { boolean, integer, real, date, string, data, uid, array, dictionary };

    Kind kind = Kind::boolean;
    bool boolean = false;
    // An integer written above the signed 64-bit range (a 16-byte binary
    // integer, or a decimal beyond it); `integer` then holds its low 64 bits.
    bool isUnsigned = false;
    // An integer's bits (a negative one as its two's complement), or a UID.
    uint64_t integer = 0;
    // A real, or a date in seconds since 2001-01-01 00:00:00 UTC.
    double real = 0;
    // A string's UTF-8 text, or data's bytes.
    std::string bytes;
    // An array's items, or a dictionary's values in the list's order.
    std::vector<Node> items;
    // A dictionary's keys, one for each value. A binary list may name a key
    // twice and keeps both; an XML list keeps the key once, at its first
    // place, with its last value.
    std::vector<std::string> keys;

    bool isDictionary() const { return kind == Kind::dictionary; }
    bool isArray() const { return kind == Kind::array; }

    // The value of the first entry named `key`, borrowed; none for another
    // node. Logarithmic in the dictionary's size, through an order of its
    // keys made when the list was read: a dictionary built by hand, or whose
    // number of keys has changed since, is searched key by key, and one
    // whose keys were renamed since must not be searched.
    const Node* find(std::string_view key) const;

    // A string's text; none for another node.
    std::optional<std::string_view> text() const;

  private:
    friend class NodeIndexer;
    // A large dictionary's entries ordered by key, then by place.
    std::vector<uint32_t> order_;
};

// Memory, in bytes, that a read may hold at once for each byte of the list,
// on top of kReadFloorBytes: the list's own bytes, every buffer the tree and
// the reading take as the heap gives it (a vector's growth too, while its
// items move), once for each place a binary list names an object.
inline constexpr std::size_t kReadExpansion = 32;
inline constexpr std::size_t kReadFloorBytes = std::size_t{16} << 20;

// Memory that every read of a user's list under way at once in this process
// may hold together, beside each read's own bound: room for two reads of the
// largest Info.plist at their worst beside many ordinary ones, so that reads
// side by side cannot take the process's memory with them.
inline constexpr std::size_t kSharedReadBytes = std::size_t{352} << 20;
// Of kSharedReadBytes, the part kept for reads that have held no more than
// kSmallReadBytes: however many large lists are being read, an ordinary
// Info.plist still finds room.
inline constexpr std::size_t kSmallReadReserveBytes = std::size_t{64} << 20;
inline constexpr std::size_t kSmallReadBytes = std::size_t{1} << 20;
// The most one user's lists may hold of kSharedReadBytes together: room for
// the largest Info.plist at its worst beside a few ordinary ones, so that
// however many lists one user has read at once, the others' still find room.
inline constexpr std::size_t kUserReadShareBytes = std::size_t{160} << 20;
// The reserve serves users who hold little: one whose lists hold more than
// this together finds no room there, so that no one user's many small lists
// take the reserve from the others.
inline constexpr std::size_t kUserReserveShareBytes = std::size_t{8} << 20;
// Memory that root's own lists (those of files only root may write) read at
// once may hold together: a budget apart from the users', so that no user's
// reads can take their room.
inline constexpr std::size_t kRootsOwnReadBytes = std::size_t{160} << 20;
// The owner of a list whose file is not known: a user's share of its own,
// never root's.
inline constexpr uid_t kUnknownListOwner = static_cast<uid_t>(-1);

// What a read built: the most bytes it held at once, counted as above, and
// its nodes.
struct ReadCost {
    std::size_t bytes = 0;
    std::size_t nodes = 0;
};

// Memory that reads running side by side share, with a share for each user
// whose lists they read.
class SharedReadBudget {
  public:
    // `reserve` of `capacity` is only for reads holding at most `smallRead`
    // whose owner holds at most `reservePerOwner`; one owner's reads hold at
    // most `perOwner` together.
    SharedReadBudget(std::size_t capacity, std::size_t reserve, std::size_t smallRead,
                     std::size_t perOwner = SIZE_MAX, std::size_t reservePerOwner = SIZE_MAX);
    SharedReadBudget(const SharedReadBudget&) = delete;
    SharedReadBudget& operator=(const SharedReadBudget&) = delete;

    // The one that every read of a user's list in this process shares.
    static SharedReadBudget& usersLists();
    // The one that root's own lists share, apart from the users'.
    static SharedReadBudget& rootsOwnLists();

    std::size_t capacity() const { return capacity_; }
    // How many reads on the calling thread were refused for want of room in
    // any shared budget: a refusal that says nothing of the list itself, so
    // that what was judged from it must not be kept.
    static std::size_t refusalsOnThisThread();
    // Held now by every read, and the most ever held at once.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t mostHeld() const { return mostHeld_.load(std::memory_order_relaxed); }
    // Held now by the reads of `owner`'s lists.
    std::size_t heldFor(uid_t owner) const;

  private:
    friend class SharedReadHold;
    // Takes `count` for a read of `owner`'s list that will then hold
    // `readTotal`; false, taking nothing, when that does not fit.
    bool take(uid_t owner, std::size_t count, std::size_t readTotal);
    void give(uid_t owner, std::size_t count);

    const std::size_t capacity_;
    const std::size_t reserve_;
    const std::size_t smallRead_;
    const std::size_t perOwner_;
    const std::size_t reservePerOwner_;
    mutable std::mutex mutex_;
    // Only owners holding something: as many as there are reads under way.
    std::unordered_map<uid_t, std::size_t> heldBy_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> mostHeld_{0};
};

// One read's hold on a SharedReadBudget, from the read until the hold ends:
// a caller keeps it as long as it keeps the tree, which is what it holds.
// It holds the most the read held at once, on the share of the list's owner.
class SharedReadHold {
  public:
    // A read of a list that `owner` may have written (the owner of the file
    // it is read from): root's own from SharedReadBudget::rootsOwnLists(),
    // any other user's from his share of SharedReadBudget::usersLists().
    explicit SharedReadHold(uid_t owner);
    SharedReadHold(SharedReadBudget& budget, uid_t owner) : budget_(budget), owner_(owner) {}
    ~SharedReadHold() { release(); }
    SharedReadHold(const SharedReadHold&) = delete;
    SharedReadHold& operator=(const SharedReadHold&) = delete;

    std::size_t held() const { return held_; }
    // Makes the hold at least `total`; false when the budget has no room.
    bool cover(std::size_t total);
    // Gives back all it holds: a read that failed holds nothing once it has
    // returned.
    void release();

  private:
    SharedReadBudget& budget_;
    const uid_t owner_;
    std::size_t held_ = 0;
};

// The tree of an XML or a binary list (a binary one starts "bplist00"); none
// when it does not parse, or when it is refused as the library's path refuses
// it (a text holding a NUL, nesting deeper than kMaximumDepth, a binary list
// whose references form a cycle or stand for more than kMaximumObjects nodes,
// an XML declaration with an internal subset, markup that never ends, after
// the root too), or when it would hold more than kReadExpansion times its
// size plus kReadFloorBytes at once. With `hold`, what it holds is drawn from
// that hold's shared budget as well, and it is refused in the same way when
// the budget has no room for it. `cost`, when given, gets what the read
// built, as far as it went.
std::optional<Node> read(std::string_view bytes, ReadCost* cost = nullptr, SharedReadHold* hold = nullptr);

// `root` as an XML list that read() reads back to the same tree (a date to
// its whole second; a UID as the dictionary {"CF$UID": n} the library
// writes for it; a key a dictionary names twice once, with the value find()
// answers for it). Texts go as they are: a caller that must refuse a NUL does
// so first.
std::string xml(const Node& root);

}  // namespace qm::propertylist
