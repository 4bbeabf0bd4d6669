#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMHashBox.h"
#include "shared/models/QMTransactionType.h"

namespace qm {

template <class Record>
struct QMRecordFields;

struct QMApiApplicationFileFields;
struct QMApiApplicationFile;
struct QMApiApplicationFileLowercase;

// The process-wide tables in which application files keep their certificate and application
// identifier: a policy answer names a few hundred certificates and applications across tens of
// thousands of files, so the files naming one value share one entry. A file holds its entries, and an
// entry is released with the last file that holds it, so a refresh that replaces every file leaves no
// trace of the old values. Safe to use from any thread.
class QMApplicationFileSharedData {
  public:
    QMApplicationFileSharedData() = delete;

    // One interned value, with the position it was given: positions are handed out in interning
    // order and never reused.
    template <typename T>
    struct Entry {
        T value;
        int64_t position;
        // Counted by the handles; the entry leaves its table with the last one.
        mutable std::atomic<uint32_t> holders{1};
        const void* table;
    };

    // A counted reference to one entry: a pointer's size, as tens of thousands of files hold
    // several each.
    template <typename T>
    class Handle {
      public:
        struct Adopt {};
        // Takes over the one hold the caller has on the entry.
        Handle(const Entry<T>* entry, Adopt) noexcept : entry_(entry) {}
        Handle(const Handle& other) noexcept : entry_(other.entry_) {
            entry_->holders.fetch_add(1, std::memory_order_relaxed);
        }
        Handle& operator=(const Handle& other) noexcept {
            Handle copy(other);
            std::swap(entry_, copy.entry_);
            return *this;
        }
        ~Handle() {
            if (entry_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) release(entry_);
        }

        const Entry<T>* get() const noexcept { return entry_; }
        const Entry<T>* operator->() const noexcept { return entry_; }
        const Entry<T>& operator*() const noexcept { return *entry_; }
        bool operator==(const Handle& other) const noexcept { return entry_ == other.entry_; }

      private:
        const Entry<T>* entry_;
    };
    using Certificate = Handle<QMCertificateData>;
    using ApplicationId = Handle<std::string>;

    // The live entry equal in every field to the given value, made when there is none.
    static Certificate internCertificate(const QMCertificateData& certificate);
    static ApplicationId internApplicationId(const std::string& applicationId);
    // How many entries each table holds.
    static size_t certificateCount();
    static size_t applicationIdCount();

    // Run by the last handle of an entry.
    static void release(const Entry<QMCertificateData>* entry);
    static void release(const Entry<std::string>* entry);
};

// One file definition of an application: the criteria a file must meet to belong to it.
class QMApplicationFile {
  public:
    QMApplicationFile(int64_t applicationFileId, std::string apiSource, const std::string& fullPath,
                      const std::string& hash, const QMCertificateData& cert, const std::string& processPath,
                      const std::string& applicationId, const std::string& installedBy, int64_t minSize,
                      int64_t maxSize, QMTransactionType transactionType, int64_t relatedAppFileId);
    explicit QMApplicationFile(const QMApiApplicationFile& file);
    explicit QMApplicationFile(const QMApiApplicationFileLowercase& file);

    int64_t applicationFileId() const { return applicationFileId_; }
    void setApplicationFileId(int64_t value) { applicationFileId_ = value; }
    const std::string& apiSource() const { return apiSource_->value; }
    void setApiSource(std::string value);
    // The three patterns: the one pattern, or null when the definition has none.
    const QMSearchPath* fullPath() const { return element(fullPath_); }
    void setFullPath(std::optional<QMSearchPath> value) { fullPath_ = std::move(value); }
    // Made on each call: a digest is kept as its bytes and spelled on demand.
    QMHashBox hash() const;
    // The text of hash(), spelled into the returned value without allocating.
    class HashText {
      public:
        std::string_view view() const {
            return text_ ? std::string_view(*text_) : std::string_view(spelled_, size_);
        }
        operator std::string_view() const { return view(); }

      private:
        friend class QMApplicationFile;
        const std::string* text_ = nullptr;
        unsigned char size_ = 0;
        char spelled_[64];
    };
    HashText hashText() const;
    const QMSearchPath* processPath() const { return rare_ ? element(rare_->processPath) : nullptr; }
    void setProcessPath(std::optional<QMSearchPath> value);
    const QMSearchPath* installedBy() const { return rare_ ? element(rare_->installedBy) : nullptr; }
    void setInstalledBy(std::optional<QMSearchPath> value);
    int64_t minSize() const { return rare_ ? rare_->minSize : absentSize; }
    int64_t maxSize() const { return rare_ ? rare_->maxSize : absentSize; }
    int64_t relatedAppFileId() const { return relatedAppFileId_; }
    void setRelatedAppFileId(int64_t value) { relatedAppFileId_ = value; }
    QMTransactionType transactionType() const { return static_cast<QMTransactionType>(transactionType_); }
    // True when the definition names no criterion at all.
    bool isInvalidApplicationFile() const { return isInvalidApplicationFile_; }
    int64_t certIndex() const { return cert_->position; }
    int64_t applicationIdIndex() const { return applicationId_->position; }

    // Valid as long as this file or a copy of it is.
    const QMCertificateData& cert() const { return cert_->value; }
    const std::string& applicationId() const { return applicationId_->value; }

    // Compares the criteria only: server identifiers and the transaction kind take no part.
    bool operator==(const QMApplicationFile& other) const;
    size_t hashValue() const;

    // For log lines.
    std::string description() const;

  private:
    friend struct QMRecordFields<QMApplicationFile>;
    static constexpr int64_t absentSize = -1;
    // A pattern is a shared handle: a present one shares its compiled form
    // with every equal pattern.
    using OptionalPattern = std::optional<QMSearchPath>;
    // The criteria most files leave out, kept apart and shared by copies, so
    // that a file naming only a hash or a path carries none of their room.
    struct Rare {
        OptionalPattern processPath;
        OptionalPattern installedBy;
        int64_t minSize = absentSize;
        int64_t maxSize = absentSize;
        bool operator==(const Rare&) const = default;
    };

    explicit QMApplicationFile(const QMApiApplicationFileFields& file);
    static const QMSearchPath* element(const OptionalPattern& pattern) {
        return pattern ? &*pattern : nullptr;
    }
    // The rare criteria, copied with the file; null when every one is absent.
    class RareBox {
      public:
        RareBox() = default;
        explicit RareBox(std::unique_ptr<const Rare> rare) : rare_(std::move(rare)) {}
        RareBox(const RareBox& other)
            : rare_(other.rare_ ? std::make_unique<const Rare>(*other.rare_) : nullptr) {}
        RareBox& operator=(const RareBox& other) {
            if (this != &other) *this = RareBox(other);
            return *this;
        }
        RareBox(RareBox&&) noexcept = default;
        RareBox& operator=(RareBox&&) noexcept = default;
        const Rare* get() const noexcept { return rare_.get(); }
        const Rare* operator->() const noexcept { return rare_.get(); }
        explicit operator bool() const noexcept { return rare_ != nullptr; }

      private:
        std::unique_ptr<const Rare> rare_;
    };
    static RareBox rareUnlessAbsent(Rare rare);
    Rare rare() const { return rare_ ? *rare_.get() : Rare{}; }

    int64_t applicationFileId_;
    int64_t relatedAppFileId_;
    QMApplicationFileSharedData::ApplicationId apiSource_;  // interned like identifiers: a handful of values
    OptionalPattern fullPath_;
    // A hash's text, kept as the bytes of its digest when the text is one
    // spelled in upper-case hexadecimal digits (as an MD5 or SHA-256 text is
    // kept), else as the text itself.
    class StoredHash {
      public:
        explicit StoredHash(const QMHashBox& box);
        StoredHash(const StoredHash& other);
        StoredHash& operator=(const StoredHash& other);
        // Leaves the empty text behind, so that a file moved into a list costs no allocation.
        StoredHash(StoredHash&& other) noexcept : storage_(other.storage_), form_(other.form_) {
            other.storage_.text = nullptr;
            other.form_ = Form::text;
        }
        ~StoredHash() { release(); }

        QMHashBox box() const;
        HashText text() const;
        bool isEmpty() const { return form_ == Form::text && !storage_.text; }
        bool operator==(const StoredHash& other) const;

      private:
        enum class Form : unsigned char { text, md5Text, sha256Text, cdHashText, md5Digest, sha256Digest };
        void release();
        union Storage {
            const std::string* text;  // null for the empty text
            unsigned char digest[32];
        };
        Storage storage_{nullptr};
        Form form_;
    };
    RareBox rare_;
    QMApplicationFileSharedData::Certificate cert_;
    QMApplicationFileSharedData::ApplicationId applicationId_;
    // The last members share the hash's spare bytes.
    [[no_unique_address]] StoredHash hash_;
    unsigned char transactionType_;  // a QMTransactionType
    bool isInvalidApplicationFile_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMApplicationFile> {
    size_t operator()(const qm::QMApplicationFile& file) const noexcept { return file.hashValue(); }
};
