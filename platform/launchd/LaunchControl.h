#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::launchd {

// Where the runner takes launchctl's requests, as the system names it: a
// socket only root may open, and the runner answers only a peer running as root.
inline constexpr const char* kControlSocket = "/var/run/launch-runner.socket";

// One request: a verb ("load" or "unload") and a job file's absolute path,
// as one line "<verb> <path>\n". The answer is one line "<status> <message>\n".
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

// Sends one request to the runner under the system root and waits for its
// answer; a reply with status 1 and the cause when the runner cannot be reached.
ControlReply sendControlRequest(const ControlRequest& request);

}  // namespace qm::launchd
