/*
 * Answers text requests on a local socket by putting a made-up flow through the running content
 * filter. A request line is parsed into direction, address and port, joined with the connecting
 * process's credentials as an audit token, and delivered to the facility. The verdict, or the one
 * that follows a pause, goes back as one line; problems on the way become lines starting with
 * "error".
 */
#include "platform/network-extension/NEFlowFeedDriver.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/network-extension/NEFilterFlow.h"
#include "platform/network-extension/NWEndpoint.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"

namespace qm::ne {

namespace {

// A host name at its longest, with room for the request's other words.
constexpr std::size_t kLongestFlowRequest = 255 + 64;

struct FlowRequest {
    NETrafficDirection direction = NETrafficDirection::outbound;
    std::string address;
    std::string port;
};

std::optional<FlowRequest> parseFlowRequest(std::string_view line, std::string& problem) {
    std::vector<std::string_view> words;
    // Splits at single spaces and keeps empty words, so "flow outbound  443" still has four words
    // and fails later on its empty address. An empty line gives one empty word, which is why
    // front() below has something to read. After the last word, start becomes size + 1 and ends
    // the loop.
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (words.front() != "flow") {
        problem = "unknown request";
        return std::nullopt;
    }
    if (words.size() != 4) {
        problem = "a flow is: flow outbound|inbound <address> <port>";
        return std::nullopt;
    }
    FlowRequest request;
    if (words[1] == "outbound") {
        request.direction = NETrafficDirection::outbound;
    } else if (words[1] == "inbound") {
        request.direction = NETrafficDirection::inbound;
    } else {
        problem = "bad direction";
        return std::nullopt;
    }
    if (words[2].empty() || words[2].find('\0') != std::string_view::npos) {
        problem = "bad address";
        return std::nullopt;
    }
    // from_chars takes no sign or leading space for an unsigned value, so "-1" fails outright.
    // "443x" parses as 443 but stops short of the end, and 65536 parses whole but exceeds the
    // range, so all three checks are needed.
    unsigned port = 0;
    const auto [end, error] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), port);
    if (words[3].empty() || error != std::errc() || end != words[3].data() + words[3].size() ||
        port > 65535) {
        problem = "bad port";
        return std::nullopt;
    }
    request.address = std::string(words[2]);
    request.port = std::string(words[3]);
    return request;
}

// The asker's process as its audit token names it: audit, effective and real
// user, effective and real group, pid (pid version 0).
std::vector<std::uint8_t> auditTokenOf(const ucred& peer) {
    // ucred has one uid and one gid, so each fills several slots: uid 501, gid 20 and pid 900 give
    // 501, 501, 20, 501, 20, 900.
    audit_token_t token{};
    token.val[0] = peer.uid;
    token.val[1] = peer.uid;
    token.val[2] = peer.gid;
    token.val[3] = peer.uid;
    token.val[4] = peer.gid;
    token.val[5] = static_cast<std::uint32_t>(peer.pid);
    std::vector<std::uint8_t> bytes(sizeof token);
    std::memcpy(bytes.data(), &token, sizeof token);
    return bytes;
}

std::string judgeFlow(Facility& facility, const FlowRequest& request, const ucred& peer,
                      std::chrono::milliseconds resumeBound) {
    const auto flow = std::make_shared<NEFilterSocketFlow>(
        std::make_shared<NWHostEndpoint>(request.address, request.port), std::nullopt, request.direction,
        std::nullopt, auditTokenOf(peer));
    NEFilterNewFlowVerdict verdict = NEFilterNewFlowVerdict::pauseVerdict();
    try {
        verdict = facility.deliver(flow);
    } catch (const std::logic_error&) {
        return "error the filter is not running\n";
    }
    // A pause is not an answer for the asker. The first resume supplies it, and front() relies on
    // the wait having reported one; with none inside resumeBound the asker gets an error line.
    if (verdict == NEFilterNewFlowVerdict::pauseVerdict()) {
        if (!facility.waitForResumeOf(flow->identifier(), resumeBound)) return "error no verdict\n";
        verdict = facility.flow(flow->identifier())->resumes.front();
    }
    return std::string(verdictName(verdict)) + "\n";
}

}  // namespace

std::string FlowFeedDriver::feedFolder() {
    // The trailing slash matters: socketPath() appends the socket's name directly.
    return systemPath("/var/run/quillmark-ne-feed/");
}

std::string FlowFeedDriver::socketPath() {
    return feedFolder() + "feed";
}

std::unique_ptr<FlowFeedDriver> FlowFeedDriver::startIfEnabled(std::shared_ptr<Facility> facility) {
    if (environmentSetting(kSettingName).value_or("off") != "on") return nullptr;
    return std::make_unique<FlowFeedDriver>(std::move(facility));
}

FlowFeedDriver::FlowFeedDriver(std::shared_ptr<Facility> facility, std::chrono::milliseconds resumeBound) {
    try {
        // The handler holds its own share of the facility, keeping it alive for as long as the
        // socket can still pass on requests.
        socket_ = std::make_unique<FeedSocket>(
            feedFolder(), kLongestFlowRequest,
            [facility = std::move(facility), resumeBound](std::string_view line, const ucred& peer) {
                std::string problem;
                const auto request = parseFlowRequest(line, problem);
                return request ? judgeFlow(*facility, *request, peer, resumeBound)
                               : "error " + problem + "\n";
            });
    } catch (const FeedSocketError& error) {
        throw FlowFeedDriverError(error.what());
    }
}

}  // namespace qm::ne
