#include "shared/foundation/QMFileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {

std::string QMFileDigest::sha256Hex(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throw QMFileError(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw QMFileError(errno);
    if (!S_ISREG(status.st_mode)) throw QMFileError(EINVAL, "Not a regular file: " + path);

    const UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw QMFileError(ENOMEM, "The digest could not be started");
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw QMFileError(errno);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) != 1)
        throw QMFileError(EIO, "The digest could not be finished");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int index = 0; index < length; ++index) {
        hex += digits[value[index] >> 4];
        hex += digits[value[index] & 0x0F];
    }
    return hex;
}

}  // namespace qm
