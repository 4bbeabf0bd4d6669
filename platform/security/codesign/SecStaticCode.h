#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/codesign/QMSignatureVerification.h"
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

    // Whether the signature holds for the file as it is now: every code
    // directory's hashes match the pages and what its special slots bind,
    // and a CMS signature was made over the code directories by the key of
    // its signing certificate. False for unsigned code. A file that fails
    // still reports what its signature claims.
    bool signatureIsValid = false;
    // Whether the signing chain reaches a trusted anchor when the validity
    // periods of its certificates are left out of the judgement; false
    // without certificates. Says nothing of whether the signature holds.
    bool chainReachesAnchor = false;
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
    // information without identifier when it carries no signature. The
    // signature is checked: the signed pages are read once.
    std::optional<SecCodeSigningInformation> copySigningInformation() const;

    // For a caller that digests the file as well: the check reads the whole
    // file once and hands every byte to `consume`, in order, whatever the
    // file holds. `consumedWholeFile` tells whether it saw all of it (the file
    // could be read to its end and kept its size); when not, the caller reads
    // the file itself.
    struct FileReadPass {
        QMFileBytesConsumer consume;
        bool consumedWholeFile = false;
        // The main executable as the caller opened it, read instead of what
        // its path names by the time the check opens it; -1 for the path.
        int executable = -1;
    };
    std::optional<SecCodeSigningInformation> copySigningInformation(FileReadPass& pass) const;

    // The signing chain of a CMS signature in DER, signing certificate first;
    // none when the bytes are not a signed-data CMS with a signer among its
    // certificates.
    static std::optional<std::vector<SecCertificateRef>> certificatesOfCMS(const std::vector<uint8_t>& cms);

  private:
    explicit SecStaticCode(std::string executable) : executable_(std::move(executable)) {}
    std::string executable_;
};

}  // namespace qm
