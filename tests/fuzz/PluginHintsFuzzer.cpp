// Any bytes as what the authorization engine hands the plug-in: the hints of
// one evaluation (the right, the client's path and pid) and the user name and
// password typed into the context. The bytes are cut at NUL bytes into those
// five values; the first byte says which of them the engine has. Every value
// the plug-in reads as text is well-formed UTF-8, the repair of the engine's
// bytes; a pid comes only from four bytes or more; a context value written
// back reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth-plugins/plugin/AuthPlugin.h"
#include "auth-plugins/plugin/AuthPluginHelper.h"
#include "auth-plugins/plugin/testing/FakeAuthorizationEngine.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMUTF8.h"

namespace {

using qm::authplugin::testing::FakeAuthorizationEngine;

[[noreturn]] void hintFault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

void expectRepaired(const std::optional<std::string>& read, const std::optional<std::string>& given,
                    const char* what) {
    if (read.has_value() != given.has_value()) hintFault(what);
    if (!read) return;
    if (!qm::isValidUTF8(*read) || *read != qm::utf8Repaired(*given)) hintFault(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t present = data[0];
    std::vector<std::string> parts(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 5)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    parts.resize(5);
    const auto given = [&](std::size_t index) -> std::optional<std::string> {
        if ((present & (1u << index)) == 0) return std::nullopt;
        return parts[index];
    };

    FakeAuthorizationEngine engine;
    engine.setHint("authorize-right", given(0));
    engine.setHint("client-path", given(1));
    engine.setHint("client-pid", given(2));
    engine.setContext("username", given(3));
    engine.setContext("password", given(4));
    const qm::authplugin::AuthorizationPluginInterface* interface = nullptr;
    qm::authplugin::AuthPluginCollaborators collaborators;
    collaborators.clock = qm::currentClock();
    const auto plugin = std::make_shared<qm::authplugin::AuthPlugin>(engine.callbacks(), &interface,
                                                                     std::move(collaborators));
    const qm::authplugin::AuthPluginHelper helper(plugin, engine.engine());

    expectRepaired(helper.getAuthorizationRight(), given(0), "the right read otherwise");
    expectRepaired(helper.getClientPath(), given(1), "the client's path read otherwise");
    expectRepaired(helper.getContextValue("username"), given(3), "the user name read otherwise");
    expectRepaired(helper.getContextValue("password"), given(4), "the password read otherwise");
    const auto pid = helper.getClientPid();
    const auto pidBytes = given(2);
    if (pid.has_value() != (pidBytes && pidBytes->size() >= sizeof(std::int32_t)))
        hintFault("a pid read from too few bytes, or not read");
    if (pid) {
        std::int32_t expected = 0;
        std::memcpy(&expected, pidBytes->data(), sizeof expected);
        if (*pid != expected) hintFault("the pid read otherwise");
    }

    // What the plug-in writes into the context: refused unless it is text.
    const std::string& written = parts[3];
    const bool taken = helper.setContextValue("written", written) == 0;
    if (taken != qm::isValidUTF8(written)) hintFault("a context value taken or refused wrongly");
    if (taken && engine.context("written") != std::optional<std::string>(written))
        hintFault("a context value read back otherwise");
    return 0;
}
