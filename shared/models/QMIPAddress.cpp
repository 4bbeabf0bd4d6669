/*
 * Reads an IPv4 or IPv6 address with an optional prefix length and tests whether one address falls
 * within another. Parsing builds a byte mask from the prefix and clears the address bits outside
 * it, and contains() relies on that: it masks the other address and compares the result with the
 * stored bytes directly. Without a prefix the mask stays empty and only the identical address
 * matches.
 */
#include "shared/models/QMIPAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

#include "shared/models/QMModelHashing.h"

namespace qm {

namespace {

// An optional sign, then one or more digits and nothing else, in 64-bit range.
std::optional<std::int64_t> parsePrefix(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A negative value may reach one further than a positive one: INT64_MIN has magnitude max + 1,
    // which does not fit the signed type before negation, so it is returned by name.
    constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::vector<std::uint8_t>> parseAddress(std::string_view piece) {
    // inet_pton reads a terminated text: a NUL inside the piece would cut it
    // short and let whatever follows it pass unread.
    if (piece.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(piece);
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 4);
    if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 16);
    return std::nullopt;
}

}  // namespace

std::optional<QMIPAddress> QMIPAddress::parse(std::string_view text) {
    // Leading slashes are skipped; a text of nothing but slashes fails.
    const std::size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);

    std::string_view first = text;
    std::string_view second;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        first = text.substr(0, slash);
        second = text.substr(slash + 1);
    }

    auto address = parseAddress(first);
    if (!address) return std::nullopt;
    // A trailing slash with nothing after it counts as no prefix.
    if (second.empty()) return QMIPAddress(std::move(*address), {});

    const auto prefix = parsePrefix(second);
    const auto bits = static_cast<std::int64_t>(address->size() * 8);
    if (!prefix || *prefix < 0 || *prefix > bits) return std::nullopt;

    std::vector<std::uint8_t> mask(address->size(), 0);
    const auto fullBytes = static_cast<std::size_t>(*prefix / 8);
    const auto leftover = static_cast<int>(*prefix % 8);
    for (std::size_t i = 0; i < fullBytes; ++i) mask[i] = 0xFF;
    // For a prefix of 20, fullBytes is 2 and leftover 4: 0xFF << 4 cut to a byte is 0xF0, giving
    // FF FF F0 00. A leftover of 0 yields 0x00. With a full-length prefix no byte is left to fill,
    // hence the bounds test.
    if (fullBytes < mask.size()) mask[fullBytes] = static_cast<std::uint8_t>(0xFF << (8 - leftover));
    for (std::size_t i = 0; i < mask.size(); ++i) (*address)[i] &= mask[i];
    return QMIPAddress(std::move(*address), std::move(mask));
}

bool QMIPAddress::contains(const QMIPAddress& other) const noexcept {
    // 4 bytes against 16: an IPv4 and an IPv6 address never match.
    if (other.address_.size() != address_.size()) return false;
    if (mask_.empty()) return other.address_ == address_;
    for (std::size_t i = 0; i < address_.size(); ++i) {
        if ((other.address_[i] & mask_[i]) != address_[i]) return false;
    }
    return true;
}

std::size_t QMIPAddress::hashValue() const noexcept {
    return QMHasher().add(address_).add(mask_).value();
}

}  // namespace qm
