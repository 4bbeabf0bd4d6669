#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::app {

// A random (version 4) identifier of a table row. Rows are told apart by it,
// never by their contents, so two equal events still make two rows.
class UUID {
  public:
    // The nil identifier (all zero); random() never returns it.
    UUID() = default;
    static UUID random();

    // Upper-case hex in the 8-4-4-4-12 form.
    std::string uuidString() const;
    bool isNil() const;

    bool operator==(const UUID&) const = default;
    std::size_t hashValue() const;

  private:
    std::array<uint64_t, 2> words_{};
};

}  // namespace qm::app

template <>
struct std::hash<qm::app::UUID> {
    std::size_t operator()(const qm::app::UUID& id) const noexcept { return id.hashValue(); }
};
