#include "platform/endpoint-security/QMESFeedDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"

namespace qm::es {

namespace {

// A path the facility can report, with room for the request's other words.
constexpr size_t kLongestRequest = 4096 + 64;

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Only the process's own user may enter the folder: whoever can reach the
// socket can have any file judged and read the verdicts.
// A folder found wider open is refused, not narrowed: it was not made here.
void prepareFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path().parent_path(), ignored);
    // The folder's path ends in "/": its parent_path() is the folder itself.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw FeedDriverError(systemError("Cannot make " + folder));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw FeedDriverError(systemError("Cannot read " + folder));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700)
        throw FeedDriverError("The feed folder " + folder + " is not a folder of this user alone (0700).");
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

std::string executableOf(pid_t pid) {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string("/usr/bin/true") : path.string();
}

struct Request {
    uid_t uid = 0;
    std::string path;
};

std::optional<Request> parseRequest(std::string_view line, std::string& problem) {
    constexpr std::string_view verb = "exec ";
    if (!line.starts_with(verb)) {
        problem = "unknown request";
        return std::nullopt;
    }
    line.remove_prefix(verb.size());
    const size_t space = line.find(' ');
    Request request;
    const auto uidText = line.substr(0, space);
    const auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), request.uid);
    if (space == std::string_view::npos || uidText.empty() || error != std::errc() ||
        end != uidText.data() + uidText.size()) {
        problem = "bad user id";
        return std::nullopt;
    }
    request.path = std::string(line.substr(space + 1));
    if (!request.path.starts_with('/') || request.path.find('\0') != std::string::npos) {
        problem = "not an absolute path";
        return std::nullopt;
    }
    return request;
}

}  // namespace

struct FeedDriver::State final : Facility::Observer {
    State(std::shared_ptr<Facility> facility, std::chrono::milliseconds answerBound)
        : facility(std::move(facility)), answerBound(answerBound) {}

    const std::shared_ptr<Facility> facility;
    const std::chrono::milliseconds answerBound;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // The driver's own messages by sequence number, with their answer once in.
    std::unordered_map<uint64_t, std::optional<Answer>> pending;
    // Results the clients let the facility keep, by file identity.
    std::map<std::string, es_auth_result_t> cached;

    void answered(const Answer& answer) override {
        {
            std::lock_guard lock(mutex);
            const auto it = pending.find(answer.seqNum);
            if (it == pending.end()) return;
            it->second = answer;
        }
        changed.notify_all();
    }

    void cacheCleared(const es_client_t*) override {
        std::lock_guard lock(mutex);
        cached.clear();
    }

    std::string judge(const Request& request, pid_t peerPid, gid_t peerGid);
};

std::string FeedDriver::State::judge(const Request& request, pid_t peerPid, gid_t peerGid) {
    const uint64_t receivedAt = facility->clock()->uptimeNanoseconds();
    struct stat status {};
    if (::stat(request.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return "error not a readable file\n";
    // The same file unchanged: a write gives it a new time stamp or size.
    const std::string identity = request.path + '\0' + std::to_string(status.st_dev) + ':' +
                                 std::to_string(status.st_ino) + ':' + std::to_string(status.st_size) + ':' +
                                 std::to_string(status.st_mtim.tv_sec) + '.' +
                                 std::to_string(status.st_mtim.tv_nsec);
    {
        std::lock_guard lock(mutex);
        if (const auto it = cached.find(identity); it != cached.end()) {
            const uint64_t took = facility->clock()->uptimeNanoseconds() - receivedAt;
            return std::string(it->second == ES_AUTH_RESULT_DENY ? "deny" : "allow") + " cached " +
                   std::to_string(took) + "\n";
        }
    }

    // An exec keeps the process: the requester stands for both the process
    // that asks and the one whose image changes.
    ProcessSpec launcher = process(executableOf(peerPid), peerPid);
    launcher.euid = request.uid;
    launcher.egid = peerGid;
    ProcessSpec target = launcher;
    target.executable = FileSpec{request.path, static_cast<uint16_t>(status.st_mode),
                                 static_cast<int64_t>(status.st_size), false};
    MessageBuilder message = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC);
    message.from(launcher).exec(target, {request.path});

    std::vector<uint64_t> mine;
    const size_t delivered = facility->deliver(message, [&](uint64_t seqNum) {
        mine.push_back(seqNum);
        std::lock_guard lock(mutex);
        pending.emplace(seqNum, std::nullopt);
    });
    if (delivered == 0) return "error no client judges executions\n";

    std::unique_lock lock(mutex);
    const bool done = changed.wait_for(lock, answerBound, [&] {
        if (stopping) return true;
        for (const uint64_t seqNum : mine)
            if (!pending.at(seqNum)) return false;
        return true;
    });
    bool deny = false;
    bool cache = true;
    uint64_t lastAnswer = receivedAt;
    bool complete = done && !stopping;
    for (const uint64_t seqNum : mine) {
        const auto answer = pending.at(seqNum);
        pending.erase(seqNum);
        if (!answer) {
            complete = false;
            continue;
        }
        deny = deny || answer->result == ES_AUTH_RESULT_DENY;
        cache = cache && answer->cache;
        lastAnswer = std::max(lastAnswer, answer->answeredAt);
    }
    if (!complete) return "error no answer\n";
    if (cache) cached[identity] = deny ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW;
    return std::string(deny ? "deny" : "allow") + " fresh " + std::to_string(lastAnswer - receivedAt) + "\n";
}

std::string FeedDriver::feedFolder() {
    return systemPath("/var/run/quillmark-es-feed/");
}

std::string FeedDriver::socketPath() {
    return feedFolder() + "feed";
}

std::unique_ptr<FeedDriver> FeedDriver::startIfEnabled(std::shared_ptr<Facility> facility) {
    if (environmentSetting(kSettingName).value_or("off") != "on") return nullptr;
    return std::make_unique<FeedDriver>(std::move(facility));
}

FeedDriver::FeedDriver(std::shared_ptr<Facility> facility, std::chrono::milliseconds answerBound)
    : state_(std::make_shared<State>(std::move(facility), answerBound)) {
    const std::string folder = feedFolder();
    socketPath_ = socketPath();
    sockaddr_un address{};
    if (socketPath_.size() >= sizeof address.sun_path)
        throw FeedDriverError("The feed socket's path is too long: " + socketPath_);
    prepareFolder(folder);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw FeedDriverError(systemError("Cannot make a socket"));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // A socket left by an earlier run; nobody else can write the folder.
    ::unlink(socketPath_.c_str());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw FeedDriverError(systemError("Cannot bind " + socketPath_));
    if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(socket.get(), 4) != 0) {
        ::unlink(socketPath_.c_str());
        throw FeedDriverError(systemError("Cannot listen on " + socketPath_));
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) {
        ::unlink(socketPath_.c_str());
        throw FeedDriverError(systemError("Cannot make an event descriptor"));
    }
    listener_ = std::move(socket);
    state_->facility->setObserver(state_);
    thread_ = std::thread([this] { serve(); });
}

FeedDriver::~FeedDriver() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    state_->facility->setObserver(nullptr);
    ::unlink(socketPath_.c_str());
}

void FeedDriver::serve() {
    for (;;) {
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;

        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            writeAll(connection.get(), "error not permitted\n");
            continue;
        }

        std::string buffer;
        char chunk[4096];
        for (bool open = true; open;) {
            pollfd both[2] = {{connection.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(both, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (both[1].revents) return;
            const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t end; open && (end = buffer.find('\n')) != std::string::npos;) {
                if (end > kLongestRequest) break;
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                std::string problem;
                const auto request = parseRequest(line, problem);
                const std::string answer =
                    request ? state_->judge(*request, peer.pid, peer.gid) : "error " + problem + "\n";
                open = writeAll(connection.get(), answer);
            }
            const size_t lineEnd = buffer.find('\n');
            if (open && std::min(lineEnd, buffer.size()) > kLongestRequest) {
                writeAll(connection.get(), "error request too long\n");
                open = false;
            }
        }
    }
}

}  // namespace qm::es
