/*
 * Draws passwords from kernel randomness and judges passwords by their length and character
 * classes. A generated password runs through drawPassword and then the public check, and the loop
 * repeats until a draw passes. The check rests on countCharacters, which measures length in
 * visible characters but gives a class to ASCII characters alone. One SecureRandom serves all
 * draws of a call and wipes its block of words at the end.
 */
#include "shared/foundation/QMPasswordGenerator.h"

#include <sys/random.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/root/UniqueHandle.h"

namespace qm {
namespace {

constexpr std::string_view lowerLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view upperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view digits = "1234567890";
constexpr std::string_view specialCharacters = "~`!@#$%^&*()_-+={[}]|\\:;\"'<,>.?/";
constexpr std::string_view fullSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890~`!@#$%^&*()_-+={[}]|\\:;\"'<,>.?/";
constexpr std::string_view strongSet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890~`!@#$%^&*()_-+={[}]|\\:;\"'<,>.?/";

// The sizes tie the literals together: 26 + 26 + 10 + 32 = 94, and 68 without the lower-case
// letters.
static_assert(specialCharacters.size() == 32);
static_assert(fullSet.size() == 94);
static_assert(strongSet.size() == 68);

// 64-bit words from getrandom, fetched a block at a time.
class SecureRandom {
  public:
    SecureRandom() = default;
    // A copy would hand out the same unused words a second time.
    SecureRandom(const SecureRandom&) = delete;
    SecureRandom& operator=(const SecureRandom&) = delete;
    ~SecureRandom() { explicit_bzero(words_.data(), sizeof words_); }

    std::uint64_t next() {
        if (used_ == words_.size()) refill();
        return words_[used_++];
    }

    // Uniform below n: the high word of r × n, drawing again when the low word
    // falls in the biased zone below (2^64 − n) mod n.
    std::uint64_t indexBelow(std::uint64_t n) {
        // Unsigned wrap makes 0 - n equal 2^64 − n, so the threshold is 2^64 mod n: 72 for n = 94,
        // and 0 for a power of two, where nothing is redrawn. n must not be zero.
        const std::uint64_t threshold = (0 - n) % n;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
            if (static_cast<std::uint64_t>(product) >= threshold)
                return static_cast<std::uint64_t>(product >> 64);
        }
    }

  private:
    void refill() {
        auto* bytes = reinterpret_cast<unsigned char*>(words_.data());
        std::size_t filled = 0;
        while (filled < sizeof words_) {
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the
            // loop goes on from what is already filled.
            const ssize_t got = getrandom(bytes + filled, sizeof words_ - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            filled += static_cast<std::size_t>(got);
        }
        // Reset only once the whole block is filled: after a throw, used_ still stands at the end
        // and the next call refills.
        used_ = 0;
    }

    std::array<std::uint64_t, 32> words_{};
    // Starts at the end, so the first next() fetches a block before any of the zeros can be handed
    // out.
    std::size_t used_ = words_.size();
};

// Needs a length of at least 2, as length - 2 is unsigned; generateRandomPassword clamps to 15 or
// more.
std::string drawPassword(SecureRandom& random, std::size_t length) {
    std::string password(length, '\0');
    for (std::size_t i = 0; i + 2 < length; ++i) password[i] = fullSet[random.indexBelow(fullSet.size())];
    for (std::size_t i = length - 2; i < length; ++i)
        password[i] = strongSet[random.indexBelow(strongSet.size())];
    // Shuffles by swapping each place with itself or a later one; without it the last two
    // characters would never be lower-case letters.
    for (std::size_t i = 0; i + 1 < length; ++i)
        std::swap(password[i], password[i + random.indexBelow(length - i)]);
    return password;
}

struct Counts {
    std::int64_t characters = 0;
    int upper = 0;
    int digit = 0;
    int special = 0;

    void add(std::string_view character) {
        ++characters;
        if (character.size() != 1) return;  // nothing outside ASCII belongs to a class
        const char c = character.front();
        if (upperLetters.find(c) != std::string_view::npos)
            ++upper;
        else if (digits.find(c) != std::string_view::npos)
            ++digit;
        else if (specialCharacters.find(c) != std::string_view::npos)
            ++special;
    }
};

// Characters as the user sees them (extended grapheme clusters): for ASCII
// every byte but the LF of a CR LF pair; otherwise ICU's character breaks.
Counts countCharacters(std::string_view password) {
    Counts counts;
    const bool ascii = std::all_of(password.begin(), password.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (std::size_t i = 0; i < password.size(); ++i) {
            // At the last byte compare sees one character, which cannot equal the pair. For a
            // pair, i moves one further here and the loop's own step does the rest.
            const std::size_t length = password.compare(i, 2, "\r\n") == 0 ? 2 : 1;
            counts.add(password.substr(i, length));
            i += length - 1;
        }
        return counts;
    }

    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;
    // Declared before the iterator, so the text is closed after the iterator that reads it.
    const UniqueHandle<UText, utext_close> textOwner(
        utext_openUTF8(&text, password.data(), static_cast<int64_t>(password.size()), &status));
    const UniqueHandle<UBreakIterator, ubrk_close> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), &text, &status);
    if (U_FAILURE(status)) {
        counts.characters = -1;  // cannot be judged: fails the check
        return counts;
    }
    // Over a UTF-8 UText the breaks are byte offsets, so they cut the password directly.
    for (int32_t start = ubrk_first(breaks.get()), end = ubrk_next(breaks.get()); end != UBRK_DONE;
         start = end, end = ubrk_next(breaks.get())) {
        counts.add(password.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return counts;
}

}  // namespace

std::string QMPasswordGenerator::generateRandomPassword(std::int64_t passwordLength) {
    const auto length =
        static_cast<std::size_t>(std::clamp(passwordLength, minimumPasswordLength, maximumPasswordLength));
    SecureRandom random;
    for (;;) {
        std::string password = drawPassword(random, length);
        if (isPasswordMeetCompliancyRequirements(password)) return password;
        // The string's destructor frees its memory without clearing it.
        explicit_bzero(password.data(), password.size());  // a rejected draw is still a secret
    }
}

bool QMPasswordGenerator::isPasswordMeetCompliancyRequirements(std::string_view password) {
    const Counts counts = countCharacters(password);
    if (counts.characters < minimumPasswordLength || counts.characters > maximumPasswordLength) return false;
    return counts.upper >= 2 && counts.digit >= 2 && counts.special >= 2;
}

}  // namespace qm
