// The security agent host: started by the authorization engine for one user,
// as the host's service account, with its connection to the engine on
// descriptor 3. Messages are lines of JSON each way.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/root/EnvironmentSetting.h"
#include "platform/security/authorization/security-agent/SecurityAgentHost.h"
#include "platform/ui/WindowStyle.h"

namespace {

constexpr int kEngineSocket = 3;

// The toolkit asks for a runtime folder at its start and, given none (the
// engine gives the host no session of its own), makes "runtime-<user>" in
// the temporary folder and leaves it there for good. The host makes its own,
// only its user's, and removes it at whichever end it comes to.
class OwnRuntimeFolder {
  public:
    OwnRuntimeFolder() {
        const auto given = qm::environmentSetting("XDG_RUNTIME_DIR");
        if (given && !given->empty()) return;
        std::string pattern = (qm::temporaryDirectory() / "quillmark-security-agent-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~OwnRuntimeFolder() { remove(); }
    OwnRuntimeFolder(const OwnRuntimeFolder&) = delete;
    OwnRuntimeFolder& operator=(const OwnRuntimeFolder&) = delete;

    void remove() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

  private:
    std::string path_;
};

OwnRuntimeFolder* runtimeFolder = nullptr;

[[noreturn]] void end(int status) {
    if (runtimeFolder) runtimeFolder->remove();
    ::_exit(status);
}

// The engine ends a host with SIGTERM; the signal is written to a pipe that
// the main loop reads, so that the host ends there, its folder removed.
int endSignals[2] = {-1, -1};

void signalled(int number) {
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(endSignals[1], &byte, 1);
}

void sendLine(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(kEngineSocket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) end(0);
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    OwnRuntimeFolder ownRuntimeFolder;
    runtimeFolder = &ownRuntimeFolder;
    if (::pipe2(endSignals, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction ending {};
    ending.sa_handler = signalled;
    ::sigemptyset(&ending.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &ending, nullptr);

    QApplication application(argc, argv);
    qm::WindowStyle::apply(application);
    QSocketNotifier endNotifier(endSignals[0], QSocketNotifier::Read);
    QObject::connect(&endNotifier, &QSocketNotifier::activated, [] { end(0); });

    qm::securityagent::SecurityAgentHost host(sendLine);
    std::string buffer;
    std::deque<nlohmann::json> waiting;
    bool busy = false;
    QSocketNotifier notifier(kEngineSocket, QSocketNotifier::Read);
    // A press arrives while a dialog runs its own loop: it is handled at
    // once; every other request waits for the one before it.
    std::function<void()> drain = [&] {
        while (!busy && !waiting.empty()) {
            auto message = std::move(waiting.front());
            waiting.pop_front();
            busy = true;
            host.handle(message);
            busy = false;
        }
    };
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t n = ::recv(kEngineSocket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) end(0);
        if (n < 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > (1u << 20)) end(1);
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
            buffer.erase(0, end + 1);
            if (!message.is_object()) continue;
            if (message.value("op", "") == "press")
                host.handle(message);
            else
                waiting.push_back(std::move(message));
        }
        drain();
    });
    return application.exec();
}
