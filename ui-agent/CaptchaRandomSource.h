#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qm::uiagent {

// Where the captcha's randomness comes from: the system generator in the
// program, a seeded one in tests so that a drawing can be repeated. Every
// draw of the code and of the image goes through the reductions below, so a
// seeded source fixes the whole challenge.
class CaptchaRandomSource {
  public:
    virtual ~CaptchaRandomSource() = default;
    // A uniform 64-bit draw of the system generator.
    virtual std::uint64_t next64() = 0;
    // A uniform 32-bit draw of the platform's 32-bit random function.
    virtual std::uint32_t next32() = 0;
    // Uniform random bytes (the noise layer's pixels).
    virtual void fill(std::span<std::uint8_t> bytes);
};

// The kernel's generator (getrandom); safe to share between threads.
std::shared_ptr<CaptchaRandomSource> systemCaptchaRandomSource();

// A whole number in 0 ..< upperBound without bias: the 64-bit draw times the
// bound, its high half the result; a draw whose low half falls below the
// remainder 2^64 mod bound would favour some results and is drawn again.
// An upper bound of 0 gives 0.
std::uint64_t captchaRandomBelow(CaptchaRandomSource& source, std::uint64_t upperBound);
// A whole number in the closed range lower ... upper.
std::int64_t captchaRandomInRange(CaptchaRandomSource& source, std::int64_t lower, std::int64_t upper);
// lower + k (upper - lower) / 2^53 for a uniform k in 0 ... 2^53, so both
// ends can come out.
double captchaRandomDouble(CaptchaRandomSource& source, double lower, double upper);
// The same in single precision: k in 0 ... 2^24.
float captchaRandomFloat(CaptchaRandomSource& source, float lower, float upper);
// The 32-bit function with an upper bound: a 32-bit draw below upperBound,
// draws under 2^32 mod bound repeated; a bound below 2 gives 0.
std::uint32_t captchaRandom32Below(CaptchaRandomSource& source, std::uint32_t upperBound);

}  // namespace qm::uiagent
