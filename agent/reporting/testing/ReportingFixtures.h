/*
 * Builds one hash record and one event of each kind with fixed default texts, so that a test of
 * cache limits can work with known costs. The process and network events carry the hash record by
 * default; its 210 goes into the process total but not into the network one. A change to any
 * counted text shifts the totals noted here and the numbers of the tests that use them.
 */
#pragma once

// Event records with short texts, so that their cache costs can be counted by
// hand: the counts are written beside each text.

#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm::test {

// The lengths are those of MD5, CDHash and SHA-256 values in hex digits, and they enter the sum
// below as 32, 40 and 64.
inline const std::string kFixtureMD5(32, 'A');
inline const std::string kFixtureCDHash(40, 'C');
inline const std::string kFixtureSHA256(64, 'B');

// 72 + 32 + 40 + 64 + 2 ("Ae" and a combining acute accent: two characters) = 210.
inline QMExecutableHashInfo fixtureHashInfo() {
    // The SHA-256 of the file itself is left out, so the 64 comes from the certificate. The
    // subject is four bytes but two characters, which tells a count of characters from a count of
    // bytes.
    return QMExecutableHashInfo(
        MD5Hash::fromHexStrWithoutSizeCheck(kFixtureMD5), std::nullopt,
        CDHash::fromHexStrWithoutSizeCheck(kFixtureCDHash),
        QMStringHash::fromHexStrWithoutSizeCheck("not counted"),
        std::vector<QMCertificateData>{
            QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(kFixtureSHA256), "Ae\xCC\x81", true)});
}

// 210 + 304 + 14 (texts) + 2 (serial) + 4 (arguments) = 534.
inline QMProcessEvent fixtureProcessEvent(std::string path = "/x", std::string username = "u",
                                          QMExecutableHashInfo hashInfo = fixtureHashInfo()) {
    // The texts add up as m 1, p 1, ab 2, pn 2, /b 2, /x 2, /l 2, u 1 and t 1, which is 14. The
    // last argument, the list of installers, is not in the sum.
    return QMProcessEvent("m", "p", "ab", false, QMPolicyActionId::deny, QMEventActionType::execute, "pn",
                          "/b", std::move(path), "/l", "", std::move(username),
                          QMEncryptionStatus::notEncrypted, QMElevationStatus::unknown, {"-a", "bc"}, 7, 100,
                          "t", std::string("SN"), std::nullopt, false, false, std::move(hashInfo),
                          {"/not/counted"});
}

// 168 + 13 (texts) = 181.
inline QMFileEvent fixtureFileEvent(std::string path = "/f", std::string processPath = "/p",
                                    std::string username = "u") {
    // The texts are m, n, s, t, u and S with 1 each, /f and /p with 2 each, and USB with 3: 13 in
    // all.
    return QMFileEvent("m", false, QMPolicyActionId::deny, QMEventActionType::read, "n", "s", std::move(path),
                       0, "t", std::move(username), std::move(processPath), 7, std::string("S"),
                       std::string("USB"), QMEncryptionStatus::notEncrypted, false);
}

// 168 + 14 (texts) = 182; neither the maintenance id nor the hashes count.
inline QMNetworkConnectionEvent fixtureNetworkEvent(std::string path = "h:1", std::string processPath = "/p",
                                                    std::string username = "u") {
    // The path h:1 gives 3, /p gives 2, and the nine texts of one character give the other 9 of
    // the 14.
    return QMNetworkConnectionEvent("not counted", QMPolicyActionId::pinFolded, QMEventActionType::network,
                                    std::move(path), std::move(username), "t", std::move(processPath), 7, "n",
                                    "a", false, "d", "r", "1", "l", "2", fixtureHashInfo());
}

}  // namespace qm::test
