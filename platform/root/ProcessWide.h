#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

namespace process_wide_detail {

// Guards every slot's list of readers and each reader's link to its slot.
// A thread may end, and let go of its readers, while the statics are being
// destroyed: the mutex has nothing to destroy, so it stays usable then. It is
// not allocated either, which a library unloaded from its host (the PAM
// module, after each authentication) would leave behind each time.
static_assert(std::is_trivially_destructible_v<std::mutex>);
inline std::mutex& readersMutex() {
    static constinit std::mutex mutex;
    return mutex;
}

}  // namespace process_wide_detail

// One process-wide instance of a service or a settings value (the clock, the
// console-user provider, the server settings, …), made on first use, with the
// test seam every such instance needs: Scoped installs another instance for
// its own lifetime and then puts the previous one back.
//
// A slot is defined once, in the .cpp of its type, as
//     constinit ProcessWide<T> slot(makeDefault);
// (constinit: no program or test can reach it before it is initialised). The
// header beside it offers a reader and the seam, a thin subclass of Scoped
// whose one constructor takes the replacement:
//     class ScopedT : public ProcessWide<T>::Scoped { explicit ScopedT(std::shared_ptr<T>); };
// Settings values are held as ProcessWide<const Settings>.
//
// Reading is on the hot path of every decision, from many threads at once,
// so a read writes only memory of the reading thread. A lock taken for
// reading, or a copy of the one shared_ptr every thread copies, would make
// all readers write the same cache lines, and on many cores they would queue
// for them. Instead each thread that reads a slot gets, once per installed
// instance, a reader of its own: a shared_ptr to the instance whose control
// block is the reader's own (an aliasing pointer into a small owner that
// holds one strong reference to the instance). A read checks that the slot's
// generation is still the one the reader was filled at and copies the
// reader's pointer. `exchange` bumps the generation and takes every reader's
// strong reference back at once, so a replaced instance lives on only as long
// as the copies handed out, as if they were plain copies. The slot keeps the
// reader of a thread that ends for the next thread that reads it: readers
// are never more than the threads that read the slot at one time.
//
// What callers see differently from plain copies: the use_count() of a
// pointer read here counts the copies handed out through one reader, not all
// owners of the instance, and a weak_ptr made from it follows the instance
// while the slot holds it, but expires once the slot is exchanged and those
// copies are gone, even if the instance lives on elsewhere (under a Scoped
// over another that puts it back later). A weak_ptr meant to follow the
// instance itself must come from the instance (enable_shared_from_this) or
// from the pointer that was installed.
template <class T>
class ProcessWide {
  public:
    using Factory = std::shared_ptr<T> (*)();

    constexpr explicit ProcessWide(Factory makeDefault) : makeDefault_(makeDefault) {}
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    // Takes the instances back from every reader and frees those of ended
    // threads; a thread that ends later finds its reader orphaned and frees it.
    ~ProcessWide() {
        std::vector<std::shared_ptr<T>> released;
        std::vector<Reader*> unowned;
        {
            // The slot's own lock first, as everywhere: a thread refreshing
            // its reader writes the reader's instance under it alone.
            const std::lock_guard slotLock(mutex_);
            const std::lock_guard lock(process_wide_detail::readersMutex());
            generation_.fetch_add(1);
            for (Reader* reader = readers_; reader != nullptr; reader = reader->nextInSlot) {
                reader->slot.store(nullptr, std::memory_order_relaxed);
                released.push_back(takeInstance(*reader));
                if (reader->threadEnded) unowned.push_back(reader);
            }
            readers_ = nullptr;
        }
        for (Reader* reader : unowned) delete reader;
    }

    std::shared_ptr<T> get() {
        if (Reader* reader = threadReader()) {
            // The flag, then the generation; `exchange` bumps the generation,
            // then looks at the flag. Both sequentially consistent, so either
            // this read sees the new generation or `exchange` sees the flag
            // and waits for the copy to be made before it takes the pointer.
            reader->reading.store(true);
            if (reader->generation == generation_.load()) {
                std::shared_ptr<T> instance = reader->instance;
                reader->reading.store(false, std::memory_order_release);
                return instance;
            }
            reader->reading.store(false, std::memory_order_release);
        }
        return refresh();
    }

    // read(const T&) on the instance and its result, without a count taken
    // and given back: for a read of a few instructions (a field or two) on
    // every call of a hot path. `exchange` waits it out as it waits out the
    // copy of a get, so it must be brief and must not read any slot itself.
    template <class F>
    auto read(F&& read) {
        if (Reader* reader = threadReader()) {
            reader->reading.store(true);
            if (reader->generation == generation_.load()) {
                struct Done {
                    std::atomic<bool>& reading;
                    ~Done() { reading.store(false, std::memory_order_release); }
                } const done{reader->reading};
                return std::forward<F>(read)(std::as_const(*reader->instance));
            }
            reader->reading.store(false, std::memory_order_release);
        }
        const std::shared_ptr<T> instance = refresh();
        return std::forward<F>(read)(std::as_const(*instance));
    }

    std::shared_ptr<T> exchange(std::shared_ptr<T> replacement) {
        // Destroyed last, outside the locks: an instance's destructor may
        // read a slot itself.
        std::vector<std::shared_ptr<T>> released;
        std::unique_lock lock(mutex_);
        std::shared_ptr<T> previous = std::exchange(instance_, std::move(replacement));
        generation_.fetch_add(1);
        {
            const std::lock_guard readersLock(process_wide_detail::readersMutex());
            for (Reader* reader = readers_; reader != nullptr; reader = reader->nextInSlot)
                released.push_back(takeInstance(*reader));
        }
        lock.unlock();
        return previous;
    }

    class Scoped {
      public:
        Scoped(ProcessWide& slot, std::shared_ptr<T> replacement)
            : slot_(slot), installed_(replacement), previous_(slot.exchange(std::move(replacement))) {}
        ~Scoped() { slot_.exchange(std::move(previous_)); }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

        // The instance this seam installed.
        const std::shared_ptr<T>& get() const { return installed_; }
        T& operator*() const { return *installed_; }
        T* operator->() const { return installed_.get(); }

      private:
        ProcessWide& slot_;
        const std::shared_ptr<T> installed_;
        std::shared_ptr<T> previous_;
    };

  private:
    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::uint64_t kNoGeneration = ~std::uint64_t{0};

    // One thread's view of one slot. On a cache line of its own: only its
    // thread writes it, except while the slot is exchanged.
    struct alignas(kCacheLine) Reader {
        std::atomic<bool> reading{false};
        // The slot's generation `instance` was taken at (its thread's alone).
        // None at first, which no slot reaches: a reader made by a read that
        // then failed is never taken for filled.
        std::uint64_t generation = kNoGeneration;
        // Written by its thread under the slot's mutex, and taken by
        // `exchange` under the same mutex once `reading` is clear.
        std::shared_ptr<T> instance;
        // Null once the slot is destroyed.
        std::atomic<ProcessWide*> slot{nullptr};
        Reader* nextOfThread = nullptr;
        // The slot's list, and whether the reader's thread ended, so that the
        // next thread to read the slot takes it over (under readersMutex()).
        Reader* nextInSlot = nullptr;
        bool threadEnded = false;
    };

    // Holds the thread's strong reference. Over-aligned so that the control
    // block made with it, whose counts the thread's copies change, shares its
    // cache line with nothing else.
    struct alignas(kCacheLine) Owner {
        std::shared_ptr<T> instance;
    };

    // Hands the thread's readers of every slot of T back to their slots when
    // the thread ends, with their instances: a weak_ptr made from a read stays
    // valid while the slot holds the instance. Frees those of slots gone.
    struct ThreadReaders {
        bool registered = false;
        ~ThreadReaders() {
            threadEnded_ = true;
            for (Reader* reader = std::exchange(threadReaders_, nullptr); reader != nullptr;) {
                Reader* const next = std::exchange(reader->nextOfThread, nullptr);
                bool orphaned = false;
                {
                    const std::lock_guard lock(process_wide_detail::readersMutex());
                    orphaned = reader->slot.load(std::memory_order_relaxed) == nullptr;
                    reader->threadEnded = true;
                }
                if (orphaned) delete reader;
                reader = next;
            }
        }
    };

    Reader* threadReader() const {
        for (Reader* reader = threadReaders_; reader != nullptr; reader = reader->nextOfThread) {
            if (reader->slot.load(std::memory_order_relaxed) == this) return reader;
        }
        return nullptr;
    }

    std::shared_ptr<T> refresh() {
        std::shared_ptr<T> replaced;  // destroyed after the lock is let go
        const std::lock_guard lock(mutex_);
        if (!instance_) instance_ = makeDefault_();
        // A thread that has begun to end reads as everyone used to: a copy
        // under the lock.
        if (threadEnded_) return instance_;
        Reader* reader = threadReader();
        if (reader == nullptr) reader = addThreadReader();
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
        // A reader taken over from an ended thread may still be current.
        if (reader->instance && reader->generation == generation) return reader->instance;
        auto owner = std::make_shared<Owner>(Owner{instance_});
        replaced = std::exchange(reader->instance, std::shared_ptr<T>(owner, owner->instance.get()));
        reader->generation = generation;
        return reader->instance;
    }

    // Takes over the reader of an ended thread, or adds one. Call with mutex_
    // held.
    Reader* addThreadReader() {
        static thread_local ThreadReaders threadReaders;
        threadReaders.registered = true;  // its destructor now runs when the thread ends

        Reader* reader = nullptr;
        {
            const std::lock_guard lock(process_wide_detail::readersMutex());
            // The thread's readers of slots destroyed meanwhile are its own to
            // free: slots that live no longer than the objects holding them
            // (a store's) would otherwise leave one behind each.
            for (Reader** link = &threadReaders_; *link != nullptr;) {
                Reader* const orphan = *link;
                if (orphan->slot.load(std::memory_order_relaxed) != nullptr) {
                    link = &orphan->nextOfThread;
                    continue;
                }
                *link = orphan->nextOfThread;
                delete orphan;
            }
            for (Reader* candidate = readers_; candidate != nullptr; candidate = candidate->nextInSlot) {
                if (candidate->threadEnded) {
                    reader = candidate;
                    break;
                }
            }
            if (reader != nullptr) {
                reader->threadEnded = false;
            } else {
                reader = new Reader;
                reader->slot.store(this, std::memory_order_relaxed);
                reader->nextInSlot = readers_;
                readers_ = reader;
            }
        }
        reader->nextOfThread = threadReaders_;
        threadReaders_ = reader;
        return reader;
    }

    // Waits out a copy in progress on the reader's thread (a few instructions
    // long), then takes its strong reference. Call after bumping the
    // generation, with readersMutex() held.
    static std::shared_ptr<T> takeInstance(Reader& reader) {
        while (reader.reading.load()) std::this_thread::yield();
        return std::move(reader.instance);
    }

    Factory makeDefault_;
    std::mutex mutex_;  // instance_, and the readers' instances
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<T> instance_;
    Reader* readers_ = nullptr;

    // The calling thread's readers of every slot of T.
    static inline thread_local constinit Reader* threadReaders_ = nullptr;
    static inline thread_local constinit bool threadEnded_ = false;
};

}  // namespace qm
