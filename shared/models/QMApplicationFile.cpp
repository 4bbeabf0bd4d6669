#include "shared/models/QMApplicationFile.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMRecord.h"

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

// A table of unique elements shared by the files that name them. A file holds its entries, and an
// entry leaves the table when the last file holding it goes, so values of past policy answers do not
// stay for the life of the process. The table itself only refers to its entries: it keeps a copy of
// each value as the key (so that a dying entry's memory is never read) and a weak reference.
// Positions are handed out in interning order and never reused, so that files naming the same live
// entry agree on its position.
template <typename T, typename Hash, typename Equal>
class InternTable {
  public:
    using Entry = QMApplicationFileSharedData::Entry<T>;
    using Handle = QMApplicationFileSharedData::Handle<T>;

    Handle intern(const T& element) {
        {
            std::shared_lock lock(mutex_);
            if (auto found = entries_.find(element); found != entries_.end() && hold(found->second))
                return Handle(found->second, typename Handle::Adopt{});
        }
        std::unique_lock lock(mutex_);
        auto found = entries_.find(element);
        if (found != entries_.end() && hold(found->second))
            return Handle(found->second, typename Handle::Adopt{});
        // New, or its entry is on its way out (its release sees that it no longer owns the key).
        auto* entry = new Entry{element, nextPosition_++, {1}, this};
        if (found != entries_.end()) {
            found->second = entry;
        } else {
            entries_.emplace(element, entry);
        }
        return Handle(entry, typename Handle::Adopt{});
    }

    size_t size() const {
        std::shared_lock lock(mutex_);
        return entries_.size();
    }

    void release(const Entry* dying) {
        {
            std::unique_lock lock(mutex_);
            if (auto found = entries_.find(dying->value); found != entries_.end() && found->second == dying)
                entries_.erase(found);
        }
        delete dying;
    }

  private:
    // One more hold on a live entry; none on one whose last handle has gone.
    static bool hold(const Entry* entry) {
        uint32_t holders = entry->holders.load(std::memory_order_relaxed);
        while (holders != 0) {
            if (entry->holders.compare_exchange_weak(holders, holders + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    mutable std::shared_mutex mutex_;
    // The key is a copy of the value, so that a dying entry's memory is never read.
    std::unordered_map<T, const Entry*, Hash, Equal> entries_;
    int64_t nextPosition_ = 0;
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

// Kept apart from the identifiers, whose positions it would otherwise shift.
ApplicationIdTable& apiSources() {
    static ApplicationIdTable* const table = new ApplicationIdTable();
    return *table;
}

std::optional<QMSearchPath> patternUnlessEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return QMSearchPath(text);
}

// The hash kind follows the length of the text in characters: 32 and 64 are digests kept in upper
// case; any other length is kept exactly as sent.
QMHashBox hashFromText(const std::string& text) {
    if (auto md5 = MD5Hash::fromHexStr(text)) return *md5;
    if (auto sha256 = SHA256Hash::fromHexStr(text)) return *sha256;
    return QMStringHash::fromHexStrWithoutSizeCheck(text);
}

constexpr char hexDigits[] = "0123456789ABCDEF";

// Both digits of every byte, so that spelling a digest, on the lookup path,
// takes one copy per byte.
constexpr auto digitPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t byte = 0; byte < 256; ++byte) {
        pairs[2 * byte] = hexDigits[byte >> 4];
        pairs[2 * byte + 1] = hexDigits[byte & 0xF];
    }
    return pairs;
}();

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the text is exactly the given number of bytes spelled in upper-case
// hexadecimal digits, and if so its bytes.
bool digestOf(std::string_view text, size_t byteCount, unsigned char* digest) {
    if (text.size() != byteCount * 2) return false;
    for (size_t i = 0; i < byteCount; ++i) {
        const int high = upperHexValue(text[2 * i]);
        const int low = upperHexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

const char* kindName(const QMHashBox& box) {
    const QMHashBox::Value& hash = box.value();
    if (std::holds_alternative<MD5Hash>(hash)) return "MD5Hash";
    if (std::holds_alternative<CDHash>(hash)) return "CDHash";
    if (std::holds_alternative<SHA256Hash>(hash)) return "SHA256Hash";
    return "QMStringHash";
}

}  // namespace

QMApplicationFileSharedData::Certificate QMApplicationFileSharedData::internCertificate(
    const QMCertificateData& certificate) {
    return certificates().intern(certificate);
}

QMApplicationFileSharedData::ApplicationId QMApplicationFileSharedData::internApplicationId(
    const std::string& applicationId) {
    return applicationIds().intern(applicationId);
}

void QMApplicationFileSharedData::release(const Entry<QMCertificateData>* entry) {
    static_cast<CertificateTable*>(const_cast<void*>(entry->table))->release(entry);
}

void QMApplicationFileSharedData::release(const Entry<std::string>* entry) {
    static_cast<ApplicationIdTable*>(const_cast<void*>(entry->table))->release(entry);
}

size_t QMApplicationFileSharedData::certificateCount() {
    return certificates().size();
}

size_t QMApplicationFileSharedData::applicationIdCount() {
    return applicationIds().size();
}

QMApplicationFile::StoredHash::StoredHash(const QMHashBox& box) {
    const std::string_view text = box.container();
    const QMHashBox::Value& value = box.value();
    if (std::holds_alternative<MD5Hash>(value) && digestOf(text, 16, storage_.digest)) {
        form_ = Form::md5Digest;
    } else if (std::holds_alternative<SHA256Hash>(value) && digestOf(text, 32, storage_.digest)) {
        form_ = Form::sha256Digest;
    } else {
        form_ = std::holds_alternative<MD5Hash>(value)      ? Form::md5Text
                : std::holds_alternative<SHA256Hash>(value) ? Form::sha256Text
                : std::holds_alternative<CDHash>(value)     ? Form::cdHashText
                                                            : Form::text;
        storage_.text = form_ == Form::text && text.empty() ? nullptr : new std::string(text);
    }
}

QMApplicationFile::StoredHash::StoredHash(const StoredHash& other)
    : storage_(other.storage_), form_(other.form_) {
    if (form_ < Form::md5Digest && storage_.text) storage_.text = new std::string(*storage_.text);
}

QMApplicationFile::StoredHash& QMApplicationFile::StoredHash::operator=(const StoredHash& other) {
    if (this != &other) {
        StoredHash copy(other);
        release();
        storage_ = copy.storage_;
        form_ = copy.form_;
        copy.storage_.text = nullptr;
        copy.form_ = Form::text;
    }
    return *this;
}

void QMApplicationFile::StoredHash::release() {
    if (form_ < Form::md5Digest) delete storage_.text;
}

QMApplicationFile::HashText QMApplicationFile::StoredHash::text() const {
    HashText text;
    if (form_ < Form::md5Digest) {
        text.text_ = storage_.text;
        return text;
    }
    const size_t byteCount = form_ == Form::md5Digest ? 16 : 32;
    for (size_t i = 0; i < byteCount; ++i)
        std::memcpy(&text.spelled_[2 * i], &digitPairs[2 * storage_.digest[i]], 2);
    text.size_ = static_cast<unsigned char>(byteCount * 2);
    return text;
}

QMHashBox QMApplicationFile::StoredHash::box() const {
    std::string spelled(text().view());
    switch (form_) {
        case Form::md5Text:
        case Form::md5Digest:
            return MD5Hash::fromHexStrWithoutSizeCheck(std::move(spelled));
        case Form::sha256Text:
        case Form::sha256Digest:
            return SHA256Hash::fromHexStrWithoutSizeCheck(std::move(spelled));
        case Form::cdHashText:
            return CDHash::fromHexStrWithoutSizeCheck(std::move(spelled));
        case Form::text:
            break;
    }
    return QMStringHash::fromHexStrWithoutSizeCheck(std::move(spelled));
}

// The texts decide, whatever the kinds, as hash texts compare.
bool QMApplicationFile::StoredHash::operator==(const StoredHash& other) const {
    if (form_ >= Form::md5Digest && other.form_ >= Form::md5Digest)
        return form_ == other.form_ &&
               std::memcmp(storage_.digest, other.storage_.digest, form_ == Form::md5Digest ? 16 : 32) == 0;
    return text().view() == other.text().view();
}

QMHashBox QMApplicationFile::hash() const {
    return hash_.box();
}

QMApplicationFile::HashText QMApplicationFile::hashText() const {
    return hash_.text();
}

QMApplicationFile::QMApplicationFile(int64_t applicationFileId, std::string apiSource,
                                     const std::string& fullPath, const std::string& hash,
                                     const QMCertificateData& cert, const std::string& processPath,
                                     const std::string& applicationId, const std::string& installedBy,
                                     int64_t minSize, int64_t maxSize, QMTransactionType transactionType,
                                     int64_t relatedAppFileId)
    : applicationFileId_(applicationFileId),
      relatedAppFileId_(relatedAppFileId),
      apiSource_(apiSources().intern(apiSource)),
      fullPath_(patternUnlessEmpty(fullPath)),
      rare_(rareUnlessAbsent(
          {patternUnlessEmpty(processPath), patternUnlessEmpty(installedBy), minSize, maxSize})),
      cert_(QMApplicationFileSharedData::internCertificate(cert)),
      applicationId_(QMApplicationFileSharedData::internApplicationId(applicationId)),
      hash_(hashFromText(hash)),
      transactionType_(static_cast<unsigned char>(transactionType)),
      isInvalidApplicationFile_(fullPath.empty() && hash.empty() && cert.subject.empty() &&
                                processPath.empty() && installedBy.empty() && minSize == -1 &&
                                maxSize == -1) {}

QMApplicationFile::RareBox QMApplicationFile::rareUnlessAbsent(Rare rare) {
    if (rare == Rare{}) return RareBox();
    return RareBox(std::make_unique<const Rare>(std::move(rare)));
}

void QMApplicationFile::setApiSource(std::string value) {
    apiSource_ = apiSources().intern(value);
}

void QMApplicationFile::setProcessPath(std::optional<QMSearchPath> value) {
    Rare changed = rare();
    changed.processPath = std::move(value);
    rare_ = rareUnlessAbsent(std::move(changed));
}

void QMApplicationFile::setInstalledBy(std::optional<QMSearchPath> value) {
    Rare changed = rare();
    changed.installedBy = std::move(value);
    rare_ = rareUnlessAbsent(std::move(changed));
}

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

// Server identifiers and the transaction kind take no part. Interned values compare by their entry,
// which files naming the same value share.
template <>
struct QMRecordFields<QMApplicationFile> {
    using F = QMApplicationFile;
    static constexpr auto sameText = std::equal_to<F::StoredHash>{};
    static constexpr auto textHash = [](const F::StoredHash& hash) {
        return std::hash<std::string_view>{}(hash.text().view());
    };
    static constexpr auto samePattern = std::equal_to<std::optional<QMSearchPath>>{};
    static constexpr auto patternHash = [](const std::optional<QMSearchPath>& pattern) {
        return !pattern ? QMHasher().add(0).value() : QMHasher().add(1).add(pattern->path()).value();
    };
    // Files naming one value share its entry.
    static constexpr auto sameEntry = [](const auto& a, const auto& b) { return a == b; };
    static constexpr auto entryHash = [](const auto& handle) {
        return std::hash<const void*>{}(handle.get());
    };
    // Absent rare criteria compare as their defaults, however they are kept.
    static constexpr auto sameRare = [](const F::RareBox& a, const F::RareBox& b) {
        return a.get() == b.get() || (a ? *a.get() : F::Rare{}) == (b ? *b.get() : F::Rare{});
    };
    static constexpr auto rareHash = [](const F::RareBox& rare) {
        const F::Rare& value = rare ? *rare.get() : F::Rare{};
        return QMHasher()
            .add(patternHash(value.processPath))
            .add(patternHash(value.installedBy))
            .add(value.minSize)
            .add(value.maxSize)
            .value();
    };
    static constexpr auto list = std::tuple{
        field(&F::hash_).comparedBy(sameText, textHash),
        field(&F::fullPath_).comparedBy(samePattern, patternHash),
        field(&F::cert_).comparedBy(sameEntry, entryHash),
        field(&F::applicationId_).comparedBy(sameEntry, entryHash),
        field(&F::rare_).comparedBy(sameRare, rareHash),
    };
};

bool QMApplicationFile::operator==(const QMApplicationFile& other) const {
    return recordEqual(*this, other);
}

size_t QMApplicationFile::hashValue() const {
    return recordHash(*this);
}

std::string QMApplicationFile::description() const {
    auto text = [](const QMSearchPath* pattern) {
        return pattern ? std::string(pattern->path()) : std::string();
    };
    return "full path: " + text(fullPath()) + ", launching process path: " + text(processPath()) +
           ", installed by: " + text(installedBy()) + ", hash: " + kindName(hash()) + " " +
           std::string(hash().container()) + ", application ID: " + applicationId() +
           ", cert: " + cert().description();
}

}  // namespace qm
