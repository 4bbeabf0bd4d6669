#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// An IPv4 or IPv6 address, or a range of them when the text carried a prefix
// length. Every value comes from parsing, so `address` is never empty, `mask`
// is empty or as long as `address`, and `address` has no bits outside `mask`.
class QMIPAddress {
  public:
    // "address" or "address/prefix"; none when the text is neither.
    static std::optional<QMIPAddress> parse(std::string_view text);

    // Network byte order: 4 bytes for IPv4, 16 for IPv6.
    const std::vector<std::uint8_t>& address() const noexcept { return address_; }
    // Empty without a prefix; else the prefix's leading one bits.
    const std::vector<std::uint8_t>& mask() const noexcept { return mask_; }

    // Whether `other`'s address (its mask is not looked at) lies in this range;
    // never across families.
    bool contains(const QMIPAddress& other) const noexcept;

    bool operator==(const QMIPAddress&) const = default;

    std::size_t hashValue() const noexcept;

  private:
    QMIPAddress(std::vector<std::uint8_t> address, std::vector<std::uint8_t> mask)
        : address_(std::move(address)), mask_(std::move(mask)) {}

    std::vector<std::uint8_t> address_;
    std::vector<std::uint8_t> mask_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMIPAddress> {
    std::size_t operator()(const qm::QMIPAddress& value) const noexcept { return value.hashValue(); }
};
