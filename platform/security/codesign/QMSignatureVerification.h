#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qm {

class QMByteSource;
struct QMEmbeddedSignature;

// Decoding a CMS signature takes about thirteen times its encoded size in
// memory and a tenth of a millisecond per certificate, so a signature blob of
// many megabytes would hold the caller for seconds; a signing chain of many
// certificates of several kilobytes each fits well within this.
inline constexpr std::size_t kMaximumCMSSize = 512u << 10;

// The most a check hashes of a file's signed pages, summed over its code
// directories (each hashes the same pages: a program of a gigabyte with the
// usual two directories fits), and the most pages it digests in all. The
// check runs while a decision waits, and the pages' length is the signer's
// to choose: a signature over a sparse file of hundreds of gigabytes costs
// its maker nothing. Code beyond either bound matches no signature.
inline constexpr uint64_t kMaximumSignedCodeBytes = uint64_t{2} << 30;
inline constexpr uint64_t kMaximumSignedCodePages = uint64_t{1} << 19;

// The resource seal a bundle's signature binds is a property list of a line
// per resource: tens of megabytes hold the largest bundles' seals. Hashed
// while a decision waits, it is capped as the Info.plist is; a seal beyond
// the cap matches no signature.
inline constexpr uint64_t kMaximumCodeResourcesBytes = uint64_t{64} << 20;

// A bundle file that the signature of its main executable binds by its hash:
// opened once, without following a link at its name, its size checked
// against its cap; what is read of it for any purpose is read from that
// descriptor. No bytes when it could not be opened or is beyond its cap,
// which then matches no hash.
struct QMBoundFile {
    std::shared_ptr<const QMByteSource> bytes;
};

// The files of a bundle that the signature of its main executable binds by
// their hashes besides the executable's own pages.
struct QMBoundFiles {
    std::optional<QMBoundFile> infoPlist;
    std::optional<QMBoundFile> codeResources;
};

// Receives every byte of a file, in order, in pieces.
using QMFileBytesConsumer = std::function<void(std::span<const uint8_t>)>;

struct QMCodeHashCheck {
    // Every code directory's page hashes match the signed pages, and its
    // special slots match what they bind: the blobs of the signature and the
    // bundle's files.
    bool hashesMatch = false;
    // The consumer was given the whole file once, in order, and the file kept
    // its size while it was read.
    bool consumedWholeFile = false;
};

// Checks the hashes of every code directory of `signature`, read from
// `file`. The pages are read once: from the start of the file to its end when
// a consumer is given, so that it can digest the file in the same pass, else
// over the signed pages only. A code directory whose layout does not hold
// (hashes outside it, a hash size its type does not have, a code limit other
// than the signature's offset, scattered pages) matches nothing.
QMCodeHashCheck checkCodeDirectoryHashes(const QMByteSource& file, const QMEmbeddedSignature& signature,
                                         const QMBoundFiles& boundFiles,
                                         const QMFileBytesConsumer& consumer = {});

// Whether the CMS signature of `signature` was made over its primary code
// directory by the key of the signing certificate it names, and, when there
// are alternate code directories, lists the CDHash of every code directory in
// order among its signed attributes. Whether the signer's chain is trusted is
// not judged here. The list of CDHashes is read on the share of `owner`, the
// owner of the file the signature came from (QMPropertyListReader.h).
bool verifyCMSSignature(const QMEmbeddedSignature& signature, uid_t owner);

// Gives the consumer the whole file; false when it could not be read to its
// end or changed its size meanwhile.
bool consumeWholeFile(const QMByteSource& file, const QMFileBytesConsumer& consumer);

}  // namespace qm
