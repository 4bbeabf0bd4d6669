#include "shared/models/QMApplicationFile.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

namespace {

// Certificates are interned on every field they expose. Certificate equality ignores the hash, the
// validity flag and the case of the subject; interning by it would hand one file the hash, flag or
// subject spelling of another file's certificate.
struct ExactCertificateHash {
    size_t operator()(const QMCertificateData& certificate) const noexcept {
        return QMHasher()
            .add(certificate.sha256Hash.container())
            .add(certificate.subject)
            .add(certificate.isValid)
            .value();
    }
};

struct ExactCertificateEqual {
    bool operator()(const QMCertificateData& a, const QMCertificateData& b) const noexcept {
        return a.subject == b.subject && a.sha256Hash.container() == b.sha256Hash.container() &&
               a.isValid == b.isValid;
    }
};

// An insertion-ordered table of unique elements that only grows. Elements live in a deque, which
// never moves an element when appending, so a reference handed out stays valid for good; the index
// map points into the deque instead of holding second copies.
template <typename T, typename Hash, typename Equal>
class InternTable {
  public:
    int64_t intern(const T& element) {
        {
            std::shared_lock lock(mutex_);
            if (auto found = positions_.find(std::cref(element)); found != positions_.end())
                return found->second;
        }
        std::unique_lock lock(mutex_);
        if (auto found = positions_.find(std::cref(element)); found != positions_.end()) return found->second;
        const auto position = static_cast<int64_t>(elements_.size());
        elements_.push_back(element);
        positions_.emplace(std::cref(elements_.back()), position);
        return position;
    }

    const T& at(int64_t position) const {
        std::shared_lock lock(mutex_);
        return elements_.at(static_cast<size_t>(position));
    }

  private:
    struct ReferenceHash {
        size_t operator()(std::reference_wrapper<const T> element) const noexcept {
            return Hash{}(element.get());
        }
    };
    struct ReferenceEqual {
        bool operator()(std::reference_wrapper<const T> a, std::reference_wrapper<const T> b) const noexcept {
            return Equal{}(a.get(), b.get());
        }
    };

    mutable std::shared_mutex mutex_;
    std::deque<T> elements_;
    std::unordered_map<std::reference_wrapper<const T>, int64_t, ReferenceHash, ReferenceEqual> positions_;
};

using CertificateTable = InternTable<QMCertificateData, ExactCertificateHash, ExactCertificateEqual>;
using ApplicationIdTable = InternTable<std::string, std::hash<std::string>, std::equal_to<std::string>>;

// Created at first use, thread-safe, and deliberately never destroyed: files held by objects with
// static storage may still read them while the process exits.
CertificateTable& certificates() {
    static CertificateTable* const table = new CertificateTable();
    return *table;
}

ApplicationIdTable& applicationIds() {
    static ApplicationIdTable* const table = new ApplicationIdTable();
    return *table;
}

QMOptionalValue<QMSearchPath> patternUnlessEmpty(const std::string& text) {
    QMOptionalValue<QMSearchPath> pattern;
    if (!text.empty()) pattern.container.emplace_back(text);
    return pattern;
}

// The hash kind follows the length of the text in characters: 32 and 64 are digests kept in upper
// case; any other length is kept exactly as sent.
QMHashBox hashFromText(const std::string& text) {
    if (auto md5 = MD5Hash::fromHexStr(text)) return *md5;
    if (auto sha256 = SHA256Hash::fromHexStr(text)) return *sha256;
    return QMStringHash::fromHexStrWithoutSizeCheck(text);
}

const char* kindName(const QMHashBox& box) {
    const QMHashBox::Value& hash = box.value();
    if (std::holds_alternative<MD5Hash>(hash)) return "MD5Hash";
    if (std::holds_alternative<CDHash>(hash)) return "CDHash";
    if (std::holds_alternative<SHA256Hash>(hash)) return "SHA256Hash";
    return "QMStringHash";
}

void addPattern(QMHasher& hasher, const QMSearchPath* pattern) {
    if (pattern) {
        hasher.add(1).add(pattern->path());
    } else {
        hasher.add(0);
    }
}

}  // namespace

int64_t QMApplicationFileSharedData::internCertificate(const QMCertificateData& certificate) {
    return certificates().intern(certificate);
}

int64_t QMApplicationFileSharedData::internApplicationId(const std::string& applicationId) {
    return applicationIds().intern(applicationId);
}

const QMCertificateData& QMApplicationFileSharedData::certificate(int64_t index) {
    return certificates().at(index);
}

const std::string& QMApplicationFileSharedData::applicationId(int64_t index) {
    return applicationIds().at(index);
}

QMApplicationFile::QMApplicationFile(int64_t applicationFileId, std::string apiSource,
                                     const std::string& fullPath, const std::string& hash,
                                     const QMCertificateData& cert, const std::string& processPath,
                                     const std::string& applicationId, const std::string& installedBy,
                                     int64_t minSize, int64_t maxSize, QMTransactionType transactionType,
                                     int64_t relatedAppFileId)
    : applicationFileId_(applicationFileId),
      apiSource_(std::move(apiSource)),
      fullPath_(patternUnlessEmpty(fullPath)),
      hash_(hashFromText(hash)),
      processPath_(patternUnlessEmpty(processPath)),
      installedBy_(patternUnlessEmpty(installedBy)),
      minSize_(minSize),
      maxSize_(maxSize),
      relatedAppFileId_(relatedAppFileId),
      transactionType_(transactionType),
      isInvalidApplicationFile_(fullPath.empty() && hash.empty() && cert.subject.empty() &&
                                processPath.empty() && installedBy.empty() && minSize == -1 && maxSize == -1),
      certIndex_(QMApplicationFileSharedData::internCertificate(cert)),
      applicationIdIndex_(QMApplicationFileSharedData::internApplicationId(applicationId)) {}

// The wire names its certificate by subject only.
QMApplicationFile::QMApplicationFile(const QMApiApplicationFileFields& file)
    : QMApplicationFile(file.applicationFileId, std::string(), file.fullPath, file.hash,
                        QMCertificateData(SHA256Hash(), file.cert, true), file.processPath,
                        file.applicationId, file.installedBy, file.minSize, file.maxSize,
                        file.transactionType, file.relatedAppFileId) {}

QMApplicationFile::QMApplicationFile(const QMApiApplicationFile& file)
    : QMApplicationFile(static_cast<const QMApiApplicationFileFields&>(file)) {}

QMApplicationFile::QMApplicationFile(const QMApiApplicationFileLowercase& file)
    : QMApplicationFile(static_cast<const QMApiApplicationFileFields&>(file)) {}

bool QMApplicationFile::operator==(const QMApplicationFile& other) const {
    return fullPath_ == other.fullPath_ && hash_.container() == other.hash_.container() &&
           certIndex_ == other.certIndex_ && processPath_ == other.processPath_ &&
           applicationIdIndex_ == other.applicationIdIndex_ && installedBy_ == other.installedBy_ &&
           minSize_ == other.minSize_ && maxSize_ == other.maxSize_;
}

size_t QMApplicationFile::hashValue() const {
    QMHasher hasher;
    hasher.add(hash_.container());
    addPattern(hasher, fullPath());
    hasher.add(certIndex_);
    addPattern(hasher, processPath());
    hasher.add(applicationIdIndex_);
    addPattern(hasher, installedBy());
    hasher.add(minSize_).add(maxSize_);
    return hasher.value();
}

std::string QMApplicationFile::description() const {
    auto text = [](const QMSearchPath* pattern) { return pattern ? pattern->path() : std::string(); };
    return "full path: " + text(fullPath()) + ", launching process path: " + text(processPath()) +
           ", installed by: " + text(installedBy()) + ", hash: " + kindName(hash_) + " " + hash_.container() +
           ", application ID: " + applicationId() + ", cert: " + cert().description();
}

}  // namespace qm
