#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The interface between the authorization engine and the plug-ins its
// security agent host loads: the entry a plug-in exports, the table of
// engine calls it is given, the table of its own calls it gives back, and
// the view base class for a plug-in that shows controls in the host's
// dialog. A plug-in is a shared object with C entry points; the host and the
// plug-in share no code but these declarations (everything here is inline),
// so a plug-in links no toolkit: the host renders the view's controls.
namespace qm::authapi {

using OSStatus = std::int32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;
inline constexpr OSStatus errAuthorizationToolEnvironmentError = -60032;

using AuthorizationResult = std::uint32_t;
inline constexpr AuthorizationResult kAuthorizationResultAllow = 0;
inline constexpr AuthorizationResult kAuthorizationResultDeny = 1;
inline constexpr AuthorizationResult kAuthorizationResultUndefined = 2;
inline constexpr AuthorizationResult kAuthorizationResultUserCanceled = 3;

using AuthorizationContextFlags = std::uint32_t;
inline constexpr AuthorizationContextFlags kAuthorizationContextFlagExtractable = 1;

using AuthorizationString = const char*;

// Bytes handed across the interface; the engine keeps what it hands out
// alive until the next call of the same mechanism.
struct AuthorizationValue {
    std::size_t length = 0;
    void* data = nullptr;
};

struct AuthorizationOpaqueEngine;
using AuthorizationEngineRef = AuthorizationOpaqueEngine*;
using AuthorizationPluginRef = void*;
using AuthorizationMechanismRef = void*;

class SFAuthorizationPluginView;

inline constexpr std::uint32_t kAuthorizationCallbacksVersion = 1;

// The engine's calls, valid for the life of the plug-in.
struct AuthorizationCallbacks {
    std::uint32_t version;
    OSStatus (*SetResult)(AuthorizationEngineRef inEngine, AuthorizationResult inResult);
    OSStatus (*GetContextValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                                AuthorizationContextFlags* outContextFlags,
                                const AuthorizationValue** outValue);
    OSStatus (*SetContextValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                                AuthorizationContextFlags inContextFlags, const AuthorizationValue* inValue);
    OSStatus (*GetHintValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                             const AuthorizationValue** outValue);
    OSStatus (*DidDeactivate)(AuthorizationEngineRef inEngine);
    // Shows the view in the host's dialog (SFAuthorizationPluginView::displayView).
    OSStatus (*DisplayView)(AuthorizationEngineRef inEngine, SFAuthorizationPluginView* inView);
};

inline constexpr std::uint32_t kAuthorizationPluginInterfaceVersion = 0;

// The plug-in's calls, in the platform's order.
struct AuthorizationPluginInterface {
    std::uint32_t version;
    OSStatus (*PluginDestroy)(AuthorizationPluginRef inPlugin);
    OSStatus (*MechanismCreate)(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
                                const char* mechanismId, AuthorizationMechanismRef* outMechanism);
    OSStatus (*MechanismInvoke)(AuthorizationMechanismRef inMechanism);
    OSStatus (*MechanismDeactivate)(AuthorizationMechanismRef inMechanism);
    OSStatus (*MechanismDestroy)(AuthorizationMechanismRef inMechanism);
};

// The environment variable in which the engine tells a host the name of the
// user it serves: what the platform's user-name call answers inside the host.
inline constexpr const char* kAuthorizationHostServedUserVariable = "QUILLMARK_SERVED_USER";

// The folder the host loads plug-ins from, as the system names it: root's
// alone, each plug-in a bundle named after it.
inline constexpr const char* kAuthorizationPluginsFolder = "/Library/Security/SecurityAgentPlugins";

// The exported entry's name and type.
inline constexpr const char* kAuthorizationPluginCreateSymbol = "AuthorizationPluginCreate";
using AuthorizationPluginCreateFunction =
    OSStatus (*)(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin,
                 const AuthorizationPluginInterface** outPluginInterface);

// --- Views ---

// A control the host renders. Its text is what the host shows and, for a
// field, what the user typed when a button was pressed.
class NSControl {
  public:
    enum class Kind { label, textField, secureTextField };
    explicit NSControl(Kind kind, std::string text = {}) : kind_(kind), stringValue(std::move(text)) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;

  public:
    std::string stringValue;
};
using NSTextField = NSControl;

// A container of controls, laid out top to bottom by the host.
class NSView {
  public:
    std::vector<std::shared_ptr<NSControl>> subviews;
};

enum SFViewType : int { SFViewTypeIdentityAndCredentials = 0, SFViewTypeCredentials = 1 };
enum SFButtonType : int { SFButtonTypeCancel = 0, SFButtonTypeOK = 1 };

inline const char* const SFAuthorizationPluginViewUserNameKey = "fullName";
inline const char* const SFAuthorizationPluginViewUserShortNameKey = "shortName";
// The user information the host gives a view before showing it: text values by key.
using SFUserInformation = std::map<std::string, std::string>;

// A plug-in's view. The host asks it for the layout of a view type, gives it
// the user information, shows its controls and reports the button pressed;
// the view then sets the evaluation's result through the engine's calls.
class SFAuthorizationPluginView {
  public:
    SFAuthorizationPluginView(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef)
        : callbacks_(callbacks), engineRef_(engineRef) {}
    virtual ~SFAuthorizationPluginView() = default;
    SFAuthorizationPluginView(const SFAuthorizationPluginView&) = delete;
    SFAuthorizationPluginView& operator=(const SFAuthorizationPluginView&) = delete;

    const AuthorizationCallbacks* callbacks() const { return callbacks_; }
    AuthorizationEngineRef engineRef() const { return engineRef_; }

    // Asks the host to show this view; the host calls back the methods below.
    OSStatus displayView() {
        if (!callbacks_ || !callbacks_->DisplayView) return errAuthorizationInternal;
        return callbacks_->DisplayView(engineRef_, this);
    }

    virtual std::shared_ptr<NSView> viewForType(SFViewType type) = 0;
    virtual void willActivateWithUser(const SFUserInformation& /*userInformation*/) {}
    virtual void buttonPressed(SFButtonType /*inButtonType*/) {}
    // The control that takes the keyboard first.
    virtual std::shared_ptr<NSControl> firstKeyView() { return nullptr; }
    virtual std::shared_ptr<NSControl> firstResponder() { return firstKeyView(); }
    virtual std::shared_ptr<NSControl> lastKeyView() { return nullptr; }

  private:
    const AuthorizationCallbacks* callbacks_;
    AuthorizationEngineRef engineRef_;
};

}  // namespace qm::authapi
