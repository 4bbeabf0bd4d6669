#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

template <class Record>
struct QMRecordFields;

// An application with the version of its file set, in the server's PascalCase keys. The version is
// a text here, unlike the integer identifier of the file forms.
class QMApiApplicationVersion {
  public:
    QMApiApplicationVersion(std::string applicationId, std::string applicationFileId)
        : applicationId_(std::move(applicationId)), applicationFileId_(std::move(applicationFileId)) {}

    const std::string& applicationId() const { return applicationId_; }
    const std::string& applicationFileId() const { return applicationFileId_; }

    static QMApiApplicationVersion fromJSON(const QMJSONObject& json);
    // "ApplicationId" then "ApplicationFileId".
    nlohmann::ordered_json toJSON() const;

  private:
    friend struct QMRecordFields<QMApiApplicationVersion>;
    QMApiApplicationVersion() = default;

    std::string applicationId_;
    std::string applicationFileId_;
};

}  // namespace qm
