#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/codesign/SecCertificate.h"

namespace qm {

// The signing information of a program, as far as it is present: unsigned
// code has no identifier; ad-hoc signed code has no certificate list.
struct SecCodeSigningInformation {
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
    // The flags of the primary code directory.
    std::optional<uint32_t> flags;
    // The hash type of each code directory and its CDHash (20 bytes), in the
    // same order: the primary code directory first.
    std::optional<std::vector<uint32_t>> digestAlgorithms;
    std::optional<std::vector<std::vector<uint8_t>>> cdHashes;
    // The signing chain from the CMS signature, signing certificate first.
    std::optional<std::vector<SecCertificateRef>> certificates;
};

// Code on disk: a Mach-O file (thin or universal), or a bundle, which stands
// for its main executable as its Info.plist names it.
class SecStaticCode {
  public:
    // None when nothing readable is at the path, or a bundle names no
    // executable that exists.
    static std::optional<SecStaticCode> createWithPath(const std::string& path);

    const std::string& mainExecutablePath() const { return executable_; }

    // None when the file is not Mach-O or its signature is damaged; an
    // information without identifier when it carries no signature.
    std::optional<SecCodeSigningInformation> copySigningInformation() const;

    // The signing chain of a CMS signature in DER, signing certificate first;
    // none when the bytes are not a signed-data CMS with a signer among its
    // certificates.
    static std::optional<std::vector<SecCertificateRef>> certificatesOfCMS(const std::vector<uint8_t>& cms);

  private:
    explicit SecStaticCode(std::string executable) : executable_(std::move(executable)) {}
    std::string executable_;
};

}  // namespace qm
