// Writes the seed corpus of the message payloads fuzzer into the folder
// given: a blocked file's details as the agent sends them (alone and in a
// list), API servers, maintenance modes, an audit event and both programs'
// settings as the records encode themselves.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/models/ApplicationSettings.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"
#include "shared/models/UIAgentSettings.h"
#include "tests/fuzz/SeedFolder.h"

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    const std::string fileInfo = R"({"applicationId": "", "policyId": "p1", "policyName": "Block",
        "applicationName": "A", "processName": "A", "fullPath": "/Applications/A.app/Contents/MacOS/A",
        "username": "alice", "dateTime": "2026-12-13 10:00:00", "serialNumber": "SN-1", "deviceType": "",
        "md5Hash": "00112233445566778899aabbccddeeff", "sha256": "", "qmHash": "q",
        "certs": [{"sha": "", "subject": "Example Corp", "validCert": true}], "logAction": true,
        "isApplication": true, "isDirectory": false, "isSelfApprovalAllowed": false, "actionId": 3,
        "actionType": 5})";
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    events.push_back(qm::RealtimeUnifiedAuditEventInfo{}.toJSON());
    const std::vector<std::string> seeds = {
        fileInfo,
        "[" + fileInfo + "]",
        R"([{"name": "https://a.example", "cost": 1}, {"name": "https://b.example:8443/api", "cost": 20}])",
        R"([{"maintenanceId": "m", "type": "learning", "startDate": "2026-01-02T03:04:05",
             "endDate": "2026-01-03T03:04:05", "users": ["alice"], "computerId": "c", "application": "a",
             "permitEnd": true, "appliesToType": 1, "maintenanceTypeId": 3, "addedBy": "admin",
             "computerInstallDate": "2025-01-01T00:00:00"}])",
        events.dump(),
        qm::ApplicationSettings{}.toJSON().dump(),
        qm::UIAgentSettings{}.toJSON().dump(),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(folder / ("seed-" + std::to_string(i) + ".json"), std::ios::binary) << seeds[i];
    return 0;
}
