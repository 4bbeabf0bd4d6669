#pragma once

#include <mutex>
#include <utility>

namespace qm {

// A field read from the facility's message on first use and kept. Records and
// messages are read by several queues at once, so the first read runs exactly
// once. Assigning replaces the kept value (and the read never happens); it is
// meant for the owner that sets a field before handing the object on.
template <class T>
class QMESLazy {
  public:
    template <class Read>
    const T& get(Read&& read) const {
        std::call_once(once_, [&] { value_ = std::forward<Read>(read)(); });
        return value_;
    }

    void set(T value) {
        std::call_once(once_, [] {});
        value_ = std::move(value);
    }

  private:
    mutable std::once_flag once_;
    mutable T value_{};
};

}  // namespace qm
