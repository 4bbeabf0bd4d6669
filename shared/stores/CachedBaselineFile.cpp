/*
 * Converts between stored baseline records and the form held in memory, takes a file's identity
 * from stat, and compares records. fromStored passes each file row to fileFromStored, which parses
 * the hashes and the index text, then builds the certificate list the indexes point into.
 * certIndexesText writes the same index text that fileFromStored reads, so the two must change
 * together.
 */
#include "shared/stores/CachedBaselineFile.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>

namespace qm {

namespace {

template <class Hash>
std::optional<Hash> storedHash(const std::optional<std::string>& text) {
    return Hash::fromHexStr(text.value_or(""));
}

// Accepts one leading plus, which from_chars does not, and so strips it by hand. "+5" gives 5 and
// "-5" gives -5, while "+-5", "5x", an empty part and a number beyond 64 bits give none.
std::optional<int64_t> decimal(std::string_view part) {
    const bool plus = part.starts_with('+');
    if (plus) part.remove_prefix(1);
    if (part.empty() || (plus && (part.front() == '+' || part.front() == '-'))) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

int64_t nanoseconds(const timespec& time) {
    // Widened before the multiplication, so the product is computed in 64 bits: 4 s and 123 ns
    // give 4000000123.
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<BaselineFileIdentity> BaselineFileIdentity::of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return of(status);
}

BaselineFileIdentity BaselineFileIdentity::of(const struct stat& status) {
    return BaselineFileIdentity{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
                                static_cast<int64_t>(status.st_size), nanoseconds(status.st_mtim),
                                nanoseconds(status.st_ctim)};
}

bool CachedBaselineFile::operator==(const CachedBaselineFile& other) const {
    // Two missing hashes are equal, a missing and a present one are not; the bytes are read only
    // when both are there.
    const auto sameHash = [](const auto& a, const auto& b) {
        return a.has_value() == b.has_value() && (!a || a->container() == b->container());
    };
    return path == other.path && size == other.size && certIndexes == other.certIndexes &&
           sameHash(md5Hash, other.md5Hash) && sameHash(sha256Hash, other.sha256Hash) &&
           sameHash(cdHash, other.cdHash) && identity == other.identity &&
           signatureIsValid == other.signatureIsValid && chainReachesAnchor == other.chainReachesAnchor;
}

std::optional<CachedBaselineFile> CachedBaselineFiles::fileFromStored(const StoredBaselineFile& stored) {
    // An empty index text is different from a missing one: it keeps the record, with no
    // certificates.
    if (!stored.path || !stored.certIndexes) return std::nullopt;
    CachedBaselineFile file;
    file.path = *stored.path;
    file.size = stored.size;
    std::string_view rest = *stored.certIndexes;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // For "0,x,2" this keeps 0 and 2. Without a comma substr takes the whole rest, and the
        // loop ends after it.
        if (const auto index = decimal(rest.substr(0, comma))) file.certIndexes.push_back(*index);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    file.md5Hash = storedHash<MD5Hash>(stored.md5Hash);
    file.sha256Hash = storedHash<SHA256Hash>(stored.sha256Hash);
    file.cdHash = storedHash<CDHash>(stored.cdHash);
    file.identity = stored.identity;
    file.signatureIsValid = stored.signatureIsValid;
    file.chainReachesAnchor = stored.chainReachesAnchor;
    return file;
}

CachedBaselineFiles CachedBaselineFiles::fromStored(
    const std::vector<StoredBaselineFile>& files,
    const std::vector<StoredBaselineCertificate>& certificates) {
    CachedBaselineFiles result;
    for (const StoredBaselineFile& stored : files) {
        if (auto file = fileFromStored(stored)) {
            // Copied first, because the record that holds the path is moved in the next statement.
            std::string path = file->path;
            // If a path occurs twice, the later row wins.
            result.files.insert_or_assign(std::move(path), std::move(*file));
        }
    }
    for (const StoredBaselineCertificate& stored : certificates) {
        // A certificate with an unusable hash still enters, since leaving it out would shift the
        // positions of those after it.
        result.certs.insert(
            QMCertificateData(SHA256Hash::fromHexStr(stored.sha256Hash.value_or("")).value_or(SHA256Hash()),
                              stored.subject.value_or(""), stored.isValid));
    }
    return result;
}

std::string CachedBaselineFiles::certIndexesText(const std::vector<int64_t>& certIndexes) {
    std::string text;
    for (std::size_t i = 0; i < certIndexes.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(certIndexes[i]);
    }
    return text;
}

}  // namespace qm
