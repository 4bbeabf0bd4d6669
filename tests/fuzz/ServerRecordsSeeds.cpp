// Writes the seed corpus of the server records fuzzer into the folder given
// as the first argument: generated answers of the model tests' fixtures, and
// one small answer of each other record the fuzzer decodes (update check
// versions and approvals among them).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/models/testing/QMModelFixtures.h"
#include "tests/fuzz/SeedFolder.h"

// No seed says which record it stands for: the fuzzer hands every input to all its decoders, so
// one valid answer for one record also serves as a wrong answer for the others.
int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    // Refers into the optional above, which lives until main returns.
    const std::filesystem::path& folder = *given;

    using qm::test::applicationFilesFixture;
    using qm::test::applicationPackagesFixture;
    // Raw literals leave escapes such as \r\n and \" for the JSON decoder to undo, and their line
    // breaks fall between tokens, where JSON allows them. "null" is the update check answer the
    // fuzzer counts as no versions. The last array tests numbers at their edges:
    // 4503599627370496.5 is 2^52 + 0.5, halfway between two doubles, -9223372036854775809 is one
    // below the smallest int64_t, and 18446744073709551615 is the largest uint64_t.
    std::vector<std::string> seeds = {
        applicationFilesFixture(12, false, 4, 3).dump(),
        applicationFilesFixture(12, true, 4, 3).dump(),
        applicationPackagesFixture(12, true, 3).dump(),
        applicationPackagesFixture(12, false, 3).dump(),
        qm::test::applicationPoliciesFixture(5).dump(),
        qm::test::pinfoldingPolicyFixture(3).dump(),
        R"({"apiServers": [{"name": "https://a.example", "cost": 1}], "shouldRestart": false,
            "policyRefreshIntervalSeconds": 30, "uploadBaseline": true,
            "maintenanceModes": [{"maintenanceId": "m", "type": "learning", "startDate": "2026-01-02T03:04:05",
              "endDate": "2026-01-03T03:04:05", "users": ["alice"], "computerId": "c", "application": "a",
              "permitEnd": true, "appliesToType": 1, "maintenanceTypeId": 3, "addedBy": "admin",
              "computerInstallDate": "2025-01-01T00:00:00"}],
            "updatePath": "stable", "policyVersion": 7, "storagePolicyVersion": 3, "nacPolicyVersion": 4,
            "organizationId": "org", "products": ["appcontrol"],
            "exclusions": [{"processPath": "/usr/bin/tool", "type": 1, "username": "", "filePathPattern": "*"}],
            "options": ["Debug"], "serviceActionObjects": [{"type": 13}, {"type": 19, "value": 1}]})",
        R"([{"configurationType": 2, "configurationSettings": [{"configurationFieldGroupId": 1,
              "fields": [{"configurationFieldId": 1, "value": "Help"}, {"configurationFieldId": 4}]}]},
            {"configurationType": 1, "configurationSettings": null}])",
        R"([{"StoragePolicyId": "1", "Users": "u", "Paths": "~/Desktop/*\r\n/Volumes/Disk/*", "Processes": "",
             "SerialNumber": "SN", "ActionId": "2", "LogAction": true, "DeviceType": "USB",
             "PolicyType": "write", "EncryptionOption": 1, "PolicyName": "P", "RemotePresence": false}])",
        R"([{"networkAccessPolicyId": "n1", "name": "Block uploads", "policyActionId": 2, "protocol": 1,
             "rules": [{"type": 2, "locations": [{"type": 1, "value": "10.0.0.0/8", "id": "o1"}, {"type": 3}],
                        "portRanges": [{"minPort": 443, "maxPort": 443}]}]}])",
        R"({"md5Hash": "00112233445566778899AABBCCDDEEFF", "qmHash": "q",
            "certificatesData": [{"sha": "", "subject": "Example Corp", "validCert": true}]})",
        R"({"ComputerId": "c-9", "AuthKey": "k"})",
        R"({"approvalRequestId": "r-1", "isBuiltIn": true})",
        R"({"ElevationRuleId": 42, "JSON": "{\"rules\":[]}"})",
        R"([{"ApplicationId": "com.quillmark.app", "ApplicationFileId": "f-7"}])",
        "null",
        R"([{"trayPushNotificationQueueId": 9, "username": "alex", "notification": "Approved",
             "notificationType": 1, "payload": "{\"path\": \"/Applications/Tool.app\"}",
             "expiry": "2026-12-15T10:00:00", "frequencyInHours": 24, "lastTrayReceived": null}])",
        R"([1.0, -0.0, 1e3, 4503599627370496.5, -9223372036854775809, 18446744073709551615, "\u00e9\"\\"])",
    };
    // Names come from the position in the list: the six fixtures are seed-0 to seed-5 and "null"
    // is seed-15. A seed put in the middle renames those after it, and a shorter list leaves the
    // old higher numbers in a folder used before.
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // The stream is a temporary, so each file is flushed and closed at the end of this
        // statement, before the next one opens. A file of the same name is replaced.
        std::ofstream(folder / ("seed-" + std::to_string(i) + ".json"), std::ios::binary) << seeds[i];
    }
    return 0;
}
