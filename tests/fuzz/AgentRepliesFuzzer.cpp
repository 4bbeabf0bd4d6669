// Any bytes as the agent's answer to the PAM module's question and to the
// authorization plug-in's two questions: a stand-in for the agent listens on
// the agent's service under a scratch system root, takes the question's frame
// and writes the bytes back, then ends the connection. The first byte picks
// the question. Whatever the bytes, the request completes (the module's
// semaphore is signalled, the plug-in's completion is completed) well within
// the bound, with nothing but a sanitizer report or a hang to show a fault.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "auth-plugins/AuthModule.h"
#include "auth-plugins/AuthModuleCommunication.h"
#include "auth-plugins/plugin/AuthPluginCommunication.h"
#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "shared/foundation/QMSemaphore.h"
#include "tests/fuzz/FuzzScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "com.quillmark.fuzz.agent";
// Far above what an answer takes here; reached only by a request left waiting.
constexpr auto kBound = 20s;

[[noreturn]] void replyFault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

bool anyPeer(const qm::XPCPeerCredentials&) {
    return true;
}

// The agent's service under a scratch root, for the life of the process.
class StandInAgent {
  public:
    StandInAgent() : root_(qm::fuzz::makeScratchFolder()) {
        ::setenv("QUILLMARK_ROOT", root_.c_str(), 1);
        fs::create_directories(qm::xpcServicesFolder());
        const auto path = qm::xpcServiceSocketPath(kService);
        sockaddr_un address{};
        if (!path || path->size() >= sizeof address.sun_path) replyFault("the service's path is too long");
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listening_ ||
            ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_.get(), 8) != 0)
            replyFault("no service socket");
    }
    ~StandInAgent() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Takes the connection the client made, reads its question and answers
    // with the bytes; the connection ends after them.
    void answer(const std::string& bytes) const {
        qm::UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) replyFault("the client did not connect");
        qm::xpc_wire::FrameReader reader(connection.get());
        if (!reader.next()) replyFault("the client sent no question");
        (void)qm::xpc_wire::sendBytes(connection.get(), bytes, {});
        ::shutdown(connection.get(), SHUT_RDWR);
    }

  private:
    fs::path root_;
    qm::UniqueFd listening_;
};

void askAsTheModule(const StandInAgent& agent, const std::string& bytes) {
    auto link = std::make_shared<qm::pam::AuthModuleCommunication>(kService, anyPeer);
    link->connect();
    if (!link->isConnected()) replyFault("the module did not connect");
    auto box = std::make_shared<qm::pam::ResultBox>(-1);
    auto semaphore = std::make_shared<qm::QMSemaphore>();
    link->isElevationAllowed("alex", true, box, semaphore);
    agent.answer(bytes);
    if (semaphore->waitMessageForCompletion(qm::DispatchTime::now() + kBound) !=
        qm::DispatchTimeoutResult::success)
        replyFault("the module's request never completed");
    link->stop();
}

void askAsThePlugin(const StandInAgent& agent, const std::string& bytes, bool credentials) {
    qm::authplugin::AuthPluginCommunication link(kService, anyPeer);
    link.connect();
    if (!link.isConnected()) replyFault("the plug-in did not connect");
    auto completion = std::make_shared<qm::authplugin::AuthRequestCompletion>();
    if (credentials)
        link.getAdminCredentials(completion);
    else
        link.isElevationAllowed("alex", "/usr/bin/tool", 4242, completion);
    agent.answer(bytes);
    if (completion->wait(qm::DispatchTime::now() + kBound) != qm::DispatchTimeoutResult::success)
        replyFault("the plug-in's request never completed");
    link.stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const StandInAgent agent;
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            askAsTheModule(agent, bytes);
            break;
        case 1:
            askAsThePlugin(agent, bytes, false);
            break;
        default:
            askAsThePlugin(agent, bytes, true);
            break;
    }
    return 0;
}
