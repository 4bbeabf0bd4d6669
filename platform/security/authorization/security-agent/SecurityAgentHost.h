#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/security/authorization/AuthorizationPlugin.h"

class QDialog;

namespace qm::securityagent {

using namespace qm::authapi;

// One evaluation's state inside the host: what the plug-in's calls read and
// write. The engine gets the context back when the mechanism is done.
struct HostEvaluation {
    std::map<std::string, std::string> hints;
    std::map<std::string, std::string> context;
    std::optional<AuthorizationResult> result;
    SFAuthorizationPluginView* view = nullptr;
    // Values handed out stay put until the evaluation ends.
    std::vector<std::unique_ptr<std::pair<std::string, AuthorizationValue>>> handedOut;
};

// The host's work: plug-ins loaded once each from the root-owned plug-in
// folder, a mechanism per evaluation, dialogs shown with Qt. Messages come
// from the engine one at a time; `send` writes one to it.
class SecurityAgentHost {
  public:
    using Send = std::function<void(const nlohmann::json&)>;
    explicit SecurityAgentHost(Send send);
    ~SecurityAgentHost();

    // A request of the engine ("invoke", "credentials") or the driver's
    // button press ("press") for the dialog shown now.
    void handle(const nlohmann::json& message);

  private:
    struct LoadedPlugin {
        AuthorizationPluginRef plugin = nullptr;
        const AuthorizationPluginInterface* interface = nullptr;
    };
    const LoadedPlugin* plugin(const std::string& name);
    void invoke(const nlohmann::json& message);
    void credentials(const nlohmann::json& message);
    // Shows the dialog and runs until a button ends it: its button and the
    // texts of its fields.
    std::pair<int, std::vector<std::string>> runDialog(QDialog& dialog, const std::string& kind,
                                                       const std::vector<std::string>& controls);

    Send send_;
    std::map<std::string, LoadedPlugin> plugins_;
    QDialog* shown_ = nullptr;
    std::function<void(int, const std::vector<std::string>&)> press_;
};

}  // namespace qm::securityagent
