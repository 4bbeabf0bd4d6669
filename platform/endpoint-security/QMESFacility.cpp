#include "platform/endpoint-security/QMESFacility.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/AddressSanitizer.h"
#include "platform/root/BriefSpin.h"
#include "platform/root/SpinLock.h"

namespace qm::es {
namespace {

// One past the last event type the facility knows; a process muted for all
// events lists every type below it.
constexpr uint32_t kEventTypeEnd = ES_EVENT_TYPE_LAST;

using TokenKey = std::array<uint32_t, 8>;

TokenKey keyOf(const audit_token_t& token) {
    TokenKey key;
    std::copy(std::begin(token.val), std::end(token.val), key.begin());
    return key;
}

uint32_t code(es_event_type_t type) {
    return static_cast<uint32_t>(type);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

// How long a thread that waits for something the next moment will likely
// bring looks for it before it sleeps: on this kind of machine a sleep and
// the wake-up that ends it cost several microseconds on both sides. Short
// enough that a thread with nothing to do is soon asleep.
constexpr auto kBriefWait = std::chrono::microseconds(20);

// Spins until `ready` holds or kBriefWait has passed; returns `ready`.
template <typename Ready>
bool awaitBriefly(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kBriefWait;
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// The stamps that order the journal, taken without a counter every thread
// writes: every answering and releasing thread would otherwise take that
// counter's cache line from the others for each call. A stamp is the
// monotonic clock's nanoseconds, raised where needed to come after the same
// thread's previous stamp and after the last one of the message the call
// concerns. So a thread's calls keep their order, the calls about one message
// keep theirs whichever threads make them, and calls that follow one another
// by other means are nanoseconds apart at the least.
class JournalClock {
  public:
    // A stamp later than `floor` and than this thread's previous one.
    static uint64_t after(uint64_t floor) {
        thread_local uint64_t last = 0;
        const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
        last = std::max({now, last + 1, floor + 1});
        return last;
    }
};

}  // namespace

class Envelope;

}  // namespace qm::es

// A client of the facility: its handler, its delivery thread and queue, and
// what it subscribed and muted. Everything below `mutex` is guarded by it.
struct es_client_t {
    std::shared_ptr<qm::es::Facility::Impl> facility;
    es_handler_block_t handler;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<qm::es::Envelope*> queue;
    // Set with every push to `queue`, cleared as the delivery thread takes
    // it: lets that thread look for work without the lock.
    std::atomic<bool> queued{false};
    // Written under `mutex`; read without it where a stale answer is harmless
    // or settled later under the lock.
    std::atomic<bool> deleted{false};
    bool busy = false;
    std::set<uint32_t> subscriptions;
    // The kinds below 256 in `subscriptions` as bits, written with them:
    // delivery passes over a client that does not want a kind without
    // taking its lock, and settles the rest under the lock.
    std::array<std::atomic<uint64_t>, 4> subscribedKinds{};

    void setSubscribed(uint32_t type) {
        subscriptions.insert(type);
        if (type < 256)
            subscribedKinds[type / 64].fetch_or(uint64_t{1} << type % 64, std::memory_order_relaxed);
    }
    void clearSubscriptions() {
        subscriptions.clear();
        for (auto& kinds : subscribedKinds) kinds.store(0, std::memory_order_relaxed);
    }
    bool mayWant(uint32_t type) const {
        return type >= 256 || (subscribedKinds[type / 64].load(std::memory_order_relaxed) >> type % 64 & 1);
    }
    struct ProcessMute {
        bool all = false;
        std::set<uint32_t> events;
    };
    std::map<qm::es::TokenKey, ProcessMute> mutedProcesses;
    std::array<std::set<std::string, std::less<>>, 4> mutedPaths;  // by es_mute_path_type_t
    std::array<bool, 3> inverted{};                                // by es_mute_inversion_type_t

    std::thread thread;
};

namespace qm::es {

// The raw message together with everything it points at.
class Envelope final : public es_message_t, public MessageBuilder::Storage {
  public:
    Envelope() : es_message_t{} {}

    std::shared_ptr<es_client_t> client;
    std::atomic<int64_t> references{1};
    std::atomic<int> answers{0};
    // The stamp of the last call about this message (see JournalClock).
    std::atomic<uint64_t> lastStamp{0};

    // A journal stamp after every earlier call about this message.
    uint64_t stamp() {
        uint64_t seen = lastStamp.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t stamp = JournalClock::after(seen);
            if (lastStamp.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) return stamp;
        }
    }
    uint64_t deliveredAt = 0;  // set before the handler sees the message
    bool withdrawn = false;    // dropped before any handler saw it
    Envelope* nextSpare = nullptr;
};

namespace {

Envelope* envelopeOf(const es_message_t* message) {
    return static_cast<Envelope*>(const_cast<es_message_t*>(message));
}

// Every message handed out and not yet freed, by any facility: a release or
// an answer naming a message no longer here is the caller's fault, and must be
// caught before the message's memory is touched. Every retain, release and
// answer looks a message up here, from whichever thread makes the call, so
// the set is split by address into shards with a lock each, and a shard keeps
// its addresses in one open-addressed table: adding and removing a message
// allocates nothing, and a lookup reads one or two neighbouring slots instead
// of following a list node another thread allocated.
class LiveRegistry {
  public:
    // Never destroyed: a message may be let go of by a product thread while
    // the process is already tearing down its statics.
    static LiveRegistry& shared() {
        static LiveRegistry* const registry = new LiveRegistry;
        return *registry;
    }

    // `message` must not be in the registry already: an envelope is handed
    // out again only after its last release removed it.
    void add(const es_message_t* message) {
        const uint64_t hash = hashOf(message);
        Shard& shard = shards_[hash >> (64 - kShardBits)];
        std::lock_guard lock(shard.lock);
        if ((shard.occupied + 1) * 2 > shard.slots.size()) shard.rebuild();
        const size_t mask = shard.slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const es_message_t*& slot = shard.slots[i];
            if (slot == nullptr || slot == kVacated) {
                shard.occupied += slot == nullptr;
                slot = message;
                ++shard.live;
                return;
            }
        }
    }

    void remove(const es_message_t* message) {
        const uint64_t hash = hashOf(message);
        Shard& shard = shards_[hash >> (64 - kShardBits)];
        std::lock_guard lock(shard.lock);
        if (const es_message_t** slot = shard.find(message, hash)) {
            *slot = kVacated;
            --shard.live;
        }
    }

    bool contains(const es_message_t* message) {
        const uint64_t hash = hashOf(message);
        Shard& shard = shards_[hash >> (64 - kShardBits)];
        std::lock_guard lock(shard.lock);
        return shard.find(message, hash) != nullptr;
    }

  private:
    static constexpr unsigned kShardBits = 6;
    // A slot whose message left: a search passes over it, an insertion may
    // take it.
    static inline const es_message_t* const kVacated = reinterpret_cast<const es_message_t*>(uintptr_t{1});

    struct alignas(64) Shard {
        // Held for a probe of a few slots (and, rarely, a rebuild).
        SpinLock lock;
        std::vector<const es_message_t*> slots;  // a power of two long; null ends a search
        size_t occupied = 0;                     // slots that are not null: live or vacated
        size_t live = 0;

        const es_message_t** find(const es_message_t* message, uint64_t hash) {
            // A caller may name any address, the mark of a left slot too:
            // that must not match the first left slot on the way.
            if (slots.empty() || message == kVacated) return nullptr;
            const size_t mask = slots.size() - 1;
            for (size_t i = hash & mask;; i = (i + 1) & mask) {
                if (slots[i] == message) return &slots[i];
                if (slots[i] == nullptr) return nullptr;
            }
        }

        // Drops the vacated slots, and sizes the table so that it is at most
        // a quarter full of live messages afterwards.
        void rebuild() {
            size_t size = 64;
            while (size < (live + 1) * 4) size *= 2;
            std::vector<const es_message_t*> old(size, nullptr);
            old.swap(slots);
            occupied = live;
            const size_t mask = size - 1;
            for (const es_message_t* message : old) {
                if (message == nullptr || message == kVacated) continue;
                size_t i = hashOf(message) & mask;
                while (slots[i] != nullptr) i = (i + 1) & mask;
                slots[i] = message;
            }
        }
    };

    // Envelopes lie a fixed stride apart, so an address's low bits say little:
    // the bits are mixed so that both the shard (top bits) and the first slot
    // (low bits) depend on all of them.
    static uint64_t hashOf(const es_message_t* message) {
        uint64_t x = reinterpret_cast<uintptr_t>(message);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }

    std::array<Shard, size_t{1} << kShardBits> shards_;
};

// A call as the journal keeps it. Most calls (every retain, release and
// answer) carry only a kind, a client and a sequence number: those take a
// quarter of a full Call's room, so a long run writes (and faults in) a
// quarter of the memory. The rest keep their full Call beside.
class StoredCall {
  public:
    // A call that carries only these: made without a Call.
    struct Brief {
        CallKind kind;
        const es_client_t* client;
        uint64_t seqNum;
    };
    explicit StoredCall(Brief call)
        : kind_(call.kind), type_(0), client_(call.client), seqNum_(call.seqNum) {}

    explicit StoredCall(Call call)
        : kind_(call.kind), type_(call.type), client_(call.client), seqNum_(call.seqNum) {
        static constexpr audit_token_t kNoToken{};
        if (!call.events.empty() || !call.path.empty() ||
            std::memcmp(&call.token, &kNoToken, sizeof kNoToken) != 0)
            full_ = std::make_unique<Call>(std::move(call));
    }

    Call expand() const {
        if (full_) return *full_;
        return Call{kind_, client_, {}, {}, type_, {}, seqNum_};
    }

  private:
    CallKind kind_;
    uint32_t type_;
    const es_client_t* client_;
    uint64_t seqNum_;
    std::unique_ptr<Call> full_;
};

// Memory for journal entries and envelopes, in chunks that outlive the
// facility that used them. A long run records tens of megabytes, and a
// backlog needs an envelope for every message queued; on a virtual machine
// the first write to a fresh page traps at a cost of over ten microseconds,
// more than recording a call or building a message. The chunks of a cleared
// journal and of an ended facility go back to a process-wide stock for the
// next, and a chunk the stock lacks is mapped with its pages already in
// place, one system call for all of them rather than a trap per page on a
// thread that delivers or answers messages. The stock keeps what it was
// given; it never holds more than the most the process used at once.
class ChunkStock {
  public:
    static constexpr size_t kBytes = size_t{64} << 10;

    // Never destroyed, like the registry: a facility may end while the
    // process tears down its statics.
    static ChunkStock& shared() {
        static ChunkStock* const chunks = new ChunkStock;
        return *chunks;
    }

    void* take() {
        {
            std::lock_guard lock(mutex_);
            if (!stock_.empty()) {
                void* chunk = stock_.back();
                stock_.pop_back();
                return chunk;
            }
        }
        return map(1);
    }

    // Maps what the stock lacks of `bytes` at once.
    void reserve(size_t bytes) {
        const size_t wanted = (bytes + kBytes - 1) / kBytes;
        std::lock_guard lock(mutex_);
        if (stock_.size() >= wanted) return;
        const size_t missing = wanted - stock_.size();
        auto* chunks = static_cast<std::byte*>(map(missing));
        for (size_t i = 0; i < missing; ++i) stock_.push_back(chunks + i * kBytes);
    }

    void give(void* chunk) {
        std::lock_guard lock(mutex_);
        stock_.push_back(chunk);
    }

  private:
    static void* map(size_t chunks) {
        void* memory = mmap(nullptr, chunks * kBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        return memory;
    }

    std::mutex mutex_;
    std::vector<void*> stock_;
};

// Envelopes come from the chunk stock, except in AddressSanitizer builds:
// those take each from the heap, so that a use of an envelope after its
// facility ended is still seen.
constexpr bool kCarvesEnvelopes = !kAddressSanitizer;

// The journal of calls and answers, split so that threads answering and
// releasing messages side by side do not queue for one lock. Each entry
// carries a JournalClock stamp; reading merges the shards by stamp, so a
// reader sees the entries in an order consistent with the calls' own.
template <typename Entry, typename Stored = Entry>
class ShardedJournal {
  public:
    ShardedJournal() = default;
    ShardedJournal(const ShardedJournal&) = delete;
    ShardedJournal& operator=(const ShardedJournal&) = delete;
    ~ShardedJournal() { clear(); }

    void add(Entry entry) { add(std::move(entry), JournalClock::after(0)); }

    void add(Entry entry, uint64_t stamp) { add<Entry>(std::move(entry), stamp); }

    // An entry stored from whatever its stored form is made of.
    template <typename Source>
    void add(Source&& source, uint64_t stamp) {
        Shard& shard = shards_[shardIndex()];
        std::lock_guard lock(shard.lock);
        if (shard.lastFill == kPerChunk) {
            shard.chunks.push_back(static_cast<Stamped*>(ChunkStock::shared().take()));
            shard.lastFill = 0;
        }
        // Entries are built in place and never move: the journal grows a
        // chunk at a time, never copying what it holds.
        new (shard.chunks.back() + shard.lastFill) Stamped(stamp, Stored(std::forward<Source>(source)));
        ++shard.lastFill;
    }

    template <typename Keep>
    std::vector<Entry> read(Keep keep) const {
        std::vector<std::pair<uint64_t, Entry>> merged;
        for (const Shard& shard : shards_) {
            std::lock_guard lock(shard.lock);
            shard.forEach([&](const Stamped& stamped) {
                if constexpr (std::is_same_v<Entry, Stored>) {
                    if (keep(stamped.second)) merged.push_back(stamped);
                } else {
                    Entry entry = stamped.second.expand();
                    if (keep(entry)) merged.emplace_back(stamped.first, std::move(entry));
                }
            });
        }
        // Stamps of different threads may be equal; those calls were
        // made side by side, and either order is theirs.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Entry> entries;
        entries.reserve(merged.size());
        for (auto& stamped : merged) entries.push_back(std::move(stamped.second));
        return entries;
    }

    void clear() {
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.lock);
            shard.forEach([](Stamped& stamped) { stamped.~Stamped(); });
            for (Stamped* chunk : shard.chunks) ChunkStock::shared().give(chunk);
            shard.chunks.clear();
            shard.lastFill = kPerChunk;
        }
    }

  private:
    using Stamped = std::pair<uint64_t, Stored>;
    static constexpr size_t kShards = 16;
    static constexpr size_t kPerChunk = ChunkStock::kBytes / sizeof(Stamped);
    static_assert(alignof(Stamped) <= 64, "a chunk starts on a page");

    struct alignas(64) Shard {
        // Held for an entry's write, and by readers and clearers (tests,
        // after the calls they look at).
        mutable SpinLock lock;
        // Every chunk full but the last, which holds `lastFill` entries.
        std::vector<Stamped*> chunks;
        size_t lastFill = kPerChunk;

        template <typename Visit>
        void forEach(Visit visit) const {
            for (size_t c = 0; c < chunks.size(); ++c) {
                const size_t count = c + 1 == chunks.size() ? lastFill : kPerChunk;
                for (size_t i = 0; i < count; ++i) visit(chunks[c][i]);
            }
        }
    };

    static size_t shardIndex() {
        static std::atomic<size_t> nextThread{0};
        thread_local const size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % kShards;
        return index;
    }

    std::array<Shard, kShards> shards_;
};

struct MutedProcessList final : es_muted_processes_t {
    std::vector<es_muted_process_t> entries;
    std::vector<std::vector<es_event_type_t>> eventLists;
};

}  // namespace

struct Facility::Impl {
    explicit Impl(std::shared_ptr<Clock> clock) : clock(std::move(clock)) {}
    ~Impl() {
        // Every envelope is back by now: each one in use holds its client,
        // and through it this facility.
        freeSpares(returned.exchange(nullptr));
        freeSpares(spares);
        for (void* chunk : envelopeChunks) ChunkStock::shared().give(chunk);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const std::shared_ptr<Clock> clock;

    // Guards the settings, the clients, the faults and the waiters; the hot
    // path of a message (its sequence number, retain, answer, release) takes
    // it only when a waiter may be done.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    es_new_client_result_t newClientResult = ES_NEW_CLIENT_RESULT_SUCCESS;
    es_return_t subscribeResult = ES_RETURN_SUCCESS;
    std::atomic<uint64_t> authAllowance{60'000'000'000ull};
    // The counters below are each written for every message, by different
    // threads (producer, delivery thread, answering threads) and read by
    // waiters that may spin on them: each has a cache line of its own, so
    // that one thread's count does not take the line from under another's.
    alignas(64) std::atomic<uint64_t> nextSeqNum{1};
    std::map<es_client_t*, std::shared_ptr<es_client_t>> clients;
    // The clients as delivery reads them, replaced whole when one comes or
    // goes. Delivery reads the current list with neither a lock nor a count:
    // every list published stays until the facility ends (a list is a few
    // pointers, and clients come and go rarely), so one read a moment before
    // a change stays valid, and a client deleted since is passed over by its
    // flag. Written under `mutex`.
    using ClientList = std::vector<std::shared_ptr<es_client_t>>;
    std::vector<std::unique_ptr<const ClientList>> publishedClientLists;
    std::atomic<const ClientList*> clientList{nullptr};
    alignas(64) std::atomic<size_t> liveMessages{0};
    alignas(64) std::atomic<size_t> activeDeliveries{0};
    // The condition each waiter waits for (see waitFor), and how many wait.
    mutable std::vector<const std::function<bool()>*> waiting;
    alignas(64) mutable std::atomic<size_t> waiterCount{0};
    // The fewest answers any waiter waits for: answers below it wake nobody.
    mutable std::vector<size_t> answersWanted;
    mutable std::atomic<size_t> fewestAnswersWanted{SIZE_MAX};
    ShardedJournal<Call, StoredCall> calls;
    ShardedJournal<Answer> answers;
    alignas(64) std::atomic<size_t> answerCount{0};
    alignas(64) std::atomic<uint64_t> retains{0};
    alignas(64) std::atomic<uint64_t> releases{0};
    // Read on every answer: the flag spares the lock while nobody observes.
    alignas(64) std::atomic<bool> observed{false};
    std::vector<Fault> faults;
    std::mutex observerMutex;
    std::shared_ptr<Facility::Observer> observer;

    std::shared_ptr<Facility::Observer> currentObserver() {
        if (!observed.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard lock(observerMutex);
        return observer;
    }
    // Envelopes of released messages, kept for the next deliveries: a message
    // is usually let go of on another thread than the one that built it, and
    // handing the memory back to the builder's heap from there costs more
    // than building the message did. `returned` takes them from any thread;
    // builders take the whole chain at once into `spares`.
    std::atomic<Envelope*> returned{nullptr};
    std::mutex sparesLock;
    Envelope* spares = nullptr;

    // Envelopes the spares cannot provide are carved from chunks of the
    // stock, a chunk at a time; they go back to the stock with the facility
    // (see kCarvesEnvelopes).
    static constexpr size_t kEnvelopesPerChunk = ChunkStock::kBytes / sizeof(Envelope);
    static_assert(kEnvelopesPerChunk > 0 && alignof(Envelope) <= 4096);
    std::vector<void*> envelopeChunks;           // guarded by sparesLock
    size_t carvedFromLast = kEnvelopesPerChunk;  // guarded by sparesLock

    static void freeSpares(Envelope* chain) {
        while (chain) {
            Envelope* envelope = std::exchange(chain, chain->nextSpare);
            if constexpr (kCarvesEnvelopes)
                envelope->~Envelope();
            else
                delete envelope;
        }
    }

    void recycle(Envelope* envelope) {
        envelope->~Envelope();
        new (envelope) Envelope();
        envelope->nextSpare = returned.load(std::memory_order_relaxed);
        while (!returned.compare_exchange_weak(envelope->nextSpare, envelope, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }

    // An envelope not handed out goes back with the spares.
    struct Recycle {
        Impl* impl;
        void operator()(Envelope* envelope) const { impl->recycle(envelope); }
    };
    using EnvelopePtr = std::unique_ptr<Envelope, Recycle>;

    EnvelopePtr freshEnvelope() {
        std::lock_guard lock(sparesLock);
        if (!spares) spares = returned.exchange(nullptr, std::memory_order_acquire);
        if (spares) {
            Envelope* envelope = std::exchange(spares, spares->nextSpare);
            envelope->nextSpare = nullptr;
            return EnvelopePtr(envelope, Recycle{this});
        }
        if constexpr (!kCarvesEnvelopes) return EnvelopePtr(new Envelope, Recycle{this});
        if (carvedFromLast == kEnvelopesPerChunk) {
            envelopeChunks.push_back(ChunkStock::shared().take());
            carvedFromLast = 0;
        }
        void* place = static_cast<std::byte*>(envelopeChunks.back()) + carvedFromLast++ * sizeof(Envelope);
        return EnvelopePtr(new (place) Envelope, Recycle{this});
    }

    uint64_t now() const { return clock->uptimeNanoseconds(); }

    void record(Call call) { calls.add(std::move(call)); }

    void fault(FaultKind kind, const es_message_t& message) {
        const Fault entry{kind, message.seq_num, message.event_type, now()};
        std::lock_guard lock(mutex);
        faults.push_back(entry);
    }

    // A change wakes the waiters only when one of them can stop waiting, so
    // that a test or benchmark waiting for the end of a long run is not woken
    // by every answer and release. Every change a waiter's condition depends
    // on calls this after making it; the waiter counts itself in under
    // `mutex` before it tests its condition, so one of the two sees the other.
    // Call with no client's mutex held.
    bool anyWaiterDone() const {
        return std::any_of(waiting.begin(), waiting.end(), [](const auto* done) { return (*done)(); });
    }

    void notifyChanged() {
        if (waiterCount.load() == 0) return;
        {
            std::lock_guard lock(mutex);
            if (!anyWaiterDone()) return;
        }
        changed.notify_all();
    }

    bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                 size_t answers = SIZE_MAX) const {
        std::unique_lock lock(mutex);
        waiting.push_back(&done);
        ++waiterCount;
        if (answers != SIZE_MAX) {
            answersWanted.push_back(answers);
            fewestAnswersWanted = *std::min_element(answersWanted.begin(), answersWanted.end());
        }
        const bool reached = changed.wait_for(lock, timeout, done);
        if (answers != SIZE_MAX) {
            answersWanted.erase(std::find(answersWanted.begin(), answersWanted.end(), answers));
            fewestAnswersWanted = answersWanted.empty()
                                      ? SIZE_MAX
                                      : *std::min_element(answersWanted.begin(), answersWanted.end());
        }
        --waiterCount;
        waiting.erase(std::find(waiting.begin(), waiting.end(), &done));
        return reached;
    }

    bool idle() const {
        if (activeDeliveries > 0) return false;
        for (const auto& [raw, client] : clients) {
            std::lock_guard clientLock(client->mutex);
            if (!client->queue.empty() || client->busy) return false;
        }
        return true;
    }

    // Call with `mutex` held.
    void publishClientsLocked() {
        auto list = std::make_unique<ClientList>();
        for (const auto& [raw, client] : clients) list->push_back(client);
        clientList.store(list.get(), std::memory_order_release);
        publishedClientLists.push_back(std::move(list));
    }

    // The lists before the current one, once no delivery can read them any
    // more: they hold their clients, and the clients this facility. Call
    // with `mutex` held.
    void dropEarlierClientListsLocked() {
        publishedClientLists.erase(publishedClientLists.begin(), publishedClientLists.end() - 1);
    }

    const ClientList* clientsNow() const {
        const ClientList* list = clientList.load(std::memory_order_acquire);
        static const ClientList kNone;
        return list ? list : &kNone;
    }

    // Drops one reference; the last one frees the message.
    void release(Envelope* envelope) {
        const int64_t left = envelope->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left > 0) return;
        LiveRegistry::shared().remove(envelope);
        // Once its client is gone nobody can answer a message any more.
        if (envelope->action_type == ES_ACTION_TYPE_AUTH && envelope->answers.load() == 0 &&
            !envelope->withdrawn && !envelope->client->deleted.load())
            fault(FaultKind::releasedUnanswered, *envelope);
        // Let go of the client only after the envelope is back with the rest:
        // it may be the last holder of this facility.
        const std::shared_ptr<es_client_t> client = std::move(envelope->client);
        recycle(envelope);
        // Of the waits, only the one for every message's release depends on
        // a release; the others are not woken by each one.
        if (liveMessages.fetch_sub(1) == 1) notifyChanged();
    }

    es_respond_result_t respond(es_client_t* client, const es_message_t* message, bool flagsAnswer,
                                es_auth_result_t result, uint32_t flags, bool cache) {
        const bool live = message && isLive(message);
        const StoredCall::Brief call{flagsAnswer ? CallKind::respondFlagsResult : CallKind::respondAuthResult,
                                     client, live ? message->seq_num : 0};
        if (!live) {
            calls.add(call, JournalClock::after(0));
            return ES_RESPOND_RESULT_NOT_FOUND;
        }
        Envelope* envelope = envelopeOf(message);
        calls.add(call, envelope->stamp());
        if (envelope->client.get() != client) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
        if (envelope->action_type != ES_ACTION_TYPE_AUTH) {
            fault(FaultKind::answerToNotify, *envelope);
            return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
        }
        const bool isOpen = envelope->event_type == ES_EVENT_TYPE_AUTH_OPEN;
        if (flagsAnswer != isOpen) {
            fault(FaultKind::wrongAnswerCall, *envelope);
            return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
        }
        if (envelope->answers.fetch_add(1) > 0) {
            fault(FaultKind::secondAnswer, *envelope);
            return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
        }
        const uint64_t at = now();
        if (at > envelope->deadline) fault(FaultKind::lateAnswer, *envelope);
        const Answer answer{client,
                            envelope->seq_num,
                            envelope->event_type,
                            flagsAnswer,
                            result,
                            flags,
                            cache,
                            envelope->deliveredAt,
                            at,
                            envelope->deadline};
        answers.add(answer, envelope->stamp());
        if (answerCount.fetch_add(1) + 1 >= fewestAnswersWanted.load()) notifyChanged();
        if (const auto watcher = currentObserver()) watcher->answered(answer);
        return ES_RESPOND_RESULT_SUCCESS;
    }

    // One message's way through its client's handler, the delivery's own
    // reference dropped after it. Kept apart so that a profile can count
    // what a message costs its delivery thread without the waits between.
    [[gnu::noinline]] void handOver(es_client_t* client, Envelope* envelope) {
        if (client->deleted) {
            // Its handler deleted the client: the rest was never seen.
            envelope->withdrawn = true;
        } else {
            envelope->deliveredAt = now();
            inHandOver = envelope;
            client->handler(client, envelope);
            inHandOver = nullptr;
        }
        release(envelope);
    }

    // The message this thread's handler is being handed: live until the
    // handler returns, as the delivery holds it, so a call about it from the
    // handler need not look it up among the live ones.
    static inline thread_local const Envelope* inHandOver = nullptr;

    static bool isLive(const es_message_t* message) {
        return message == inHandOver || LiveRegistry::shared().contains(message);
    }

    void deliveryLoop(es_client_t* client) {
        std::deque<Envelope*> batch;
        std::unique_lock lock(client->mutex, std::defer_lock);
        for (;;) {
            // A producer delivering message after message then finds this
            // thread awake and pays no wake-up per message, and the message
            // reaches its handler without waiting for one.
            awaitBriefly([client] {
                return client->queued.load(std::memory_order_acquire) ||
                       client->deleted.load(std::memory_order_relaxed);
            });
            lock.lock();
            client->wake.wait(lock, [client] { return client->deleted || !client->queue.empty(); });
            if (client->deleted) break;
            // Everything queued is taken at once: the producer and this
            // thread meet at the lock once per batch, not once per message.
            batch.swap(client->queue);
            client->queued.store(false, std::memory_order_relaxed);
            client->busy = true;
            lock.unlock();
            // Counted apart from the client's own flag: a handler may delete
            // its client, which then leaves the facility's list at once.
            ++activeDeliveries;
            while (!batch.empty()) {
                Envelope* envelope = batch.front();
                batch.pop_front();
                handOver(client, envelope);
            }
            lock.lock();
            client->busy = false;
            lock.unlock();
            --activeDeliveries;
            notifyChanged();
        }
        // Messages still queued were never seen by the client.
        std::deque<Envelope*> pending = std::move(client->queue);
        client->queue.clear();
        lock.unlock();
        for (Envelope* envelope : pending) {
            envelope->withdrawn = true;
            release(envelope);
        }
        notifyChanged();
    }

    static bool accepts(const es_client_t& client, const MessageBuilder& message,
                        const std::pmr::vector<std::string_view>& targetPaths) {
        const uint32_t type = code(message.eventType());
        if (!client.subscriptions.count(type)) return false;

        bool processMatch = false;
        if (auto it = client.mutedProcesses.find(keyOf(message.sender().auditToken()));
            it != client.mutedProcesses.end())
            processMatch = it->second.all || it->second.events.count(type);
        if (processMatch != client.inverted[ES_MUTE_INVERSION_TYPE_PROCESS]) return false;

        const auto& sender = message.sender().executable.path;
        const std::string_view executable = sender ? std::string_view(*sender) : std::string_view();
        bool pathMatch = client.mutedPaths[ES_MUTE_PATH_TYPE_LITERAL].count(executable) > 0;
        for (const auto& prefix : client.mutedPaths[ES_MUTE_PATH_TYPE_PREFIX])
            pathMatch = pathMatch || hasPrefix(executable, prefix);
        if (pathMatch != client.inverted[ES_MUTE_INVERSION_TYPE_PATH]) return false;

        // Target muting only concerns events that have targets.
        if (!targetPaths.empty()) {
            bool targetMatch = false;
            for (const auto& target : targetPaths) {
                targetMatch =
                    targetMatch || client.mutedPaths[ES_MUTE_PATH_TYPE_TARGET_LITERAL].count(target);
                for (const auto& prefix : client.mutedPaths[ES_MUTE_PATH_TYPE_TARGET_PREFIX])
                    targetMatch = targetMatch || hasPrefix(target, prefix);
            }
            if (targetMatch != client.inverted[ES_MUTE_INVERSION_TYPE_TARGET_PATH]) return false;
        }
        return true;
    }

    EnvelopePtr build(const MessageBuilder& message, const std::shared_ptr<es_client_t>& client) {
        auto envelope = freshEnvelope();
        const uint64_t at = now();
        envelope->client = client;
        envelope->version = 1;
        envelope->action_type = message.action();
        envelope->event_type = message.eventType();
        envelope->mach_time = at;
        envelope->deadline = message.fixedDeadline().value_or(at + authAllowance);
        if (message.fixedTime()) {
            envelope->time = *message.fixedTime();
        } else {
            const auto wall = clock->now().time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall);
            envelope->time.tv_sec = static_cast<time_t>(seconds.count());
            envelope->time.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count());
        }
        envelope->process = envelope->addProcess(message.sender());
        message.eventWriter()(*envelope, envelope->event);
        return envelope;
    }
};

const char* callName(CallKind kind) {
    switch (kind) {
        case CallKind::newClient:
            return "es_new_client";
        case CallKind::deleteClient:
            return "es_delete_client";
        case CallKind::subscribe:
            return "es_subscribe";
        case CallKind::unsubscribeAll:
            return "es_unsubscribe_all";
        case CallKind::clearCache:
            return "es_clear_cache";
        case CallKind::muteProcess:
            return "es_mute_process";
        case CallKind::muteProcessEvents:
            return "es_mute_process_events";
        case CallKind::unmuteProcess:
            return "es_unmute_process";
        case CallKind::unmuteProcessEvents:
            return "es_unmute_process_events";
        case CallKind::mutedProcessesEvents:
            return "es_muted_processes_events";
        case CallKind::releaseMutedProcesses:
            return "es_release_muted_processes";
        case CallKind::mutePath:
            return "es_mute_path";
        case CallKind::unmuteAllTargetPaths:
            return "es_unmute_all_target_paths";
        case CallKind::invertMuting:
            return "es_invert_muting";
        case CallKind::mutingInverted:
            return "es_muting_inverted";
        case CallKind::retainMessage:
            return "es_retain_message";
        case CallKind::releaseMessage:
            return "es_release_message";
        case CallKind::respondAuthResult:
            return "es_respond_auth_result";
        case CallKind::respondFlagsResult:
            return "es_respond_flags_result";
    }
    return "unknown";
}

const char* faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::lateAnswer:
            return "late answer";
        case FaultKind::secondAnswer:
            return "second answer";
        case FaultKind::releasedUnanswered:
            return "released unanswered";
        case FaultKind::answerToNotify:
            return "answer to a notify message";
        case FaultKind::wrongAnswerCall:
            return "wrong answer call";
        case FaultKind::unbalancedRelease:
            return "unbalanced release";
        case FaultKind::unknownMessage:
            return "unknown message";
    }
    return "unknown";
}

Facility::Facility(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>(std::move(clock))) {}

Facility::~Facility() {
    // Clients the product never deleted stop delivering with the facility.
    std::map<es_client_t*, std::shared_ptr<es_client_t>> clients;
    {
        std::lock_guard lock(impl_->mutex);
        clients.swap(impl_->clients);
        impl_->publishClientsLocked();
        impl_->dropEarlierClientListsLocked();
    }
    for (auto& [raw, client] : clients) {
        {
            std::lock_guard lock(client->mutex);
            client->deleted = true;
        }
        client->wake.notify_all();
        if (client->thread.joinable()) {
            if (client->thread.get_id() == std::this_thread::get_id())
                client->thread.detach();
            else
                client->thread.join();
        }
    }
}

namespace {

constinit ProcessWide<Facility> installedFacility([]() -> std::shared_ptr<Facility> {
    return std::make_shared<Facility>();
});

}  // namespace

std::shared_ptr<Facility> Facility::current() {
    return installedFacility.get();
}

void Facility::setNewClientResult(es_new_client_result_t result) {
    std::lock_guard lock(impl_->mutex);
    impl_->newClientResult = result;
}

void Facility::setSubscribeResult(es_return_t result) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribeResult = result;
}

void Facility::setObserver(std::shared_ptr<Observer> observer) {
    std::lock_guard lock(impl_->observerMutex);
    impl_->observed.store(observer != nullptr, std::memory_order_release);
    impl_->observer = std::move(observer);
}

void Facility::reserveMemory(size_t bytes) {
    ChunkStock::shared().reserve(bytes);
}

void Facility::setAuthAllowance(std::chrono::nanoseconds allowance) {
    impl_->authAllowance = static_cast<uint64_t>(allowance.count());
}

size_t Facility::deliver(const MessageBuilder& message) {
    return deliver(message, nullptr);
}

size_t Facility::deliver(const MessageBuilder& message, const std::function<void(uint64_t)>& numbered) {
    const auto clients = impl_->clientsNow();
    size_t delivered = 0;
    const uint32_t type = code(message.eventType());
    for (const auto& client : *clients) {
        // Most clients are not subscribed to a given kind: they are passed
        // over before the message is built for them.
        if (client->deleted.load(std::memory_order_relaxed) || !client->mayWant(type)) continue;
        auto envelope = impl_->build(message, client);
        bool wasEmpty = false;
        {
            std::lock_guard clientLock(client->mutex);
            if (client->deleted || !Impl::accepts(*client, message, envelope->targetPaths())) continue;
            // Numbered and queued under the client's lock: its messages reach
            // it in the order of their numbers.
            envelope->seq_num = impl_->nextSeqNum++;
            if (numbered) numbered(envelope->seq_num);
            ++impl_->liveMessages;
            LiveRegistry::shared().add(envelope.get());
            wasEmpty = client->queue.empty();
            client->queue.push_back(envelope.release());
            client->queued.store(true, std::memory_order_release);
        }
        // A delivery thread with work queued is not asleep.
        if (wasEmpty) client->wake.notify_one();
        ++delivered;
    }
    return delivered;
}

bool Facility::waitUntilIdle(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [this] { return impl_->idle(); });
}

bool Facility::waitForAnswers(size_t count, std::chrono::milliseconds timeout) const {
    // An answer is often a few microseconds away: worth looking for before
    // sleeping until the answering thread wakes this one.
    if (awaitBriefly([this, count] { return impl_->answerCount.load(std::memory_order_acquire) >= count; }))
        return true;
    return impl_->waitFor(
        timeout, [this, count] { return impl_->answerCount >= count; }, count);
}

bool Facility::waitUntilReleased(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [this] { return impl_->liveMessages == 0; });
}

bool Facility::waitUntilNoClients(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [this] { return impl_->clients.empty(); });
}

std::vector<Call> Facility::calls() const {
    return impl_->calls.read([](const Call&) { return true; });
}

std::vector<Call> Facility::calls(CallKind kind) const {
    return impl_->calls.read([kind](const Call& call) { return call.kind == kind; });
}

std::vector<Answer> Facility::answers() const {
    return impl_->answers.read([](const Answer&) { return true; });
}

std::vector<Fault> Facility::faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

size_t Facility::answerCount() const {
    return impl_->answerCount;
}

size_t Facility::liveMessages() const {
    return impl_->liveMessages;
}

size_t Facility::liveClients() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clients.size();
}

uint64_t Facility::retainCount() const {
    return impl_->retains;
}

uint64_t Facility::releaseCount() const {
    return impl_->releases;
}

void Facility::clearJournal() {
    impl_->calls.clear();
    impl_->answers.clear();
    impl_->answerCount = 0;
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

const std::shared_ptr<Clock>& Facility::clock() const {
    return impl_->clock;
}

ScopedFacility::ScopedFacility(std::shared_ptr<Facility> facility)
    : Scoped(installedFacility, std::move(facility)) {}

}  // namespace qm::es

// ---- The facility's calls -------------------------------------------------

using qm::es::Call;
using qm::es::CallKind;
using qm::es::Envelope;
using qm::es::Facility;

namespace {

// The client behind a handle, or none for an empty or deleted one.
Facility::Impl* facilityOf(es_client_t* client) {
    if (!client) return nullptr;
    return client->deleted ? nullptr : client->facility.get();
}

template <typename Change>
es_return_t changeClient(es_client_t* client, Call call, Change change) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_RETURN_ERROR;
    facility->record(std::move(call));
    std::lock_guard lock(client->mutex);
    return change(*client);
}

}  // namespace

uid_t audit_token_to_auid(audit_token_t token) {
    return token.val[0];
}
uid_t audit_token_to_euid(audit_token_t token) {
    return token.val[1];
}
gid_t audit_token_to_egid(audit_token_t token) {
    return token.val[2];
}
uid_t audit_token_to_ruid(audit_token_t token) {
    return token.val[3];
}
gid_t audit_token_to_rgid(audit_token_t token) {
    return token.val[4];
}
pid_t audit_token_to_pid(audit_token_t token) {
    return static_cast<pid_t>(token.val[5]);
}
uint32_t audit_token_to_asid(audit_token_t token) {
    return token.val[6];
}
int audit_token_to_pidversion(audit_token_t token) {
    return static_cast<int>(token.val[7]);
}

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
    const std::shared_ptr<Facility::Impl> facility = Facility::current()->impl();
    std::unique_lock lock(facility->mutex);
    const es_new_client_result_t result = facility->newClientResult;
    if (result != ES_NEW_CLIENT_RESULT_SUCCESS || !client || !handler) {
        facility->calls.add(Call{CallKind::newClient});
        if (client) *client = nullptr;
        return result != ES_NEW_CLIENT_RESULT_SUCCESS ? result : ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    }
    auto created = std::make_shared<es_client_t>();
    created->facility = facility;
    created->handler = std::move(handler);
    es_client_t* raw = created.get();
    facility->clients.emplace(raw, created);
    facility->publishClientsLocked();
    facility->calls.add(Call{CallKind::newClient, raw});
    // The thread keeps its client alive: a client deleted from inside its own
    // handler is still in use until that handler returns.
    created->thread =
        std::thread([facility = facility.get(), created] { facility->deliveryLoop(created.get()); });
    *client = raw;
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_return_t es_delete_client(es_client_t* client) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_RETURN_ERROR;
    std::shared_ptr<es_client_t> owned;
    {
        std::lock_guard lock(facility->mutex);
        facility->calls.add(Call{CallKind::deleteClient, client});
        auto it = facility->clients.find(client);
        if (it == facility->clients.end()) return ES_RETURN_ERROR;
        owned = std::move(it->second);
        facility->clients.erase(it);
        facility->publishClientsLocked();
    }
    {
        std::lock_guard lock(client->mutex);
        client->deleted = true;
    }
    client->wake.notify_all();
    // A client deleted from inside its own handler cannot wait for itself;
    // its thread ends once the handler returns.
    if (owned->thread.get_id() == std::this_thread::get_id())
        owned->thread.detach();
    else
        owned->thread.join();
    facility->notifyChanged();
    return ES_RETURN_SUCCESS;
}

es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t eventCount) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_RETURN_ERROR;
    std::vector<es_event_type_t> list(events, events + (events ? eventCount : 0));
    es_return_t result;
    {
        std::lock_guard lock(facility->mutex);
        facility->calls.add(Call{CallKind::subscribe, client, list});
        result = facility->subscribeResult;
    }
    if (result != ES_RETURN_SUCCESS) return result;
    std::lock_guard lock(client->mutex);
    for (auto type : list) client->setSubscribed(qm::es::code(type));
    return ES_RETURN_SUCCESS;
}

es_return_t es_unsubscribe_all(es_client_t* client) {
    return changeClient(client, Call{CallKind::unsubscribeAll, client}, [](es_client_t& c) {
        c.clearSubscriptions();
        return ES_RETURN_SUCCESS;
    });
}

es_clear_cache_result_t es_clear_cache(es_client_t* client) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_CLEAR_CACHE_RESULT_ERR_INTERNAL;
    facility->record(Call{CallKind::clearCache, client});
    if (const auto watcher = facility->currentObserver()) watcher->cacheCleared(client);
    return ES_CLEAR_CACHE_RESULT_SUCCESS;
}

es_return_t es_mute_process(es_client_t* client, const audit_token_t* token) {
    if (!token) return ES_RETURN_ERROR;
    return changeClient(client, Call{CallKind::muteProcess, client, {}, {}, 0, *token},
                        [token](es_client_t& c) {
                            c.mutedProcesses[qm::es::keyOf(*token)].all = true;
                            return ES_RETURN_SUCCESS;
                        });
}

es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token,
                                   const es_event_type_t* events, size_t eventCount) {
    if (!token || (!events && eventCount)) return ES_RETURN_ERROR;
    std::vector<es_event_type_t> list(events, events + eventCount);
    return changeClient(client, Call{CallKind::muteProcessEvents, client, list, {}, 0, *token},
                        [token, &list](es_client_t& c) {
                            auto& mute = c.mutedProcesses[qm::es::keyOf(*token)];
                            for (auto type : list) mute.events.insert(qm::es::code(type));
                            return ES_RETURN_SUCCESS;
                        });
}

es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token) {
    if (!token) return ES_RETURN_ERROR;
    return changeClient(client, Call{CallKind::unmuteProcess, client, {}, {}, 0, *token},
                        [token](es_client_t& c) {
                            c.mutedProcesses.erase(qm::es::keyOf(*token));
                            return ES_RETURN_SUCCESS;
                        });
}

es_return_t es_unmute_process_events(es_client_t* client, const audit_token_t* token,
                                     const es_event_type_t* events, size_t eventCount) {
    if (!token || (!events && eventCount)) return ES_RETURN_ERROR;
    std::vector<es_event_type_t> list(events, events + eventCount);
    return changeClient(client, Call{CallKind::unmuteProcessEvents, client, list, {}, 0, *token},
                        [token, &list](es_client_t& c) {
                            auto it = c.mutedProcesses.find(qm::es::keyOf(*token));
                            if (it == c.mutedProcesses.end()) return ES_RETURN_SUCCESS;
                            auto& mute = it->second;
                            if (mute.all) {
                                mute.all = false;
                                for (uint32_t type = 0; type < qm::es::kEventTypeEnd; ++type)
                                    mute.events.insert(type);
                            }
                            for (auto type : list) mute.events.erase(qm::es::code(type));
                            if (mute.events.empty()) c.mutedProcesses.erase(it);
                            return ES_RETURN_SUCCESS;
                        });
}

es_return_t es_muted_processes_events(es_client_t* client, es_muted_processes_t** mutedProcesses) {
    if (!mutedProcesses) return ES_RETURN_ERROR;
    return changeClient(client, Call{CallKind::mutedProcessesEvents, client},
                        [mutedProcesses](es_client_t& c) {
                            auto list = std::make_unique<qm::es::MutedProcessList>();
                            list->eventLists.reserve(c.mutedProcesses.size());
                            for (const auto& [key, mute] : c.mutedProcesses) {
                                std::vector<es_event_type_t> events;
                                if (mute.all) {
                                    for (uint32_t type = 0; type < qm::es::kEventTypeEnd; ++type)
                                        events.push_back(static_cast<es_event_type_t>(type));
                                } else {
                                    for (uint32_t type : mute.events)
                                        events.push_back(static_cast<es_event_type_t>(type));
                                }
                                list->eventLists.push_back(std::move(events));
                                es_muted_process_t entry{};
                                std::copy(key.begin(), key.end(), entry.audit_token.val);
                                entry.event_count = list->eventLists.back().size();
                                entry.events = list->eventLists.back().data();
                                list->entries.push_back(entry);
                            }
                            list->count = list->entries.size();
                            list->processes = list->entries.data();
                            *mutedProcesses = list.release();
                            return ES_RETURN_SUCCESS;
                        });
}

void es_release_muted_processes(es_muted_processes_t* mutedProcesses) {
    if (!mutedProcesses) return;
    Facility::current()->impl()->record(Call{CallKind::releaseMutedProcesses});
    std::unique_ptr<qm::es::MutedProcessList> owned(static_cast<qm::es::MutedProcessList*>(mutedProcesses));
}

es_return_t es_mute_path(es_client_t* client, const char* path, es_mute_path_type_t type) {
    if (!path || type > ES_MUTE_PATH_TYPE_TARGET_LITERAL) return ES_RETURN_ERROR;
    return changeClient(client, Call{CallKind::mutePath, client, {}, path, type},
                        [path, type](es_client_t& c) {
                            c.mutedPaths[type].insert(path);
                            return ES_RETURN_SUCCESS;
                        });
}

es_return_t es_unmute_all_target_paths(es_client_t* client) {
    return changeClient(client, Call{CallKind::unmuteAllTargetPaths, client}, [](es_client_t& c) {
        c.mutedPaths[ES_MUTE_PATH_TYPE_TARGET_PREFIX].clear();
        c.mutedPaths[ES_MUTE_PATH_TYPE_TARGET_LITERAL].clear();
        return ES_RETURN_SUCCESS;
    });
}

es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) {
    return changeClient(client, Call{CallKind::invertMuting, client, {}, {}, type}, [type](es_client_t& c) {
        if (type >= ES_MUTE_INVERSION_TYPE_LAST) return ES_RETURN_ERROR;
        c.inverted[type] = !c.inverted[type];
        return ES_RETURN_SUCCESS;
    });
}

es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_MUTE_INVERTED_ERROR;
    facility->record(Call{CallKind::mutingInverted, client, {}, {}, type});
    if (type >= ES_MUTE_INVERSION_TYPE_LAST) return ES_MUTE_INVERTED_ERROR;
    std::lock_guard lock(client->mutex);
    return client->inverted[type] ? ES_MUTE_INVERTED : ES_MUTE_NOT_INVERTED;
}

void es_retain_message(const es_message_t* message) {
    if (!message) return;
    if (!Facility::Impl::isLive(message)) {
        const auto facility = Facility::current()->impl();
        facility->calls.add(Call{CallKind::retainMessage});
        ++facility->retains;
        std::lock_guard lock(facility->mutex);
        facility->faults.push_back(qm::es::Fault{qm::es::FaultKind::unknownMessage, 0, {}, facility->now()});
        return;
    }
    Envelope* envelope = qm::es::envelopeOf(message);
    Facility::Impl& facility = *envelope->client->facility;
    facility.calls.add(
        qm::es::StoredCall::Brief{CallKind::retainMessage, envelope->client.get(), message->seq_num},
        envelope->stamp());
    ++facility.retains;
    envelope->references.fetch_add(1, std::memory_order_relaxed);
}

void es_release_message(const es_message_t* message) {
    if (!message) return;
    if (!Facility::Impl::isLive(message)) {
        const auto facility = Facility::current()->impl();
        facility->calls.add(Call{CallKind::releaseMessage});
        ++facility->releases;
        std::lock_guard lock(facility->mutex);
        facility->faults.push_back(
            qm::es::Fault{qm::es::FaultKind::unbalancedRelease, 0, {}, facility->now()});
        return;
    }
    Envelope* envelope = qm::es::envelopeOf(message);
    // The message may be the last holder of its client, and the client of
    // the facility: release() keeps the client until it is done, so the
    // facility is not copied (a count every answering thread would share).
    Facility::Impl& facility = *envelope->client->facility;
    facility.calls.add(
        qm::es::StoredCall::Brief{CallKind::releaseMessage, envelope->client.get(), message->seq_num},
        envelope->stamp());
    ++facility.releases;
    facility.release(envelope);
}

es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    return facility->respond(client, message, false, result, 0, cache);
}

es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorizedFlags, bool cache) {
    Facility::Impl* facility = facilityOf(client);
    if (!facility) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    return facility->respond(client, message, true, ES_AUTH_RESULT_ALLOW, authorizedFlags, cache);
}

uint32_t es_exec_arg_count(const es_event_exec_t* event) {
    return event ? event->reserved_arg_count : 0;
}

es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index) {
    if (!event || index >= event->reserved_arg_count) return es_string_token_t{0, nullptr};
    return event->reserved_args[index];
}
