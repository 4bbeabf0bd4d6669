/*
 * Supplies the captcha's random numbers: a source backed by the kernel, and reductions that turn
 * raw draws into bounded whole numbers and real values. The closed-range and floating-point
 * helpers build on captchaRandomBelow, while the 32-bit reduction draws from next32 and does its
 * own rejection. Because a rejected draw is repeated, one call may consume several draws, and a
 * seeded sequence repeats only if the calls come in the same order.
 */
#include "ui-agent/CaptchaRandomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qm::uiagent {

namespace {

void fillFromKernel(void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop moves on by what it got
        // until the buffer is full.
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            // A signal interrupted the call before any bytes were delivered, so the same request
            // is made again.
            if (errno == EINTR) continue;
            // Without the kernel's generator there is no safe fallback for a
            // challenge that stands in front of an approval.
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

class SystemCaptchaRandomSource final : public CaptchaRandomSource {
  public:
    std::uint64_t next64() override {
        std::uint64_t value = 0;
        fillFromKernel(&value, sizeof value);
        return value;
    }
    std::uint32_t next32() override {
        std::uint32_t value = 0;
        fillFromKernel(&value, sizeof value);
        return value;
    }
    // Goes to the kernel for the whole span instead of drawing eight bytes at a time as the base
    // class does.
    void fill(std::span<std::uint8_t> bytes) override { fillFromKernel(bytes.data(), bytes.size()); }
};

}  // namespace

// The last word may be used only in part: 12 bytes take two draws, and four bytes of the second
// are dropped.
void CaptchaRandomSource::fill(std::span<std::uint8_t> bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        std::uint64_t value = next64();
        std::size_t count = std::min<std::size_t>(sizeof value, bytes.size() - index);
        std::memcpy(bytes.data() + index, &value, count);
        index += count;
    }
}

std::shared_ptr<CaptchaRandomSource> systemCaptchaRandomSource() {
    // The static is initialised once even when threads race to the first call, and callers share
    // that one stateless object.
    static const auto source = std::make_shared<SystemCaptchaRandomSource>();
    return source;
}

std::uint64_t captchaRandomBelow(CaptchaRandomSource& source, std::uint64_t upperBound) {
    if (upperBound == 0) return 0;
    unsigned __int128 product = static_cast<unsigned __int128>(source.next64()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    // The remainder is below upperBound, so a low half at or above the bound needs no division.
    if (low < upperBound) {
        // 2^64 mod upperBound, computed in 64 bits.
        std::uint64_t threshold = (0 - upperBound) % upperBound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(source.next64()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::int64_t captchaRandomInRange(CaptchaRandomSource& source, std::int64_t lower, std::int64_t upper) {
    if (upper < lower) throw std::invalid_argument("captchaRandomInRange: empty range");
    // Subtracting as unsigned avoids signed overflow for ranges wider than int64_t can express; -5
    // ... 5 gives a width of 10.
    auto width = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    // For the full 64-bit range width + 1 would wrap to 0 and the result would be stuck at lower,
    // so the raw draw is used as it is.
    if (width == UINT64_MAX) return static_cast<std::int64_t>(source.next64());
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lower) +
                                     captchaRandomBelow(source, width + 1));
}

double captchaRandomDouble(CaptchaRandomSource& source, double lower, double upper) {
    // A double holds every whole number up to 2^53 exactly, so k converts without rounding.
    constexpr std::uint64_t steps = std::uint64_t{1} << 53;
    auto k = static_cast<double>(captchaRandomBelow(source, steps + 1));
    return lower + k * (upper - lower) / static_cast<double>(steps);
}

float captchaRandomFloat(CaptchaRandomSource& source, float lower, float upper) {
    constexpr std::uint64_t steps = std::uint64_t{1} << 24;
    auto k = static_cast<float>(captchaRandomBelow(source, steps + 1));
    return lower + k * (upper - lower) / static_cast<float>(steps);
}

std::uint32_t captchaRandom32Below(CaptchaRandomSource& source, std::uint32_t upperBound) {
    if (upperBound < 2) return 0;
    // For a bound of 6 this is 2^32 mod 6 = 4: draws 0 ... 3 are repeated, and the 4294967292 left
    // divide evenly by 6.
    std::uint32_t threshold = (0 - upperBound) % upperBound;
    std::uint32_t value = source.next32();
    while (value < threshold) value = source.next32();
    return value % upperBound;
}

}  // namespace qm::uiagent
