#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/Error.h"
#include "platform/security/codesign/SecCertificate.h"

namespace qm {

// Why a bundle or its manifest was refused; what() is the reason to log.
class UpdateVerificationError : public Error {
  public:
    using Error::Error;
};

// What an application update bundle must hold, item by item, and the
// detached CMS signature that vouches for it.
//
// The manifest is a UTF-8 text file at kManifestPath inside the bundle:
//
//     quillmark-update-manifest 2
//     dir<TAB>-<TAB>Contents
//     file<TAB><SHA-256 of the content, 64 lower-case hex digits><TAB><size in
//     bytes><TAB>Contents/MacOS/Quillmark link<TAB><the link's target, as stored><TAB>Contents/Current
//
// one line per item under the bundle (folders, regular files, links), each
// ending in "\n", sorted by relative path byte by byte, relative paths
// written with "/" and without "." or ".." parts. The manifest and its
// signature are not listed. Names holding a tab or a line end cannot be
// listed, and a bundle holding one is refused. A file's size is written in
// decimal without leading zeros; it bounds what is read of the file before
// its digest can be judged. The signature is a DER CMS
// SignedData over the manifest's exact bytes, detached, at kSignaturePath.
class UpdateManifest {
  public:
    static constexpr std::string_view kManifestPath = "Contents/UpdateManifest";
    static constexpr std::string_view kSignaturePath = "Contents/UpdateManifest.p7s";
    static constexpr std::string_view kHeader = "quillmark-update-manifest 2";

    enum class Kind { folder, file, link };
    struct Item {
        Kind kind = Kind::file;
        // The content's SHA-256 in hex for a file, the target for a link,
        // empty for a folder.
        std::string value;
        // The content's size in bytes for a file, 0 otherwise.
        std::uint64_t size = 0;
        bool operator==(const Item&) const = default;
    };
    // Items by relative path; std::map keeps the manifest's byte order.
    using Items = std::map<std::string, Item>;

    // The items under the folder as the manifest lists them, links not
    // followed; the manifest and signature files are left out. Throws
    // UpdateVerificationError on an item no manifest may list (a device,
    // pipe or socket, a name with a tab or line end, a set-id file, a link
    // that leaves the folder) or one that cannot be read.
    static Items describe(const std::string& folder);

    // Copies into `destination` (a path that must not exist yet, inside a
    // folder only this process's user may enter) what the manifest lists of
    // the folder open at `source`, walking it without following links, and
    // puts `written` (relative paths of files and their bytes, in folders
    // the manifest lists) in the copy instead of what the source holds there.
    // An item the manifest does not list is refused before a byte of it is
    // copied, and so is one of another kind, a link with another target and
    // a file of another size; a file is read no further than its listed size
    // and hashed while it is copied. Besides what describe refuses, a set-id
    // file and an item listed but missing are refused. Folders and files of
    // the copy get the source's permission bits without set-id bits and
    // without write access for group and others; links are copied as links.
    // Reasons name items by their path inside the bundle only. Throws
    // UpdateVerificationError; the caller removes what was copied.
    static void copyListed(int source, const std::string& destination, const Items& listed,
                           const std::map<std::string, std::string>& written);

    // Refuses (UpdateVerificationError) a link among the items whose target,
    // followed through the items' other links, would leave the bundle.
    static void requireLinksStayInside(const Items& items);

    // The manifest's text for these items. Throws UpdateVerificationError
    // on an item that cannot be written into it.
    static std::string text(const Items& items);

    // The items of a manifest text; throws UpdateVerificationError when the
    // text is not exactly a manifest of this form.
    static Items parse(std::string_view text);

    // A detached DER CMS signature over the manifest's bytes by the key, the
    // first certificate of the PEM text being the signer's and the others
    // carried along to complete its chain. Throws UpdateVerificationError.
    static std::vector<uint8_t> sign(std::string_view manifest, std::string_view keyPEM,
                                     std::string_view certificatesPEM);

    // Checks that the signature is a detached CMS signature over exactly
    // these bytes and that every signer's certificate chains to one of the
    // anchors and names code signing among its extended key usages. Throws
    // UpdateVerificationError with the reason otherwise.
    static void verifySignature(std::string_view manifest, std::span<const uint8_t> signature,
                                const std::vector<SecCertificateRef>& anchors);

    // The team identifier (the subject's organizational unit, empty when it
    // has none) shared by every signer of a CMS signature. It proves
    // nothing by itself: verifySignature judges the signature. Throws
    // UpdateVerificationError when the signature cannot be read or its
    // signers name different teams.
    static std::string signerTeamIdentifier(std::span<const uint8_t> signature);

    // The SHA-256 of bytes, in lower-case hex.
    static std::string sha256Hex(std::span<const uint8_t> bytes);
};

}  // namespace qm
