#include "shared/models/QMApiApplicationFile.h"

namespace qm {

namespace {

struct FileKeys {
    std::string_view applicationFileId, fullPath, hash, cert, processPath, applicationId, installedBy,
        minSize, maxSize, transactionType, relatedAppFileId;
};

constexpr FileKeys pascalCaseKeys{"ApplicationFileId", "FullPath",    "Hash",    "Cert",    "ProcessPath",
                                  "ApplicationId",     "InstalledBy", "MinSize", "MaxSize", "TransactionType",
                                  "RelatedAppFileId"};
constexpr FileKeys camelCaseKeys{"applicationFileId", "fullPath",    "hash",    "cert",    "processPath",
                                 "applicationId",     "installedBy", "minSize", "maxSize", "transactionType",
                                 "relatedAppFileId"};

// Keys are read in table order, so the first failure is the one reported.
void decodeFile(const QMJSONObject& json, const FileKeys& keys, QMApiApplicationFileFields& file) {
    file.applicationFileId = json.required<int64_t>(keys.applicationFileId);
    file.fullPath = json.required<std::string>(keys.fullPath);
    file.hash = json.required<std::string>(keys.hash);
    file.cert = json.required<std::string>(keys.cert);
    file.processPath = json.required<std::string>(keys.processPath);
    file.applicationId = json.required<std::string>(keys.applicationId);
    file.installedBy = json.required<std::string>(keys.installedBy);
    file.minSize = json.required<int64_t>(keys.minSize);
    file.maxSize = json.required<int64_t>(keys.maxSize);
    file.transactionType = json.required<QMTransactionType>(keys.transactionType);
    file.relatedAppFileId = json.required<int64_t>(keys.relatedAppFileId);
}

}  // namespace

QMApiApplicationFile QMApiApplicationFile::fromJSON(const QMJSONObject& json) {
    QMApiApplicationFile file;
    decodeFile(json, pascalCaseKeys, file);
    return file;
}

QMApiApplicationFileLowercase QMApiApplicationFileLowercase::fromJSON(const QMJSONObject& json) {
    QMApiApplicationFileLowercase file;
    decodeFile(json, camelCaseKeys, file);
    return file;
}

QMApiApplicationPackage QMApiApplicationPackage::fromJSON(const QMJSONObject& json) {
    QMApiApplicationPackage package;
    package.applicationId = json.required<std::string>("ApplicationId");
    package.appFileCount = json.required<int64_t>("AppFileCount");
    package.applicationFiles = json.required<std::vector<QMApiApplicationFile>>("ApplicationFiles");
    return package;
}

QMApiApplicationPackageLowercase QMApiApplicationPackageLowercase::fromJSON(const QMJSONObject& json) {
    QMApiApplicationPackageLowercase package;
    package.applicationId = json.required<std::string>("applicationId");
    package.appFileCount = json.required<int64_t>("appFileCount");
    package.applicationFiles = json.required<std::vector<QMApiApplicationFileLowercase>>("applicationFiles");
    return package;
}

}  // namespace qm
