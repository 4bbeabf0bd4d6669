/*
 * Connects the authorization engine's C interface to the plug-in's C++ objects. Creation builds a
 * plug-in, hands the engine a function table and returns an opaque reference, a heap cell holding
 * a shared pointer. The engine passes that reference back to create mechanisms, which get cells of
 * their own, and then invokes, deactivates and destroys them through the same table. Each table
 * function runs its work inside one wrapper that turns exceptions into a status.
 */
#include "auth-plugins/plugin/AuthPlugin.h"

#include <cstring>
#include <exception>

#include "auth-plugins/plugin/AuthMechanism.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMUTF8.h"

namespace qm::authplugin {

namespace {

// The reference cells handed to the engine: each holds one strong reference.
std::shared_ptr<AuthPlugin>& pluginOf(AuthorizationPluginRef ref) {
    return *static_cast<std::shared_ptr<AuthPlugin>*>(ref);
}

std::shared_ptr<AuthMechanism>& mechanismOf(AuthorizationMechanismRef ref) {
    return *static_cast<std::shared_ptr<AuthMechanism>*>(ref);
}

// Makes an id fit for the log: null becomes "nil" and malformed UTF-8 is repaired. The lookup
// itself uses the untouched pointer.
std::string idText(const char* mechanismId) {
    if (!mechanismId) return "nil";
    return utf8Repaired(mechanismId);
}

// No exception crosses into the engine.
template <class Work>
OSStatus guarded(Work work) {
    try {
        return work();
    } catch (...) {
        // Catches every type, not just std::exception, since unwinding into the engine's C frames
        // would be undefined behaviour.
        return errAuthorizationInternal;
    }
}

OSStatus pluginDestroy(AuthorizationPluginRef inPlugin) {
    return guarded([&] {
        pluginLog()->debug("AuthPlugin: Plugin destory...");
        auto* cell = static_cast<std::shared_ptr<AuthPlugin>*>(inPlugin);
        (*cell)->esCommunication->stop();
        // Frees the cell and its one strong reference. The link is stopped first because this may
        // destroy the plug-in; mechanisms hold it weakly and do not keep it alive.
        delete cell;
        return OSStatus{0};
    });
}

OSStatus mechanismCreate(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
                         const char* mechanismId, AuthorizationMechanismRef* outMechanism) {
    return guarded([&] {
        const std::string id = idText(mechanismId);
        pluginLog()->debug("AuthPlugin: Creating mechanism for id '" + id + "'...");
        auto mechanism = pluginOf(inPlugin)->getMechanism(mechanismId, inEngine);
        // On an unknown id the engine gets an error and outMechanism is left unwritten.
        if (!mechanism) {
            pluginLog()->error("AuthPlugin: Error gettig mechanism for " + id);
            return errAuthorizationInternal;
        }
        *outMechanism = new std::shared_ptr<AuthMechanism>(std::move(mechanism));
        return OSStatus{0};
    });
}

OSStatus mechanismInvoke(AuthorizationMechanismRef inMechanism) {
    return guarded([&] {
        pluginLog()->debug("AuthPlugin: Mechanism invoke...");
        return mechanismOf(inMechanism)->invoke();
    });
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef inMechanism) {
    return guarded([&] {
        pluginLog()->debug("AuthPlugin: Mechanism deactivate...");
        pluginLog()->debug("AuthMechanism: deactivate...");
        return mechanismOf(inMechanism)->deactivate();
    });
}

OSStatus mechanismDestroy(AuthorizationMechanismRef inMechanism) {
    return guarded([&] {
        pluginLog()->debug("AuthPlugin: Mechanism destroy...");
        // Drops the engine's reference; the mechanism itself lives on while another shared pointer
        // holds it.
        delete static_cast<std::shared_ptr<AuthMechanism>*>(inMechanism);
        return OSStatus{0};
    });
}

}  // namespace

std::string authorizationResultText(AuthorizationResult result) {
    switch (result) {
        case kAuthorizationResultAllow:
            return "allow";
        case kAuthorizationResultDeny:
            return "deny";
        case kAuthorizationResultUndefined:
            return "undefined";
        case kAuthorizationResultUserCanceled:
            return "userCanceled";
    }
    // Reached by values outside the four cases, as the switch has no default: 9 gives "wrong
    // AuthorizationResult value 9".
    return "wrong AuthorizationResult value " + std::to_string(result);
}

AuthPlugin::AuthPlugin(const AuthorizationCallbacks* callbacks,
                       const AuthorizationPluginInterface** outInterface,
                       AuthPluginCollaborators collaborators)
    : authCallbacks(callbacks), collaborators(std::move(collaborators)) {
    // The parameter named collaborators has been moved from by now. This call reads the member,
    // and the next statement needs this-> for the same reason.
    lastInvokeExpirationTime = now();
    esCommunication = this->collaborators.makeLink ? this->collaborators.makeLink()
                                                   : std::make_shared<AuthPluginCommunication>();
    pluginLog()->debug("AuthPlugin: Initializing...");
    // Made on the first plug-in's creation, never before the entry runs, and
    // kept for the life of the process.
    static const AuthorizationPluginInterface interface {
        kAuthorizationPluginInterfaceVersion, pluginDestroy, mechanismCreate, mechanismInvoke,
            mechanismDeactivate, mechanismDestroy,
    };
    if (outInterface) *outInterface = &interface;
}

AuthPlugin::~AuthPlugin() {
    pluginLog()->debug("AuthPlugin: Deinitializing...");
}

void AuthPlugin::start() {
    // Kept out of the constructor because weak_from_this is empty until a shared pointer owns the
    // object.
    esCommunication->setDelegate(weak_from_this());
}

std::shared_ptr<AuthMechanism> AuthPlugin::getMechanism(const char* mechanismId,
                                                        AuthorizationEngineRef engine) {
    const std::string id = mechanismId && isValidUTF8(mechanismId) ? std::string(mechanismId) : "nil";
    pluginLog()->debug("AuthPlugin: Getting mechanism for id '" + id + "'");
    // Compares the raw bytes exactly, so "Invoke" or "invoke " finds nothing. Creating the
    // mechanism uses shared_from_this, which throws unless a shared pointer owns the plug-in.
    if (mechanismId && std::strcmp(mechanismId, "invoke") == 0)
        return std::make_shared<AuthMechanism>(shared_from_this(), engine);
    pluginLog()->error("AuthPlugin: No mechanism for id '" + id + "'");
    return nullptr;
}

OSStatus authorizationPluginCreate(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin,
                                   const AuthorizationPluginInterface** outPluginInterface,
                                   AuthPluginCollaborators collaborators) {
    // The log's name and place are set before the first line is written, here or in the plug-in's
    // constructor.
    Logger::setLogFileName("Quillmark-AuthPlugin.log");
    Logger::setUseUserLibrary(true);
    pluginLog()->info("------------------------------");
    pluginLog()->info("Starting Quillmark AuthPlugin.");
    auto plugin = std::make_shared<AuthPlugin>(callbacks, outPluginInterface, std::move(collaborators));
    plugin->start();
    *outPlugin = new std::shared_ptr<AuthPlugin>(std::move(plugin));
    return errAuthorizationSuccess;
}

}  // namespace qm::authplugin
