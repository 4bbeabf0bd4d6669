// qm-es-feed [--passes N] [--uid UID] [--answered-at] FILE...
//
// Asks the running agent, through the feed socket of its Endpoint Security
// stand-in (under QUILLMARK_ROOT), how an execution of each file is judged,
// every file once per pass (two by default, so that the second pass shows
// the cached results), and prints one line per answer:
//
//   <path> TAB <user> TAB allow|deny TAB cached|not cached TAB <time to answer> ms
//
// then the summary line "decisions: N, denials: D, p50: X ms, p99: Y ms".
// With --answered-at each answer's line ends with one more column: when the
// answer arrived, in microseconds since the epoch of the system clock, so
// that a run can set it beside what another process recorded of the same
// denial.
// Exits 0 when every request was answered, 1 otherwise, 2 on bad arguments.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/UniqueFd.h"

namespace {

std::string userName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
    return std::to_string(uid);
}

// The answer line; none when the connection closed before a whole line came.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

qm::UniqueFd connectTo(const sockaddr_un& address) {
    qm::UniqueFd feed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (feed && ::connect(feed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        feed.reset();
    return feed;
}

// A connection that waited for its next request while every other was being
// answered may be closed to make room for a newcomer: its request was not
// judged, and is asked again on a new connection, a few times at most.
constexpr int kAttemptsPerRequest = 8;

// Nearest rank: the smallest time that at least `percent` of the answers took.
double percentile(std::vector<double> sorted, double percent) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int usage() {
    std::cerr << "usage: qm-es-feed [--passes N] [--uid UID] [--answered-at] FILE...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 2;
    uid_t uid = ::getuid();
    bool answeredAt = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--answered-at") {
            answeredAt = true;
        } else if ((argument == "--passes" || argument == "--uid") && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0) return usage();
            if (argument == "--passes")
                passes = static_cast<int>(value);
            else
                uid = static_cast<uid_t>(value);
        } else if (argument.starts_with("--")) {
            return usage();
        } else {
            std::error_code error;
            const auto absolute = std::filesystem::absolute(argument, error);
            if (error) return usage();
            files.push_back(absolute.lexically_normal().string());
        }
    }
    if (files.empty()) return usage();

    const std::string socketPath = qm::es::FeedDriver::socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        std::cerr << "qm-es-feed: the feed socket's path " << socketPath << " is longer than the "
                  << sizeof address.sun_path - 1
                  << " bytes a socket path may have (QUILLMARK_ROOT is too long)\n";
        return 1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    qm::UniqueFd feed = connectTo(address);
    if (!feed) {
        std::cerr << "qm-es-feed: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    const std::string user = userName(uid);
    std::vector<double> times;
    int denials = 0;
    bool failed = false;
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& file : files) {
            const std::string request = "exec " + std::to_string(uid) + " " + file + "\n";
            std::optional<std::string> answered;
            for (int attempt = 0; !answered && attempt < kAttemptsPerRequest; ++attempt) {
                if (attempt > 0) feed = connectTo(address);
                if (feed && ::send(feed.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(request.size()))
                    answered = readLine(feed.get());
            }
            if (!answered) {
                std::cerr << "qm-es-feed: the feed socket closed\n";
                return 1;
            }
            const std::string& answer = *answered;
            const auto arrived = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            char verdict[16] = {};
            char source[16] = {};
            unsigned long long nanoseconds = 0;
            if (answer.starts_with("error ") ||
                std::sscanf(answer.c_str(), "%15s %15s %llu", verdict, source, &nanoseconds) != 3) {
                std::printf("%s\t%s\t%s\n", file.c_str(), user.c_str(), answer.c_str());
                failed = true;
                continue;
            }
            const double milliseconds = static_cast<double>(nanoseconds) / 1e6;
            times.push_back(milliseconds);
            if (std::strcmp(verdict, "deny") == 0) ++denials;
            std::printf("%s\t%s\t%s\t%s\t%.3f ms", file.c_str(), user.c_str(), verdict,
                        std::strcmp(source, "cached") == 0 ? "cached" : "not cached", milliseconds);
            if (answeredAt) std::printf("\t%lld", static_cast<long long>(arrived));
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("decisions: %zu, denials: %d, p50: %.3f ms, p99: %.3f ms\n", times.size(), denials,
                percentile(times, 50), percentile(times, 99));
    return failed ? 1 : 0;
}
