// Writes the seed corpus of the agent replies fuzzer into the folder given:
// for each question (the first byte), the agent's answers as it writes them,
// a refusal of the connection, an error, and answers to another request.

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
using qm::XPCValue;

std::string agentReply(std::uint64_t id, const std::vector<XPCValue>& values) {
    std::vector<int> descriptors;
    return *wire::frameBytes({{"r", id}, {"a", wire::encodeValues(values, descriptors)}}, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    const std::string refusal = *wire::frameBytes({{"q", true}}, 0);
    const std::string error = *wire::frameBytes({{"r", 1}, {"e", 2}}, 0);
    const std::vector<std::string> seeds = {
        std::string(1, 0) + agentReply(1, {std::int64_t(0)}),
        std::string(1, 0) + agentReply(7, {std::int64_t(2)}) + agentReply(1, {std::int64_t(1)}),
        std::string(1, 0) + refusal,
        std::string(1, 0) + error,
        std::string(1, 1) + agentReply(1, {std::int64_t(0), XPCValue(), XPCValue()}),
        std::string(1, 1) + agentReply(1, {std::int64_t(2), std::string("admin"), std::string("secret")}) +
            agentReply(1, {std::int64_t(0), XPCValue(), XPCValue()}),
        std::string(1, 1) + agentReply(1, {std::int64_t(2)}),
        std::string(1, 2) + agentReply(1, {std::string("admin"), std::string("secret")}),
        std::string(1, 2) + agentReply(1, {XPCValue(), XPCValue()}),
        std::string(1, 2) + error,
    };
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
    return 0;
}
