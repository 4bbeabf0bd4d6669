#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPackage.h"
#include "shared/models/QMTransactionType.h"

namespace qm {

// One file definition exactly as the server sends it. The server's endpoints disagree on the case
// style of the keys; each call decodes the style it is known to receive, never one after the other.
struct QMApiApplicationFileFields {
    int64_t applicationFileId = 0;
    std::string fullPath;
    std::string hash;
    std::string cert;
    std::string processPath;
    std::string applicationId;
    std::string installedBy;
    int64_t minSize = 0;
    int64_t maxSize = 0;
    QMTransactionType transactionType = QMTransactionType::unknown;
    int64_t relatedAppFileId = 0;
};

// PascalCase keys ("ApplicationFileId", "FullPath", ...).
struct QMApiApplicationFile : QMApiApplicationFileFields {
    static QMApiApplicationFile fromJSON(const QMJSONObject& json);
};

// camelCase keys ("applicationFileId", "fullPath", ...).
struct QMApiApplicationFileLowercase : QMApiApplicationFileFields {
    static QMApiApplicationFileLowercase fromJSON(const QMJSONObject& json);
};

// One application with its files; the files use the package's key style.
struct QMApiApplicationPackage {
    std::string applicationId;
    int64_t appFileCount = 0;
    std::vector<QMApiApplicationFile> applicationFiles;

    static QMApiApplicationPackage fromJSON(const QMJSONObject& json);
};

struct QMApiApplicationPackageLowercase {
    std::string applicationId;
    int64_t appFileCount = 0;
    std::vector<QMApiApplicationFileLowercase> applicationFiles;

    static QMApiApplicationPackageLowercase fromJSON(const QMJSONObject& json);
};

// An answer that is a list of application files with camelCase keys, decoded and converted. The
// largest answer the agent reads: each file is converted as soon as it is read, so the wire records
// of the whole answer never exist at once. It accepts and rejects exactly what the strict decoder
// does, with the same failure text.
std::vector<QMApplicationFile> decodeApplicationFilesAnswer(std::string_view bytes);
// The same for an answer that is a list of application packages, PascalCase keys throughout or
// camelCase keys throughout.
std::vector<QMApplicationPackage> decodeApplicationPackagesAnswer(std::string_view bytes, bool pascalCase);

}  // namespace qm
