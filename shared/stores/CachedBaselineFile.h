#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_set.h>

#include "shared/models/QMCertificateData.h"
#include "shared/models/QMHash.h"

namespace qm {

// Where a file was and when it last changed, as stat reports it. The MD5 of
// a large file covers only its head and tail, so a file changed in its middle
// keeps its MD5; its change time does not stay, so a record is accepted by
// MD5 only while the file's identity is still the one recorded with it.
struct BaselineFileIdentity {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t modificationTimeNs = 0;
    int64_t changeTimeNs = 0;

    bool operator==(const BaselineFileIdentity&) const = default;

    // The file's identity now, through symbolic links as the hashing reads
    // it; none when it cannot be read.
    static std::optional<BaselineFileIdentity> of(const std::string& path);
    // The identity an fstat of an open descriptor gave.
    static BaselineFileIdentity of(const struct stat& status);
};

// What the baseline knows of one executable.
struct CachedBaselineFile {
    std::string path;
    // The size the file had by its caller's account when it was recorded.
    int64_t size = 0;
    // Positions in the shared certificate list, in the file's certificate order.
    std::vector<int64_t> certIndexes;
    std::optional<MD5Hash> md5Hash;
    std::optional<SHA256Hash> sha256Hash;
    std::optional<CDHash> cdHash;
    // None for a record made without it (older stores, or a file that could
    // not be read): such a record is accepted by CDHash only.
    std::optional<BaselineFileIdentity> identity;
    // What the check of the code signature found when the record was made:
    // whether the signature held, and whether its chain reaches a trusted
    // anchor without the expiry check. None when nothing was examined.
    std::optional<bool> signatureIsValid = std::nullopt;
    std::optional<bool> chainReachesAnchor = std::nullopt;

    bool operator==(const CachedBaselineFile& other) const;
};

// One stored file record's values as the store gives them; a missing text is
// none.
struct StoredBaselineFile {
    std::optional<std::string> path;
    int64_t size = 0;
    std::optional<std::string> certIndexes;
    std::optional<std::string> md5Hash;
    std::optional<std::string> sha256Hash;
    std::optional<std::string> cdHash;
    std::optional<BaselineFileIdentity> identity;
    std::optional<bool> signatureIsValid = std::nullopt;
    std::optional<bool> chainReachesAnchor = std::nullopt;
};

// One stored certificate record's values.
struct StoredBaselineCertificate {
    std::optional<std::string> subject;
    std::optional<std::string> sha256Hash;
    bool isValid = false;
};

// Certificates are told apart by subject, ignoring case, as everywhere; the
// list also keeps their validity apart, since a certificate is valid for the
// file whose signature holds and not for one that carries a copy of it.
struct CachedCertificateEqual {
    bool operator()(const QMCertificateData& a, const QMCertificateData& b) const {
        return a == b && a.isValid == b.isValid;
    }
};
using CachedCertificates =
    tsl::ordered_set<QMCertificateData, std::hash<QMCertificateData>, CachedCertificateEqual>;

// A path with its std::hash taken already by a caller that asks several
// caches about it: a lookup by it hashes nothing. The hash must be the path's.
struct HashedPath {
    std::string_view path;
    std::size_t hash;
};
inline bool operator==(const std::string& stored, const HashedPath& probe) {
    return stored == probe.path;
}

// Hashes a path as std::hash<std::string> does, or takes a HashedPath's.
struct BaselinePathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
        return std::hash<std::string_view>{}(path);
    }
    std::size_t operator()(const HashedPath& path) const noexcept { return path.hash; }
};

// The whole baseline: the file records by path and one ordered list of
// certificates that the records point into, each certificate held once.
struct CachedBaselineFiles {
    std::unordered_map<std::string, CachedBaselineFile, BaselinePathHash, std::equal_to<>> files;
    CachedCertificates certs;

    // A stored file record without a path or without its certificate index
    // text gives no record; a hash of the wrong length is left out and the
    // others are upper-cased; index parts that are not decimal integers are
    // skipped. A certificate whose SHA-256 text is not 64 characters long
    // enters with an empty one; certificates equal to one already held (same
    // subject and validity) are dropped, so positions follow the stored order only while all differ.
    static std::optional<CachedBaselineFile> fileFromStored(const StoredBaselineFile& stored);
    static CachedBaselineFiles fromStored(const std::vector<StoredBaselineFile>& files,
                                          const std::vector<StoredBaselineCertificate>& certificates);

    // The certificate indexes as stored: decimal, joined with ",".
    static std::string certIndexesText(const std::vector<int64_t>& certIndexes);
};

}  // namespace qm
