#include "platform/endpoint-security/QMESFeedDriver.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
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

std::string executableOf(pid_t pid) {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string("/usr/bin/true") : path.string();
}

struct Request {
    uid_t uid = 0;
    std::string path;
    // How long after its delivery the message's deadline lies; none: the
    // facility's allowance.
    std::optional<std::chrono::milliseconds> within;
};

std::optional<Request> parseRequest(std::string_view line, std::string& problem) {
    constexpr std::string_view verb = "exec ";
    constexpr std::string_view verbWithin = "exec-within ";
    Request request;
    if (line.starts_with(verbWithin)) {
        line.remove_prefix(verbWithin.size());
        const size_t space = line.find(' ');
        const auto text = line.substr(0, space);
        uint32_t milliseconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        if (space == std::string_view::npos || text.empty() || error != std::errc() ||
            end != text.data() + text.size()) {
            problem = "bad deadline";
            return std::nullopt;
        }
        request.within = std::chrono::milliseconds(milliseconds);
        line.remove_prefix(space + 1);
    } else if (line.starts_with(verb)) {
        line.remove_prefix(verb.size());
    } else {
        problem = "unknown request";
        return std::nullopt;
    }
    const size_t space = line.find(' ');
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

    // One request waiting for the answers to its messages. Each has its own,
    // so that an answer wakes only the request it is for: with one for all,
    // every waiting request woke at each answer.
    struct Waiter {
        std::condition_variable answered;
        std::size_t outstanding = 0;
    };
    struct Pending {
        std::optional<Answer> answer;
        Waiter* waiter = nullptr;
    };

    std::mutex mutex;
    bool stopping = false;
    // The driver's own messages by sequence number, with their answer once in.
    std::unordered_map<uint64_t, Pending> pending;
    // Results the clients let the facility keep, by file identity.
    std::map<std::string, es_auth_result_t> cached;

    void answered(const Answer& answer) override {
        std::lock_guard lock(mutex);
        const auto it = pending.find(answer.seqNum);
        if (it == pending.end()) return;
        const bool first = !it->second.answer;
        it->second.answer = answer;
        // Notified with the lock held: the waiter is gone once it has taken
        // its messages out, which it does under the lock.
        if (first && --it->second.waiter->outstanding == 0) it->second.waiter->answered.notify_one();
    }

    // Wakes every waiting request, to find the driver stopping.
    void stop() {
        std::lock_guard lock(mutex);
        stopping = true;
        for (const auto& [seqNum, each] : pending) each.waiter->answered.notify_one();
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
    // The record names the file as it was when the request came, the way the
    // kernel's names the file it is about to run: a decision that finds
    // another at the path has to see that it does.
    target.executable = FileSpec{request.path, static_cast<uint16_t>(status.st_mode),
                                 static_cast<int64_t>(status.st_size), false, statusOf(status)};
    MessageBuilder message = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC);
    message.from(launcher).exec(target, {request.path});
    if (request.within)
        message.deadline(receivedAt +
                         static_cast<uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(*request.within).count()));

    std::vector<uint64_t> mine;
    Waiter waiter;
    const size_t delivered = facility->deliver(message, [&](uint64_t seqNum) {
        mine.push_back(seqNum);
        std::lock_guard lock(mutex);
        pending.emplace(seqNum, Pending{std::nullopt, &waiter});
        ++waiter.outstanding;
    });
    if (delivered == 0) return "error no client judges executions\n";

    std::unique_lock lock(mutex);
    const bool done =
        waiter.answered.wait_for(lock, answerBound, [&] { return stopping || waiter.outstanding == 0; });
    bool deny = false;
    bool cache = true;
    uint64_t lastAnswer = receivedAt;
    bool complete = done && !stopping;
    for (const uint64_t seqNum : mine) {
        const auto answer = pending.at(seqNum).answer;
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
    // Observing before the first request can come, so that no answer is missed.
    state_->facility->setObserver(state_);
    try {
        socket_ = std::make_unique<FeedSocket>(
            feedFolder(), kLongestRequest, [state = state_](std::string_view line, const ucred& peer) {
                std::string problem;
                const auto request = parseRequest(line, problem);
                return request ? state->judge(*request, peer.pid, peer.gid) : "error " + problem + "\n";
            });
    } catch (const FeedSocketError& error) {
        state_->facility->setObserver(nullptr);
        throw FeedDriverError(error.what());
    }
}

FeedDriver::~FeedDriver() {
    state_->stop();
    socket_.reset();
    state_->facility->setObserver(nullptr);
}

}  // namespace qm::es
