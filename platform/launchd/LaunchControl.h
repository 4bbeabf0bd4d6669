#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::launchd {

// Where the runner takes launchctl's requests, as the system names it: a
// socket every local user may open. The runner judges each peer by the
// kernel's record of its user: root's requests reach every job, a user's only
// his own instances of the per-user jobs.
inline constexpr const char* kControlSocket = "/var/run/launch-runner.socket";

// One request: a verb ("load" or "unload") and a job file's absolute path,
// as one line "<verb> <path>\n", or "list" alone. The answer is one line
// "<status> <message>\n"; a list's message is its entries "<pid> <label>"
// ("-" for a job not running) separated by tabs.
struct ControlRequest {
    std::string verb;
    std::string path;
    bool operator==(const ControlRequest&) const = default;
};
struct ControlReply {
    int status = 0;
    std::string message;
    bool operator==(const ControlReply&) const = default;
};

// The line of a request; none when it cannot travel as one (a path holding a
// line break or a NUL, an unknown verb, a path that is not absolute).
std::optional<std::string> formatRequest(const ControlRequest& request);
std::optional<ControlRequest> parseRequest(std::string_view line);
std::string formatReply(const ControlReply& reply);
std::optional<ControlReply> parseReply(std::string_view line);
// A list's message, and back.
std::string formatListing(const std::vector<std::pair<std::string, std::string>>& entries);
std::vector<std::pair<std::string, std::string>> parseListing(std::string_view message);

// Sends one request to the runner under the system root and waits for its
// answer; a reply with status 1 and the cause when the runner cannot be reached.
ControlReply sendControlRequest(const ControlRequest& request);

}  // namespace qm::launchd
