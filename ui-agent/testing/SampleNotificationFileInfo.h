/*
 * Supplies tests with a fixed NotificationFileInfo in which only the path, the action type and the
 * directory and application flags can be chosen.
 */
#pragma once

#include <string>
#include <utility>

#include "shared/models/NotificationFileInfo.h"

namespace qm::test {

// A blocked item with every field filled and told apart, so that a test sees
// which field went where.
inline NotificationFileInfo sampleNotificationFileInfo(
    std::string fullPath, QMEventActionType actionType = QMEventActionType::execute, bool isDirectory = false,
    bool isApplication = true) {
    // The constructor takes isApplication before isDirectory, the reverse of this function's
    // parameters; both are bool, so a swap would compile unnoticed. The hashes skip the size
    // check, which lets a short text such as "QM-44" stand in.
    return NotificationFileInfo(
        "application-11", "policy-22", "Blocked tools", "Tool", "tool", std::move(fullPath), "ann",
        "2026-12-15T06:00:00.000Z", "SN-33", "USB",
        MD5Hash::fromHexStrWithoutSizeCheck("0CC175B9C0F1B6A831C399E269772661"),
        SHA256Hash::fromHexStrWithoutSizeCheck(
            "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB"),
        QMStringHash::fromHexStrWithoutSizeCheck("QM-44"),
        {QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(
                               "3E23E8160039594A33894F6564E1B1348BBD7A0088D42C4ACB73EEAED59C009D"),
                           "Developer ID Application: Example", true)},
        true, isApplication, isDirectory, true, QMPolicyActionId::denyWithRequest, actionType);
}

}  // namespace qm::test
