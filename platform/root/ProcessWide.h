#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qm {

// One process-wide instance of a service or a settings value (the clock, the
// console-user provider, the server settings, …), made on first use, with the
// test seam every such instance needs: Scoped installs another instance for
// its own lifetime and then puts the previous one back. Readers share the
// lock and copy a pointer, so a service asked for on a hot path never waits
// for another reader and never allocates.
//
// A slot is defined once, in the .cpp of its type, as
//     constinit ProcessWide<T> slot(makeDefault);
// (constinit: no program or test can reach it before it is initialised). The
// header beside it offers a reader and the seam, a thin subclass of Scoped
// whose one constructor takes the replacement:
//     class ScopedT : public ProcessWide<T>::Scoped { explicit ScopedT(std::shared_ptr<T>); };
// Settings values are held as ProcessWide<const Settings>.
template <class T>
class ProcessWide {
  public:
    using Factory = std::shared_ptr<T> (*)();

    constexpr explicit ProcessWide(Factory makeDefault) : makeDefault_(makeDefault) {}
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    std::shared_ptr<T> get() {
        {
            std::shared_lock lock(mutex_);
            if (instance_) return instance_;
        }
        std::unique_lock lock(mutex_);
        if (!instance_) instance_ = makeDefault_();
        return instance_;
    }

    std::shared_ptr<T> exchange(std::shared_ptr<T> replacement) {
        std::unique_lock lock(mutex_);
        return std::exchange(instance_, std::move(replacement));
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
    Factory makeDefault_;
    std::shared_mutex mutex_;
    std::shared_ptr<T> instance_;
};

}  // namespace qm
