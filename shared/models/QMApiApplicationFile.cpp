#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMRecord.h"

namespace qm {

// The two key styles of one set of members, read in the same order.
template <>
struct QMRecordFields<QMApiApplicationFile> {
    using F = QMApiApplicationFile;
    static constexpr auto list = std::tuple{
        field("ApplicationFileId", &F::applicationFileId),
        field("FullPath", &F::fullPath),
        field("Hash", &F::hash),
        field("Cert", &F::cert),
        field("ProcessPath", &F::processPath),
        field("ApplicationId", &F::applicationId),
        field("InstalledBy", &F::installedBy),
        field("MinSize", &F::minSize),
        field("MaxSize", &F::maxSize),
        field("TransactionType", &F::transactionType),
        field("RelatedAppFileId", &F::relatedAppFileId),
    };
};

template <>
struct QMRecordFields<QMApiApplicationFileLowercase> {
    using F = QMApiApplicationFileLowercase;
    static constexpr auto list = std::tuple{
        field("applicationFileId", &F::applicationFileId),
        field("fullPath", &F::fullPath),
        field("hash", &F::hash),
        field("cert", &F::cert),
        field("processPath", &F::processPath),
        field("applicationId", &F::applicationId),
        field("installedBy", &F::installedBy),
        field("minSize", &F::minSize),
        field("maxSize", &F::maxSize),
        field("transactionType", &F::transactionType),
        field("relatedAppFileId", &F::relatedAppFileId),
    };
};

template <>
struct QMRecordFields<QMApiApplicationPackage> {
    using P = QMApiApplicationPackage;
    static constexpr auto list = std::tuple{
        field("ApplicationId", &P::applicationId),
        field("AppFileCount", &P::appFileCount),
        field("ApplicationFiles", &P::applicationFiles),
    };
};

template <>
struct QMRecordFields<QMApiApplicationPackageLowercase> {
    using P = QMApiApplicationPackageLowercase;
    static constexpr auto list = std::tuple{
        field("applicationId", &P::applicationId),
        field("appFileCount", &P::appFileCount),
        field("applicationFiles", &P::applicationFiles),
    };
};

QMApiApplicationFile QMApiApplicationFile::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationFile());
}

QMApiApplicationFileLowercase QMApiApplicationFileLowercase::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationFileLowercase());
}

QMApiApplicationPackage QMApiApplicationPackage::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationPackage());
}

QMApiApplicationPackageLowercase QMApiApplicationPackageLowercase::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationPackageLowercase());
}

}  // namespace qm
