/*
 * Holds both directions of a text protocol in which a request and its reply are one line each. The
 * format functions build a line and the parse functions take it apart, giving an empty result for
 * a malformed request or reply. A listing travels inside a reply's message, with tabs between
 * entries because a line break would end the reply. sendControlRequest is the client side: it
 * formats, connects, sends, reads up to the line break and parses the reply.
 */
#include "platform/launchd/LaunchControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm::launchd {
namespace {

// "list" is not among these because it takes no path; formatRequest deals with it first.
bool knownVerb(std::string_view verb) {
    return verb == "load" || verb == "unload";
}

// A line break inside a path would end the request early: "/a\nunload /b" would arrive as two
// requests.
bool travels(std::string_view text) {
    return text.find('\n') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

}  // namespace

// Holds the rules for a valid request. parseRequest applies them through this function too, so
// both ends accept the same verbs and paths.
std::optional<std::string> formatRequest(const ControlRequest& request) {
    if (request.verb == "list") {
        if (!request.path.empty()) return std::nullopt;
        return request.verb + "\n";
    }
    // The test for an empty path must come before front(), which is undefined on an empty string.
    if (!knownVerb(request.verb) || request.path.empty() || request.path.front() != '/' ||
        !travels(request.path))
        return std::nullopt;
    return request.verb + " " + request.path + "\n";
}

std::optional<ControlRequest> parseRequest(std::string_view line) {
    // A line without its line break may have been cut short, so it is refused rather than acted
    // on.
    if (!line.ends_with('\n')) return std::nullopt;
    line.remove_suffix(1);
    if (line == "list") return ControlRequest{"list", {}};
    // Only the first space separates, so "load /Library/My Jobs/a.plist" keeps the space in its
    // path.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ControlRequest request{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
    if (!formatRequest(request)) return std::nullopt;
    return request;
}

std::string formatReply(const ControlReply& reply) {
    std::string message = reply.message;
    // A message that holds a line break is altered, not refused: status 1 with "a\nb" goes out as
    // "1 a b".
    for (char& c : message)
        if (c == '\n' || c == '\0') c = ' ';
    return std::to_string(reply.status) + " " + message + "\n";
}

std::optional<ControlReply> parseReply(std::string_view line) {
    if (!line.ends_with('\n')) return std::nullopt;
    line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ControlReply reply;
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, reply.status);
    // The number must fill everything before the space, so "1x done" is refused instead of being
    // read as 1.
    if (error != std::errc() || end != line.data() + space) return std::nullopt;
    reply.message = std::string(line.substr(space + 1));
    return reply;
}

std::string formatListing(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string message;
    for (const auto& [pid, label] : entries) {
        // An entry holds at least its space, so the message is empty only before the first one.
        // The pairs ("12", "a") and ("-", "b") give "12 a", a tab, then "- b".
        if (!message.empty()) message += '\t';
        std::string entry = pid + " " + label;
        for (char& c : entry)
            if (c == '\t') c = ' ';
        message += entry;
    }
    return message;
}

std::vector<std::pair<std::string, std::string>> parseListing(std::string_view message) {
    std::vector<std::pair<std::string, std::string>> entries;
    while (!message.empty()) {
        const auto end = message.find('\t');
        const std::string_view entry = message.substr(0, end);
        const auto space = entry.find(' ');
        // An entry without a space is skipped and the rest are still read. A label may hold
        // spaces, since only the first one splits.
        if (space != std::string_view::npos)
            entries.emplace_back(std::string(entry.substr(0, space)), std::string(entry.substr(space + 1)));
        // Without this stop, end + 1 would wrap around to 0 on the last entry, nothing would be
        // removed and the loop would not end.
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return entries;
}

// Failures to format, connect, send or get an answer come back as status 1 with the cause in the
// message, so a caller handles them like a refusal from the runner.
ControlReply sendControlRequest(const ControlRequest& request) {
    const auto line = formatRequest(request);
    if (!line) return {1, "not a request the launch runner takes: " + request.verb + " " + request.path};
    const std::string path = systemPath(kControlSocket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The field must also hold the closing NUL, so a path exactly as long as the field is already
    // too long.
    if (path.size() >= sizeof address.sun_path) return {1, path + ": path too long for a socket"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {1, "cannot reach the launch runner at " + path + ": " + std::strerror(errno)};
    // A send may take only part of the line, so it goes on from where the last one stopped.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would end the
    // process.
    for (std::size_t sent = 0; sent < line->size();) {
        const ssize_t count =
            ::send(connection.get(), line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return {1, std::string("cannot send to the launch runner: ") + std::strerror(errno)};
        sent += static_cast<std::size_t>(count);
    }
    std::string answer;
    char buffer[1024];
    // The limit keeps a peer that never ends its line from filling memory. It is checked before
    // each read, so the answer can pass it by less than one buffer.
    while (!answer.ends_with('\n') && answer.size() < 65536) {
        const ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // A close or an error ends the reading. What came without a line break is then refused by
        // parseReply.
        if (count <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    if (auto reply = parseReply(answer)) return *reply;
    return {1, "the launch runner gave no answer"};
}

}  // namespace qm::launchd
