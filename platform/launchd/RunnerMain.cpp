// The launch runner: starts the launch jobs of the system root's daemon and
// agent folders and those launchctl loads, daemons as root and agents as
// every user with a graphical session on the seat.
//
//   qm-launch-runner [--log FILE]
//
// Runs as root, under QUILLMARK_ROOT when set. Lines go to FILE (appended)
// or to standard error, and so does what its jobs write to their standard
// output and error, a line at a time under the job's name: a job, as on a
// machine, never writes to the terminal the runner was started from, nor a
// line that reads as the runner's own. It takes launchctl's requests on its
// socket, which appears only once it listens; SIGTERM or SIGINT ends every
// job (SIGTERM, SIGKILL after 10 seconds) and then the runner, with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/identity/SeatSessions.h"
#include "platform/launchd/JobProcess.h"
#include "platform/launchd/LaunchControl.h"
#include "platform/launchd/LaunchRunner.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/BoundedLogFile.h"
#include "platform/root/PeerLogLimiter.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm::launchd {
namespace {

using namespace std::chrono_literals;
constexpr auto kStopBound = 10s;
// A job's line longer than this is logged in pieces of this length.
constexpr std::size_t kLongestJobLine = 4096;
// A request is one short line, sent at once: a peer gets this long to send it
// and take the answer, and a line no longer than this.
constexpr auto kRequestBound = 2s;
constexpr std::size_t kLongestRequest = 8192;
// Connections one user holds open at once; more are closed unanswered, so
// that one user's never crowd out another's.
constexpr std::size_t kConnectionsPerUser = 16;

// The log file's bound. Its lines come from every user, through refusals and
// through the output of the jobs a user may start, so it is bounded however
// much they write: past the bound the file becomes "<FILE>.1", replacing the
// one before, and a fresh file takes the newest lines. Many days of a
// machine's ordinary lines fit, and the log collector takes both files whole.
constexpr std::uint64_t kMaximumLogBytes = std::uint64_t{8} << 20;

// None when the lines go to standard error.
std::optional<BoundedLogFile> logFile;

void writeLine(const std::string& text) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    const std::string line = stamp + text + "\n";
    if (logFile)
        (void)logFile->write(line);
    else
        (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Whether `ancestor` is `pid` or one of its ancestors.
bool isAncestor(pid_t ancestor, pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor) return true;
        const auto parent = ProcProcessInfoSource::parentPid(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

std::set<std::string> graphicalSessionUsers() {
    std::set<std::string> users;
    for (const auto& session : seatSessions())
        if (session.graphical()) users.insert(session.user);
    return users;
}

class Runner {
  public:
    Runner()
        : runner_(LaunchRunner::Actions{
              [this](const LaunchJob& job, const std::string& user) { return start(job, user); },
              [](pid_t pid, int signal) { ::kill(pid, signal); }, [] { return LaunchRunner::Clock::now(); },
              [this](const std::string& line) { logForPeer(line); }, nullptr}) {}

    int run() {
        sigset_t handled;
        sigemptyset(&handled);
        for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
        ::sigprocmask(SIG_BLOCK, &handled, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        signals_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!signals_) return fail("signalfd", errno);
        if (const int error = listen()) return fail(socketPath_, error);

        runner_.setSessionUsers(graphicalSessionUsers());
        runner_.loadFolder(systemPath(kDaemonFolder));
        runner_.loadFolder(systemPath(kAgentFolder));
        writeLine("Launch runner: Listening at " + socketPath_);

        while (!stopRequested_) {
            int timeout = -1;
            if (const auto next = runner_.nextRestart()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - LaunchRunner::Clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            // A user's left-out refusals are summed up when his window ends,
            // whether or not he asks again.
            if (const auto due = refusals_.flushEnded()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - PeerLogLimiter::monotonicNow());
                const int bound = static_cast<int>(std::max<long>(0, left.count()));
                if (timeout < 0 || bound < timeout) timeout = bound;
            }
            if (!sessions_.complete() && (timeout < 0 || timeout > 2000)) timeout = 2000;
            if (const auto due = nextClientDeadline()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
                const int bound = static_cast<int>(std::max<long>(0, left.count()));
                if (timeout < 0 || bound < timeout) timeout = bound;
            }
            std::vector<pollfd> watched{
                {signals_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {sessions_.fd(), POLLIN, 0}};
            const std::size_t firstOutput = watched.size();
            for (const auto& [fd, output] : outputs_) watched.push_back({fd, POLLIN, 0});
            const std::size_t firstClient = watched.size();
            for (const auto& [fd, client] : clients_)
                if (client.phase != Client::Phase::stopping)
                    watched.push_back(
                        {fd, static_cast<short>(client.phase == Client::Phase::reading ? POLLIN : POLLOUT),
                         0});
            if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR)
                return fail("poll", errno);
            for (std::size_t i = firstOutput; i < firstClient; ++i)
                if (watched[i].revents) takeOutput(watched[i].fd);
            if (watched[0].revents) takeSignals();
            if (watched[2].revents || !sessions_.complete()) {
                sessions_.drain();
                runner_.setSessionUsers(graphicalSessionUsers());
            }
            for (std::size_t i = firstClient; i < watched.size(); ++i)
                if (watched[i].revents) serveClient(watched[i].fd);
            if (watched[1].revents) acceptClients();
            serveDeadlines();
            runner_.startDueRestarts();
        }
        waitForEnds(runner_.stopAll());
        // What the ended jobs wrote last; a descendant that outlives its job
        // and still holds the pipe is not waited for.
        for (auto it = outputs_.begin(); it != outputs_.end();) takeOutput((it++)->first);
        // After the jobs' last lines, which a user's share may still count.
        refusals_.flushAll();
        ::unlink(socketPath_.c_str());
        writeLine("Launch runner: Stopped");
        return 0;
    }

  private:
    // A line of the launch jobs' logic: while a user's request is served,
    // it is his, in his share of refusals when it refuses his job file
    // (every such line of the logic starts so), else in his share of
    // ordinary lines, so that his refusals never withhold what was done.
    void logForPeer(const std::string& line) {
        if (!servedPeer_ || *servedPeer_ == 0) return writeLine(line);
        const bool refusal = line.starts_with("Launch runner: Refused ");
        refusals_.log(*servedPeer_, line,
                      refusal ? PeerLogLimiter::Kind::refusal : PeerLogLimiter::Kind::line);
    }

    int fail(const std::string& what, int error) {
        writeLine("Launch runner: " + what + ": " + std::strerror(error));
        return 1;
    }

    std::optional<pid_t> start(const LaunchJob& job, const std::string& user) {
        const std::string account = user.empty() ? "root" : user;
        auto entry = lookUpJobUser(account);
        if (!entry && user.empty()) entry = JobUser{"root", 0, 0, "/", "/bin/sh", {0}};
        if (!entry) {
            writeLine("Launch runner: Cannot start " + job.label + " for " + user + ": no such user");
            return std::nullopt;
        }
        try {
            // An agent job runs in its user's session, whose runtime folder it gets; a daemon has none.
            const std::string runtimeFolder = user.empty() ? "" : prepareRuntimeFolder(*entry).value_or("");
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
                throw std::system_error(errno, std::system_category(), "pipe");
            UniqueFd reading(ends[0]);
            const UniqueFd writing(ends[1]);
            // The job's end blocks when the runner falls behind, rather than losing lines.
            ::fcntl(writing.get(), F_SETFL, 0);
            const pid_t pid = startJobProcess(
                job, *entry, jobEnvironment(*entry, environment_, runtimeFolder), writing.get());
            const std::string name = user.empty() ? job.label : job.label + " for " + user;
            const int fd = reading.get();
            outputs_.emplace(
                fd,
                JobOutput{std::move(reading), name + " (pid " + std::to_string(pid) + "): ", {}, entry->uid});
            return pid;
        } catch (const std::system_error& error) {
            writeLine("Launch runner: Cannot start " + job.label + ": " + error.what());
            return std::nullopt;
        }
    }

    // Logs the complete lines a job wrote, each under its name; at the end
    // of the pipe the rest too, and the pipe is closed.
    void takeOutput(int fd) {
        const auto found = outputs_.find(fd);
        if (found == outputs_.end()) return;
        JobOutput& output = found->second;
        bool ended = false;
        char buffer[4096];
        // A bounded share at a time: a job that writes without end must not
        // keep the runner from its requests and signals.
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                output.pending.append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            ended = count == 0 || errno != EAGAIN;
            break;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = output.pending.find('\n', start);
            if (end == std::string::npos && output.pending.size() - start < kLongestJobLine) break;
            const std::size_t length =
                end == std::string::npos ? kLongestJobLine : std::min(end - start, kLongestJobLine);
            logOutput(output, output.name + output.pending.substr(start, length));
            start += length + (end == start + length ? 1 : 0);
        }
        output.pending.erase(0, start);
        if (!ended) return;
        if (!output.pending.empty()) logOutput(output, output.name + output.pending);
        outputs_.erase(found);
    }

    // 0 once the socket takes connections under its final name.
    int listen() {
        socketPath_ = systemPath(kControlSocket);
        const std::filesystem::path folder = std::filesystem::path(socketPath_).parent_path();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        const std::string making = socketPath_ + ".new";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (making.size() >= sizeof address.sun_path) return ENAMETOOLONG;
        std::memcpy(address.sun_path, making.c_str(), making.size() + 1);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener_) return errno;
        ::unlink(making.c_str());
        // Every local user may ask; each request is judged by the kernel's
        // record of who sent it.
        const mode_t mask = ::umask(0111);
        const int bound =
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::umask(mask);
        if (bound != 0 || ::listen(listener_.get(), 16) != 0) return errno;
        // Appearing under its name only now, the socket tells a waiting
        // caller the runner takes requests.
        if (::rename(making.c_str(), socketPath_.c_str()) != 0) return errno;
        return 0;
    }

    void takeSignals() {
        signalfd_siginfo info{};
        while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) stopRequested_ = true;
        }
        reapChildren();
    }

    void reapChildren() {
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            awaited_.erase(pid);
            for (auto& [fd, client] : clients_) client.stopping.erase(pid);
            // The end of a process a user's unload stopped is his line too.
            const auto stoppedFor = stoppedFor_.find(pid);
            if (stoppedFor != stoppedFor_.end()) {
                servedPeer_ = stoppedFor->second;
                stoppedFor_.erase(stoppedFor);
            }
            runner_.processExited(pid, status);
            servedPeer_.reset();
        }
    }

    // Waits for the processes to end, SIGKILL after the bound.
    void waitForEnds(const std::vector<pid_t>& pids) {
        awaited_.insert(pids.begin(), pids.end());
        reapChildren();
        const auto deadline = std::chrono::steady_clock::now() + kStopBound;
        while (!awaited_.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // The ending jobs' last lines are taken meanwhile: a job blocked
            // writing to a full pipe would never end.
            std::vector<pollfd> watched{{signals_.get(), POLLIN, 0}};
            for (const auto& [fd, output] : outputs_) watched.push_back({fd, POLLIN, 0});
            ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
            for (std::size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents) takeOutput(watched[i].fd);
            takeSignals();
        }
        for (const pid_t pid : std::set<pid_t>(awaited_)) {
            writeLine("Launch runner: pid " + std::to_string(pid) + " did not end on SIGTERM; killing it");
            ::kill(pid, SIGKILL);
            int status = 0;
            if (::waitpid(pid, &status, 0) == pid) runner_.processExited(pid, status);
        }
        awaited_.clear();
    }

    // Each peer's request is read, answered and sent as the peer allows,
    // between the runner's other work: a peer that sends slowly, or never,
    // or takes no answer, holds up nobody else's request.
    struct Client {
        enum class Phase { reading, stopping, sending };
        UniqueFd connection;
        ucred peer{};
        Phase phase = Phase::reading;
        std::string request;
        // When the request must have come, the unload's processes ended
        // (SIGKILL then), or the answer been taken.
        std::chrono::steady_clock::time_point deadline;
        // An unload's processes, still ending; its reply waits for them.
        std::set<pid_t> stopping;
        bool killed = false;
        ControlReply reply;
        std::string answer;  // the reply's line, still to be sent
    };

    void acceptClients() {
        for (;;) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) return;
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) continue;
            const auto open = std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
                return entry.second.peer.uid == peer.uid;
            });
            if (static_cast<std::size_t>(open) >= kConnectionsPerUser) {
                if (crowdedUsers_.insert(peer.uid).second)
                    refusals_.log(peer.uid, "Launch runner: Closed a connection of uid " +
                                                std::to_string(peer.uid) + " (pid " +
                                                std::to_string(peer.pid) +
                                                "): " + std::to_string(kConnectionsPerUser) +
                                                " of its user's are open already");
                continue;
            }
            const int fd = connection.get();
            Client& client = clients_[fd];
            client.connection = std::move(connection);
            client.peer = peer;
            client.deadline = std::chrono::steady_clock::now() + kRequestBound;
        }
    }

    void serveClient(int fd) {
        const auto found = clients_.find(fd);
        if (found == clients_.end()) return;
        Client& client = found->second;
        if (client.phase == Client::Phase::sending) return send(client);
        char buffer[1024];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (count > 0) client.request.append(buffer, static_cast<std::size_t>(count));
        if (count > 0 && !client.request.ends_with('\n') && client.request.size() < kLongestRequest) return;
        answer(client);
    }

    void answer(Client& client) {
        const ucred& peer = client.peer;
        const auto request = parseRequest(client.request);
        if (!request) return reply(client, {1, "not a request"});
        std::string user;
        if (peer.uid != 0) {
            const auto name = userNamed(peer.uid);
            if (!name) {
                refusals_.log(peer.uid, "Launch runner: Refused a request of uid " +
                                            std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
                                            "): no such user");
                return reply(client, {1, "uid " + std::to_string(peer.uid) + " has no account"});
            }
            user = *name;
        }
        if (request->verb == "list") {
            std::vector<std::pair<std::string, std::string>> entries;
            for (const auto& listed : runner_.list(user))
                entries.emplace_back(listed.pid ? std::to_string(*listed.pid) : "-", listed.label);
            return reply(client, {0, formatListing(entries)});
        }
        const bool load = request->verb == "load";
        // What the runner says of a user's job files while it serves his
        // request is his to hold to his share.
        servedPeer_ = peer.uid;
        LaunchRunner::Result result =
            user.empty() ? (load ? runner_.load(request->path) : runner_.unload(request->path))
            : load       ? runner_.loadForUser(request->path, user)
                         : runner_.unloadForUser(request->path, user,
                                                 [&](pid_t instance) { return isAncestor(instance, peer.pid); });
        servedPeer_.reset();
        if (!user.empty() && result.status != 0)
            refusals_.log(peer.uid, "Launch runner: Refused a request of " + user + " (uid " +
                                        std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) +
                                        "): " + request->verb + " " + result.message);
        if (result.stopping.empty()) return reply(client, {result.status, result.message});
        if (peer.uid != 0)
            for (const pid_t pid : result.stopping) stoppedFor_[pid] = peer.uid;
        // An unload answers once the job's processes are gone, so that a
        // load right after it starts the job afresh; other peers are served
        // meanwhile.
        client.phase = Client::Phase::stopping;
        client.reply = {result.status, result.message};
        client.stopping.insert(result.stopping.begin(), result.stopping.end());
        client.deadline = std::chrono::steady_clock::now() + kStopBound;
        reapChildren();
    }

    // The answer goes as the peer takes it, within the request's bound.
    void reply(Client& client, const ControlReply& answer) {
        client.phase = Client::Phase::sending;
        client.answer = formatReply(answer);
        client.deadline = std::chrono::steady_clock::now() + kRequestBound;
        send(client);
    }

    void send(Client& client) {
        const ssize_t sent =
            ::send(client.connection.get(), client.answer.data(), client.answer.size(), MSG_NOSIGNAL);
        if (sent > 0) client.answer.erase(0, static_cast<std::size_t>(sent));
        if (client.answer.empty() || (sent < 0 && errno != EAGAIN && errno != EINTR))
            close(client.connection.get());
    }

    void close(int fd) {
        const auto found = clients_.find(fd);
        if (found == clients_.end()) return;
        crowdedUsers_.erase(found->second.peer.uid);
        clients_.erase(found);
    }

    // Unloads whose processes ended are answered; processes that outlast
    // the bound are killed, and the answer waits for their end, which
    // SIGKILL brings. A request not sent in time is answered as none; an
    // answer not taken in time is dropped.
    void serveDeadlines() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<int> fds;
        for (const auto& [fd, client] : clients_) fds.push_back(fd);
        for (const int fd : fds) {
            const auto found = clients_.find(fd);
            if (found == clients_.end()) continue;
            Client& client = found->second;
            switch (client.phase) {
                case Client::Phase::reading:
                    if (now >= client.deadline) answer(client);
                    break;
                case Client::Phase::stopping:
                    if (client.stopping.empty()) {
                        reply(client, client.reply);
                    } else if (now >= client.deadline && !client.killed) {
                        for (const pid_t pid : client.stopping) {
                            writeLine("Launch runner: pid " + std::to_string(pid) +
                                      " did not end on SIGTERM; killing it");
                            ::kill(pid, SIGKILL);
                        }
                        client.killed = true;
                    }
                    break;
                case Client::Phase::sending:
                    if (now >= client.deadline) close(fd);
                    break;
            }
        }
    }

    // When the loop must wake for a peer at the latest; none when no peer waits on time.
    std::optional<std::chrono::steady_clock::time_point> nextClientDeadline() const {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [fd, client] : clients_) {
            if (client.phase == Client::Phase::stopping && client.killed) continue;
            if (!next || client.deadline < *next) next = client.deadline;
        }
        return next;
    }

    // The account of a uid, as the jobs' users are looked up.
    static std::optional<std::string> userNamed(uid_t uid) {
        try {
            for (const auto& record : accountDirectory()->usersWithUniqueID(std::to_string(uid)))
                return record.name;
        } catch (const std::exception&) {
            // A directory that cannot answer knows no such user.
        }
        return std::nullopt;
    }

    // What a job writes, read from a pipe of its own.
    struct JobOutput {
        UniqueFd pipe;
        std::string name;     // the prefix of its lines
        std::string pending;  // the start of a line not yet ended
        uid_t uid = 0;        // whose process writes them
    };

    // A user's job writes what he makes it write (its output is his to open
    // through /proc): its lines are his share of job lines, apart from the
    // runner's lines about his requests, which a chatty job must not withhold.
    void logOutput(const JobOutput& output, const std::string& line) {
        if (output.uid == 0) return writeLine(line);
        refusals_.log(output.uid, line, PeerLogLimiter::Kind::output);
    }

    LaunchRunner runner_;
    std::vector<std::string> environment_ = currentEnvironment();
    std::map<int, JobOutput> outputs_;  // by the pipe's descriptor
    SessionRecordWatcher sessions_;
    UniqueFd signals_;
    UniqueFd listener_;
    std::string socketPath_;
    std::set<pid_t> awaited_;
    std::map<int, Client> clients_;  // by the connection's descriptor
    std::set<uid_t> crowdedUsers_;   // told once in the log until one of theirs closes
    bool stopRequested_ = false;
    // What a user's requests make the runner say, at a bounded rate per user.
    PeerLogLimiter refusals_{"Launch runner: ", writeLine};
    std::optional<uid_t> servedPeer_;    // whose request is being served
    std::map<pid_t, uid_t> stoppedFor_;  // the processes users' unloads stopped, until their end
};

}  // namespace
}  // namespace qm::launchd

int main(int argc, char** argv) {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    using namespace qm::launchd;
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            logPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: qm-launch-runner [--log FILE]\n");
            return 64;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "qm-launch-runner: runs as root: it starts daemons as root and agents as their users\n");
        return 1;
    }
    if (!logPath.empty()) {
        // Root's log, in a folder no other user may write and never through a link.
        const std::filesystem::path path(logPath);
        const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
        qm::BoundedLogFile::Options options;
        options.maximumBytes = kMaximumLogBytes;
        logFile.emplace([folder] { return qm::BoundedLogFile::openFolder(folder, {}); },
                        path.filename().string(), std::move(options));
        if (!logFile->open()) {
            std::fprintf(stderr, "qm-launch-runner: %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    Runner runner;
    return runner.run();
}
