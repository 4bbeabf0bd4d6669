// Any bytes as what arrives on one end of a link between the agent and a
// companion program (the first byte picks the end), read frame by frame with
// that end's bounds, as every program reads its links: each frame's values are
// decoded and checked against the protocol's methods. A frame the reader takes
// must be a JSON object within the bounds, and its values, once taken, must
// encode and decode to themselves; the frame itself, written again, must be
// read back the same.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCWire.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace {

using qm::AgentMessageProtocols;
using qm::XPCInterface;
namespace wire = qm::xpc_wire;

[[noreturn]] void frameFault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

// One end of one link: the protocol whose messages it takes, or whose
// replies it reads.
struct LinkEnd {
    const XPCInterface* protocol;
    bool readsMessages;
};

const std::vector<LinkEnd>& linkEnds() {
    static const std::vector<LinkEnd> ends = {
        // The companions' own ends: messages of their reverse protocols,
        // replies of the agent's.
        {&AgentMessageProtocols::uiAgentReverse(), true},
        {&AgentMessageProtocols::appReverse(), true},
        {&AgentMessageProtocols::healthServiceReverse(), true},
        {&AgentMessageProtocols::baselineScannerReverse(), true},
        {&AgentMessageProtocols::uiAgentV2(), false},
        {&AgentMessageProtocols::appV2(), false},
        {&AgentMessageProtocols::healthService(), false},
        {&AgentMessageProtocols::baselineScanner(), false},
        {&AgentMessageProtocols::authModule(), false},
        {&AgentMessageProtocols::authPlugin(), false},
    };
    return ends;
}

// The frames of the bytes as one reader of those bounds takes them, and
// whether the reader judged the stream broken.
std::vector<wire::Frame> framesOf(const std::string& bytes, wire::FrameLimits limits, bool& broken) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) frameFault("no socket pair");
    qm::UniqueFd reading(ends[0]);
    {
        qm::UniqueFd writing(ends[1]);
        const int size = static_cast<int>(bytes.size()) + 4096;
        ::setsockopt(writing.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(reading.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t now = ::send(writing.get(), bytes.data() + written, bytes.size() - written,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (now <= 0) break;  // what the socket does not take is not read either
            written += static_cast<std::size_t>(now);
        }
    }
    wire::FrameReader reader(reading.get(), limits);
    std::vector<wire::Frame> frames;
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    broken = !reader.fault().empty();
    return frames;
}

std::string valuesText(const std::vector<qm::XPCValue>& values) {
    std::vector<int> descriptors;
    return wire::encodeValues(values, descriptors).dump();
}

void checkValues(const LinkEnd& end, const wire::Frame& frame) {
    const auto& body = frame.body;
    const auto arguments = body.find("a");
    if (arguments == body.end()) return;
    std::vector<qm::UniqueFd> none;
    const auto values = wire::decodeValues(*arguments, none);
    if (!values) return;
    // Values taken encode and decode to themselves.
    const std::string text = valuesText(*values);
    std::vector<qm::UniqueFd> again;
    const auto decoded = wire::decodeValues(nlohmann::json::parse(text), again);
    if (!decoded || valuesText(*decoded) != text) frameFault("values do not decode to themselves");
    if (end.readsMessages) {
        const auto selector = body.find("s");
        if (selector == body.end() || !selector->is_string()) return;
        if (const auto* method = end.protocol->method(selector->get<std::string>()))
            (void)XPCInterface::matches(method->arguments, *values);
    } else {
        // A reply names no method: it fits one of the protocol's replies or none.
        for (const char* selector :
             {"isElevationAllowedWithUsername:isSudoProcess:withReply:",
              "isElevationAllowedWithUsername:processPath:pid:withReply:", "getAdminCredentialsWithReply:",
              "loadSettingsWithReply:", "isUninstallAllowedWithReply:", "blockedFilesListWithReply:",
              "getNotificationsRefreshTimeWithReply:", "handshakeWithAgentPid:withReply:"})
            if (const auto* method = end.protocol->method(selector))
                (void)XPCInterface::matches(method->reply, *values);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const LinkEnd& end = linkEnds()[data[0] % linkEnds().size()];
    const auto& bounds = end.protocol->bounds();
    const wire::FrameLimits limits{end.readsMessages ? bounds.message : bounds.reply, bounds.depth};
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool broken = false;
    const auto frames = framesOf(bytes, limits, broken);
    for (const auto& frame : frames) {
        if (!frame.body.is_object()) frameFault("a frame that is no object was taken");
        if (!frame.descriptors.empty()) frameFault("a frame took descriptors no one sent");
        checkValues(end, frame);
        // The frame written again is read back as it was.
        const auto again = wire::frameBytes(frame.body, 0);
        if (!again || again->size() - 5 > limits.frameSize) continue;
        bool brokenAgain = false;
        const auto reread = framesOf(*again, limits, brokenAgain);
        if (brokenAgain || reread.size() != 1 || reread[0].body != frame.body)
            frameFault("a frame written again reads back otherwise");
    }
    return 0;
}
