#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

template <class Record>
struct QMRecordFields;

class QMApiApplicationVersion;

// The version of an application's file set that the program holds. It is read from the server in
// PascalCase keys and sent back in these camelCase ones.
class QMApplicationVersion {
  public:
    QMApplicationVersion(std::string applicationId, std::string applicationFileId)
        : applicationId_(std::move(applicationId)), applicationFileId_(std::move(applicationFileId)) {}
    explicit QMApplicationVersion(const QMApiApplicationVersion& version);

    const std::string& applicationId() const { return applicationId_; }
    const std::string& applicationFileId() const { return applicationFileId_; }

    static QMApplicationVersion fromJSON(const QMJSONObject& json);
    // "applicationId" then "applicationFileId", both always written as texts.
    nlohmann::ordered_json toJSON() const;

  private:
    friend struct QMRecordFields<QMApplicationVersion>;
    QMApplicationVersion() = default;

    std::string applicationId_;
    std::string applicationFileId_;
};

}  // namespace qm
