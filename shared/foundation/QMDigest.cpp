/*
 * Computes SHA-256 digests of memory and of files as upper-case hexadecimal text, and checks and
 * compares such texts. Failure shows differently in the two hashing functions: an empty string for
 * memory, no value for a file. Comparison ignores case, so a lower-case digest from elsewhere can
 * match one made here.
 */
#include "shared/foundation/QMDigest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMDataHelpers.h"

namespace qm {

std::string sha256HexStr(std::string_view bytes) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    // The array has room for the largest digest OpenSSL supports; SHA-256 sets length to 32,
    // giving 64 digits.
    return hexStr(std::span<const uint8_t>(digest.data(), length));
}

std::optional<std::string> fileSha256HexStr(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // Hashed as it is read: a large file never sits in memory whole.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A signal interrupted the read before any data arrived, so repeating it skips
            // nothing.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        // A read may fill just part of the buffer; the bytes past count are not from this read.
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(count)) != 1)
            return std::nullopt;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
    return hexStr(std::span<const uint8_t>(digest.data(), length));
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               // isxdigit is undefined for negative values, which a plain char can hold.
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

bool sameSha256Hex(std::string_view a, std::string_view b) {
    // Past this check both texts have 64 characters, so std::equal cannot run beyond the end of b.
    if (!isSha256Hex(a) || !isSha256Hex(b)) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace qm
