// Writes the seed corpus of the message frames fuzzer into the folder given:
// for each end of each link (the first byte), frames of real messages and
// replies as the programs write them, one after another.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/xpc/XPCValue.h"
#include "platform/xpc/XPCWire.h"
#include "tests/fuzz/SeedFolder.h"

namespace {

namespace wire = qm::xpc_wire;
using qm::XPCData;
using qm::XPCValue;

// Makes a data value of the text; passed as a plain std::string it would be a string value
// instead.
XPCData dataOf(const std::string& text) {
    return XPCData(text.begin(), text.end());
}

// The fuzzer looks "s" up in the chosen end's protocol and matches "a" against that method's
// arguments. Descriptors the encoding collects are dropped here, so the values must hold none.
std::string message(std::uint64_t id, const std::string& selector, const std::vector<XPCValue>& values) {
    std::vector<int> descriptors;
    return *wire::frameBytes({{"s", selector}, {"a", wire::encodeValues(values, descriptors)}, {"m", id}}, 0);
}

// A reply names no selector, so the fuzzer tries its values against the reply of each method it
// lists.
std::string reply(std::uint64_t id, const std::vector<XPCValue>& values) {
    std::vector<int> descriptors;
    return *wire::frameBytes({{"r", id}, {"a", wire::encodeValues(values, descriptors)}}, 0);
}

// With no "a" there are no values to check: the fuzzer only reads this frame, writes it again and
// rereads it.
std::string errorReply(std::uint64_t id, int code) {
    return *wire::frameBytes({{"r", id}, {"e", code}}, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    // Sent as data in a message of seed 0 and inside a list in a reply of seed 5.
    const std::string fileInfo =
        R"({"policyName": "Block", "fullPath": "/Applications/A.app", "username": "alice", "actionId": 3})";
    // The first byte picks the end, in the fuzzer's order.
    const std::vector<std::pair<char, std::string>> seeds = {
        {0, message(1, "showBlockedNotificationWithInfoData:isDir:withReply:", {dataOf(fileInfo), false}) +
                message(2, "showMaintenanceModesWithMaintenanceModesJson:withReply:", {std::string("[]")}) +
                message(3, "checkForUpdateWithReply:", {})},
        {1, message(1, "realtimeUnifiedAuditReceived:withReply:", {dataOf("[]")}) +
                message(2, "showDebugOptions:withReply:", {true}) +
                message(3, "getCustomApiServerWithReply:", {})},
        {2, message(1, "handshakeWithAgentPid:withReply:", {std::int32_t(4242)})},
        {3, message(1, "apiServersUpdatedWithApiServersJson:withReply:",
                    {std::string(R"([{"name": "https://a.example", "cost": 1}])")})},
        {4, reply(1, {}) + reply(2, {true}) + errorReply(3, 2)},
        {5, reply(1, {std::vector<XPCData>{dataOf(fileInfo)}}) + reply(2, {true, false}) +
                reply(3, {dataOf("{}")})},
        {6, reply(1, {true})},
        {7, reply(1, {}) + errorReply(2, 1)},
        {8, reply(1, {std::int64_t(2)})},
        {9, reply(1, {std::string("admin"), std::string("secret")}) + reply(2, {XPCValue(), XPCValue()}) +
                reply(3, {std::int32_t(1)})},
    };
    // The first member is written as a byte of that value, not as a digit: 4 gives 4 % 10, the
    // fifth of the fuzzer's ten ends. Bytes 0 to 3 pick ends that read messages and 4 to 9 ends
    // that read replies, so the frames must follow that split.
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary)
            << std::string(1, seeds[i].first) << seeds[i].second;
    return 0;
}
