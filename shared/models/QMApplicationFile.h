#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    };
    using Certificate = std::shared_ptr<const Entry<QMCertificateData>>;
    using ApplicationId = std::shared_ptr<const Entry<std::string>>;

    // The live entry equal in every field to the given value, made when there is none.
    static Certificate internCertificate(const QMCertificateData& certificate);
    static ApplicationId internApplicationId(const std::string& applicationId);
    // How many entries each table holds.
    static size_t certificateCount();
    static size_t applicationIdCount();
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
    const std::string& apiSource() const { return apiSource_; }
    void setApiSource(std::string value) { apiSource_ = std::move(value); }
    // The three patterns: the one pattern, or null when the definition has none.
    const QMSearchPath* fullPath() const { return element(fullPath_); }
    void setFullPath(std::optional<QMSearchPath> value) { fullPath_.setWrappedValue(std::move(value)); }
    const QMHashBox& hash() const { return hash_; }
    const QMSearchPath* processPath() const { return element(processPath_); }
    void setProcessPath(std::optional<QMSearchPath> value) { processPath_.setWrappedValue(std::move(value)); }
    const QMSearchPath* installedBy() const { return element(installedBy_); }
    void setInstalledBy(std::optional<QMSearchPath> value) { installedBy_.setWrappedValue(std::move(value)); }
    int64_t minSize() const { return minSize_; }
    int64_t maxSize() const { return maxSize_; }
    int64_t relatedAppFileId() const { return relatedAppFileId_; }
    void setRelatedAppFileId(int64_t value) { relatedAppFileId_ = value; }
    QMTransactionType transactionType() const { return transactionType_; }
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
    // Kept as zero-or-one lists: an absent pattern costs an empty list, not a pattern's room.
    using OptionalPattern = QMOptionalValue<QMSearchPath>;

    explicit QMApplicationFile(const QMApiApplicationFileFields& file);
    static const QMSearchPath* element(const OptionalPattern& pattern) {
        return pattern.container.empty() ? nullptr : &pattern.container.front();
    }

    int64_t applicationFileId_;
    std::string apiSource_;
    OptionalPattern fullPath_;
    QMHashBox hash_;
    OptionalPattern processPath_;
    OptionalPattern installedBy_;
    int64_t minSize_;
    int64_t maxSize_;
    int64_t relatedAppFileId_;
    QMTransactionType transactionType_;
    bool isInvalidApplicationFile_;
    QMApplicationFileSharedData::Certificate cert_;
    QMApplicationFileSharedData::ApplicationId applicationId_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMApplicationFile> {
    size_t operator()(const qm::QMApplicationFile& file) const noexcept { return file.hashValue(); }
};
