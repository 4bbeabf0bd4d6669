#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESOpenedFile.h"
#include "shared/models/QMHash.h"
#include "shared/stores/CachedBaselineFile.h"

namespace qm {

class CertificateAndHashCache;
class FileInstallStorage;
class QMProcessEvent;

// The CD hash that names a program's code: none for the zeros the platform
// gives every process without a code signature, which name no file. Taken
// for a cache key, they would give every unsigned program at a path the
// entries of the first one judged there.
const CDHash* pinfoldingCodeHash(const std::optional<CDHash>& cdhash);

// A program's MD5 read through `descriptor`, the file pinfolding opened and
// looked at, `limit` bytes at most; none when it cannot be read. `filePath`
// names the file for whoever reads it, never where to read it from.
using PinfoldingDescriptorMD5 = std::function<std::optional<std::string>(
    const std::string& filePath, int descriptor, int64_t declaredSize, uint64_t limit)>;

// HashUtils' MD5 read through `descriptor` itself.
std::optional<std::string> pinfoldingMD5OfDescriptor(const std::string& filePath, int descriptor,
                                                     int64_t declaredSize, uint64_t limit);

// One look at a program's file for pinfolding's decisions and caches: the
// file opened once without blocking (the caller's QMESOpenedFile, which every
// later read of the decision goes through), its status as that descriptor
// gives it, and its MD5 from the same descriptor. An MD5 covers only the head
// and tail of a large file, so it names the file only together with that
// status: an entry keyed by it is bound to the file through `binding`.
struct PinfoldingFileRead {
    enum class Outcome {
        read,
        // Could not be opened or read, or is no regular file.
        unreadable,
        // Not the file the message named, or written while it was read.
        changed,
        // Its user's lane had no room for the read in the decision's time.
        refused,
    };
    Outcome outcome = Outcome::unreadable;
    // The descriptor's status, whenever the file could be opened.
    std::optional<BaselineFileIdentity> opened;
    // There when the outcome is `read` and an MD5 was asked for.
    std::optional<MD5Hash> md5;
    // The open file while the outcome is `read`, else -1.
    int descriptor = -1;

    bool isRead() const { return outcome == Outcome::read; }
    // The status's fields as text ("/device/inode/size/mtime/ctime", hex),
    // appended to the MD5 in a cache key; empty unless read.
    std::string binding() const;
};

// Opens the file at `path` into `file` and reads it. With `named`, the
// message's record of the file, the descriptor must be that very file;
// without one (a flow, a process met in a walk), it must be of
// `declaredSize`, so that a small declared file cannot turn into hundreds of
// gigabytes to read. A size of 0 declares none: the file is read as opened,
// within the decision's bound.
// The MD5 the hash cache recorded for this very file (same status) is taken
// instead of a read; otherwise the read counts on the lane of the user whose
// decision the thread makes, and holds to the decision's bound.
// Without `md5` (a file the kernel's CD hash names) the file is only opened
// and looked at: `read` then says that it could be read as named.
PinfoldingFileRead pinfoldingReadFile(QMESOpenedFile& file, CertificateAndHashCache& hashes,
                                      const std::string& path, const es_stat_t* named, int64_t declaredSize,
                                      const PinfoldingDescriptorMD5& md5);

// Completes `event` (its hashes and install origin) from one read of its
// file, and gives the text its cache entries know the file by: its CD hash,
// or its MD5 with the binding. A file not read as named, or no longer the
// one at its path once the hash cache has read it, keeps no digest but its
// CD hash and gives the empty text: no entry answers it or keeps it.
std::string pinfoldingCompleteFromOneRead(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                          const FileInstallStorage& fileInstalls);

}  // namespace qm
