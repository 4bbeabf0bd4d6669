#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMCodes.h"
#include "shared/models/QMHashBox.h"

namespace qm {

struct QMApiApplicationFileFields;
struct QMApiApplicationFile;
struct QMApiApplicationFileLowercase;

// The process-wide tables in which application files keep their certificate and application
// identifier: a policy answer names a few hundred certificates and applications across tens of
// thousands of files, so each file stores two positions instead of the values. Each table is created
// at its first use, only grows, and an element never moves, so a position stays valid for the life
// of the process. Safe to use from any thread.
class QMApplicationFileSharedData {
  public:
    QMApplicationFileSharedData() = delete;

    // The position of the element equal in every field to the given one, appended when new.
    static int64_t internCertificate(const QMCertificateData& certificate);
    static int64_t internApplicationId(const std::string& applicationId);

    // The element at a position that interning handed out. The reference stays valid for good.
    static const QMCertificateData& certificate(int64_t index);
    static const std::string& applicationId(int64_t index);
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
    int64_t certIndex() const { return certIndex_; }
    int64_t applicationIdIndex() const { return applicationIdIndex_; }

    const QMCertificateData& cert() const { return QMApplicationFileSharedData::certificate(certIndex_); }
    const std::string& applicationId() const {
        return QMApplicationFileSharedData::applicationId(applicationIdIndex_);
    }

    // Compares the criteria only: server identifiers and the transaction kind take no part.
    bool operator==(const QMApplicationFile& other) const;
    size_t hashValue() const;

    // For log lines.
    std::string description() const;

  private:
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
    int64_t certIndex_;
    int64_t applicationIdIndex_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMApplicationFile> {
    size_t operator()(const qm::QMApplicationFile& file) const noexcept { return file.hashValue(); }
};
