// The security agent host: started by the authorization engine for one user,
// as the host's service account, with its connection to the engine on
// descriptor 3. Messages are lines of JSON each way.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/security/authorization/security-agent/SecurityAgentHost.h"
#include "platform/ui/WindowStyle.h"

namespace {

constexpr int kEngineSocket = 3;

void sendLine(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(kEngineSocket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) ::_exit(0);
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    QApplication application(argc, argv);
    qm::WindowStyle::apply(application);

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
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ::_exit(0);
        if (n < 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > (1u << 20)) ::_exit(1);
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
