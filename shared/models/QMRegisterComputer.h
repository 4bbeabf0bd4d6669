#pragma once

#include <string>

namespace qm {

class QMJSONObject;

// The computer's registration identity. The key authorises every later call:
// it is a secret and never belongs in a log line.
struct QMRegisterComputer {
    std::string computerId;
    std::string authKey;

    QMRegisterComputer() = default;
    QMRegisterComputer(std::string computerId, std::string authKey)
        : computerId(std::move(computerId)), authKey(std::move(authKey)) {}

    // "ComputerId" and "AuthKey", capitalised, both required.
    static QMRegisterComputer fromJSON(const QMJSONObject& json);
};

}  // namespace qm
