#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/security/authorization/AuthorizationPlugin.h"

class QDialog;
class QLineEdit;

namespace qm::securityagent {

using namespace qm::authapi;

// A plug-in's view as the host shows it: each control of the layout in its
// order (labels as text, fields as line edits, a secure one hiding what is
// typed), then OK and Cancel. The fields keep their controls, so that what
// the user typed goes back into the plug-in's controls.
struct PluginViewDialog {
    std::unique_ptr<QDialog> dialog;
    std::vector<std::pair<std::shared_ptr<NSControl>, QLineEdit*>> fields;
    // The controls as the engine's driver is told of them.
    std::vector<std::string> controls;
};
PluginViewDialog makePluginViewDialog(const NSView* layout);

// The engine's own name-and-password dialog for a right.
std::unique_ptr<QDialog> makeCredentialsDialog(const std::string& right);
inline const std::vector<std::string> kCredentialsControls = {"label:User Name:", "textField",
                                                              "label:Password:", "secureTextField"};

// The title both dialogs carry.
inline constexpr const char* kDialogTitle = "Authorization";

}  // namespace qm::securityagent
