/*
 * Converts between raw bytes and standard base64 text over OpenSSL's one-shot block functions,
 * sizing each buffer up front and trimming it to the real length.
 */
#include "tests/server/QMTestBase64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::test {

std::string base64Encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) throw std::invalid_argument("not base64");
    std::string bytes(3 * text.size() / 4, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) throw std::invalid_argument("not base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    // "TQ==" decodes to a length of 3; its two padding characters bring that down to 1 byte.
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

}  // namespace qm::test
