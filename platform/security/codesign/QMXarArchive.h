#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class QMByteSource;

// The signatures of a xar archive (the installer package format): a
// big-endian header ("xar!", header size, version, compressed and plain
// sizes of the table of contents, checksum kind), then the zlib-compressed
// XML table of contents, whose <signature> and <x-signature> elements carry
// the signing certificates in base64 DER, signing certificate first.
class QMXarArchive {
  public:
    struct Signature {
        std::string style;
        std::vector<std::vector<uint8_t>> x509Certificates;
    };

    // A package's certificates are a few kilobytes each. An archive with one
    // larger than this, or with more than the total of them all, is refused
    // before any of them is decoded: one repeated character compresses to
    // almost nothing, so a small file could hand the caller a certificate of
    // tens of megabytes to copy and decode.
    static constexpr std::size_t kMaximumCertificateBytes = std::size_t{64} << 10;
    static constexpr std::size_t kMaximumCertificatesBytes = std::size_t{4} << 20;

    // None when the file is not a readable xar archive.
    static std::optional<QMXarArchive> open(const std::string& path);
    static std::optional<QMXarArchive> read(const QMByteSource& source);

    // In the order of the table of contents.
    const std::vector<Signature>& signatures() const { return signatures_; }

  private:
    std::vector<Signature> signatures_;
};

}  // namespace qm
