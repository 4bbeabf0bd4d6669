#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

// Feeds values one after another into one hash, so that a record's hash follows exactly the
// fields its equality compares.
class QMHasher {
  public:
    template <typename T>
    QMHasher& add(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            mix(static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value)));
        } else if constexpr (std::is_integral_v<T>) {
            mix(static_cast<uint64_t>(value));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            mix(std::hash<std::string_view>{}(std::string_view(value)));
        } else {
            mix(std::hash<T>{}(value));
        }
        return *this;
    }

    template <typename T>
    QMHasher& add(const std::optional<T>& value) {
        if (!value) {
            mix(0);
        } else {
            mix(1);
            add(*value);
        }
        return *this;
    }

    template <typename T>
    QMHasher& add(const std::vector<T>& values) {
        mix(values.size());
        for (const T& value : values) add(value);
        return *this;
    }

    // A hash the caller took already, as add would take it: a text's
    // std::hash stands for the text.
    QMHasher& addHash(std::size_t hash) {
        mix(static_cast<uint64_t>(hash));
        return *this;
    }

    size_t value() const { return static_cast<size_t>(state_); }

  private:
    void mix(uint64_t value) {
        // boost-style combination widened to 64 bits
        state_ ^= value + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
    }

    uint64_t state_ = 0;
};

}  // namespace qm
