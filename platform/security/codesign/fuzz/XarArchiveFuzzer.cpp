#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMXarArchive.h"
#include "platform/security/codesign/SecCertificate.h"

namespace {

void readArchive(std::span<const uint8_t> bytes) {
    const auto archive = qm::QMXarArchive::read(qm::QMMemoryByteSource(bytes));
    if (!archive) return;
    for (const auto& signature : archive->signatures()) {
        for (const auto& der : signature.x509Certificates) {
            if (const auto certificate = qm::SecCertificate::createWithData(der))
                (void)certificate->copyCommonName();
        }
    }
}

void appendBigEndian(std::vector<uint8_t>& bytes, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A well-formed archive whose table of contents is `toc`, so that random
// bytes reach the XML reading past the compression.
std::vector<uint8_t> archiveAround(std::span<const uint8_t> toc) {
    uLongf compressedSize = compressBound(static_cast<uLong>(toc.size()));
    std::vector<uint8_t> compressed(compressedSize);
    if (compress2(compressed.data(), &compressedSize, toc.data(), static_cast<uLong>(toc.size()), 1) != Z_OK)
        return {};
    std::vector<uint8_t> archive;
    appendBigEndian(archive, 0x78617221, 4);
    appendBigEndian(archive, 28, 2);
    appendBigEndian(archive, 1, 2);
    appendBigEndian(archive, compressedSize, 8);
    appendBigEndian(archive, toc.size(), 8);
    appendBigEndian(archive, 1, 4);
    archive.insert(archive.end(), compressed.begin(), compressed.begin() + compressedSize);
    return archive;
}

}  // namespace

// Any bytes as a xar archive and as the table of contents of one, and every
// certificate found decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> input(data, size);
    readArchive(input);
    if (!input.empty()) readArchive(archiveAround(input));
    return 0;
}
