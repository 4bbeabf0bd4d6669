// The plug-in bundle's executable: its one exported entry. No exception
// crosses into the host.
#include "auth-plugins/plugin/AuthPlugin.h"

extern "C" __attribute__((visibility("default"))) qm::authapi::OSStatus AuthorizationPluginCreate(
    const qm::authapi::AuthorizationCallbacks* callbacks, qm::authapi::AuthorizationPluginRef* outPlugin,
    const qm::authapi::AuthorizationPluginInterface** outPluginInterface) {
    try {
        return qm::authplugin::authorizationPluginCreate(callbacks, outPlugin, outPluginInterface,
                                                         qm::authplugin::AuthPluginCollaborators::defaults());
    } catch (...) {
        return qm::authapi::errAuthorizationInternal;
    }
}
