// Asks the filter configuration service through NEFilterManager, as an
// application of the user who runs it would, and prints "ok" or the error:
//
//   qm-ne-configuration-client on|off|remove|load [description]
//
// "on" saves the product's configuration enabled, "off" disabled, with the
// given description or the product's name; these and "remove" ask whether
// the load before worked or not, as a user's own program may. "load" prints
// "enabled" or "disabled" or "none" after "ok".
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "platform/network-extension/NEFilterManager.h"

namespace {

std::optional<qm::NSError> await(void (qm::NEFilterManager::*call)(qm::NEFilterManager::Completion),
                                 qm::NEFilterManager& manager) {
    std::promise<std::optional<qm::NSError>> done;
    (manager.*call)([&done](const std::optional<qm::NSError>& error) { done.set_value(error); });
    return done.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    using qm::NEFilterManager;
    const std::string verb = argc == 2 || argc == 3 ? argv[1] : "";
    const std::string description = argc == 3 ? argv[2] : "Quillmark";
    if (verb != "on" && verb != "off" && verb != "remove" && verb != "load") {
        std::fprintf(stderr, "usage: qm-ne-configuration-client on|off|remove|load [description]\n");
        return 64;
    }
    NEFilterManager manager;
    std::optional<qm::NSError> error = await(&NEFilterManager::loadFromPreferences, manager);
    std::string detail;
    if (verb == "load") {
        if (!error)
            detail = !manager.providerConfiguration() ? " none"
                     : manager.isEnabled()            ? " enabled"
                                                      : " disabled";
    } else if (verb == "remove") {
        error = await(&NEFilterManager::removeFromPreferences, manager);
    } else {
        manager.setProviderConfiguration(qm::NEFilterProviderConfiguration{true, false});
        manager.setLocalizedDescription(description);
        manager.setEnabled(verb == "on");
        error = await(&NEFilterManager::saveToPreferences, manager);
    }
    if (error) {
        std::printf("%s\n", error->localizedDescription.c_str());
        return 1;
    }
    std::printf("ok%s\n", detail.c_str());
    return 0;
}
