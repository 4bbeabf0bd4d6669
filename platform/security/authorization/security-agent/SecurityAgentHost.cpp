/*
 * Runs authorization plug-ins and password dialogs at the request of JSON messages, and answers
 * through the send function it was given. A plug-in is loaded once and kept; each invocation gets
 * a fresh evaluation holding hints, context, result and view, which the plug-in reaches through
 * the callback table. If the mechanism leaves the decision to its view, the view is shown as a
 * dialog in a nested event loop. While that loop runs, a "press" message can come in through the
 * same entry point and answer the dialog. Both kinds of request finish by sending a "done"
 * message.
 */
#include "platform/security/authorization/security-agent/SecurityAgentHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>

#include <nlohmann/json.hpp>

#include "platform/root/Base64.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/security-agent/SecurityAgentDialogs.h"

namespace qm::securityagent {

namespace {

using Json = nlohmann::json;

// The engine reference given to a plug-in is the address of the evaluation local to invoke, so it
// is valid only until that function returns.
HostEvaluation& evaluationOf(AuthorizationEngineRef engine) {
    return *reinterpret_cast<HostEvaluation*>(engine);
}

// The plug-in gets a bare pointer, so the bytes need a fixed home. They are copied into a heap
// pair first, and the value is then pointed at the pair's own string; pointing at the argument
// would dangle. The vector may grow, since it moves the owning pointers and not the pairs. What is
// handed out lives until the evaluation ends, even if the context entry is replaced meanwhile.
const AuthorizationValue* handOut(HostEvaluation& evaluation, const std::string& bytes) {
    auto entry = std::make_unique<std::pair<std::string, AuthorizationValue>>(bytes, AuthorizationValue{});
    entry->second = {entry->first.size(), entry->first.data()};
    evaluation.handedOut.push_back(std::move(entry));
    return &evaluation.handedOut.back()->second;
}

// The entries are matched to the structure's fields by position, so their order here must stay
// that of the declaration.
const AuthorizationCallbacks kCallbacks{
    kAuthorizationCallbacksVersion,
    [](AuthorizationEngineRef engine, AuthorizationResult result) -> OSStatus {
        evaluationOf(engine).result = result;
        return 0;
    },
    [](AuthorizationEngineRef engine, AuthorizationString key, AuthorizationContextFlags* flags,
       const AuthorizationValue** value) -> OSStatus {
        auto& evaluation = evaluationOf(engine);
        // A std::string cannot be made from a null pointer, so a null key is replaced before the
        // lookup.
        const auto found = evaluation.context.find(key ? key : "");
        if (found == evaluation.context.end()) return errAuthorizationDenied;
        // The flags passed when a value is set are not kept, so each value found is reported as
        // extractable.
        if (flags) *flags = kAuthorizationContextFlagExtractable;
        *value = handOut(evaluation, found->second);
        return 0;
    },
    [](AuthorizationEngineRef engine, AuthorizationString key, AuthorizationContextFlags,
       const AuthorizationValue* value) -> OSStatus {
        // Null data is accepted only with length 0, which stores an empty value; with a length it
        // would be read through in the copy below.
        if (!key || !value || (!value->data && value->length)) return errAuthorizationInternal;
        evaluationOf(engine).context[key] = std::string(static_cast<const char*>(value->data), value->length);
        return 0;
    },
    [](AuthorizationEngineRef engine, AuthorizationString key, const AuthorizationValue** value) -> OSStatus {
        auto& evaluation = evaluationOf(engine);
        const auto found = evaluation.hints.find(key ? key : "");
        if (found == evaluation.hints.end()) return errAuthorizationDenied;
        *value = handOut(evaluation, found->second);
        return 0;
    },
    [](AuthorizationEngineRef) -> OSStatus { return 0; },
    [](AuthorizationEngineRef engine, SFAuthorizationPluginView* view) -> OSStatus {
        // Only notes the view. It is shown later by invoke, once the mechanism's own call has
        // returned.
        evaluationOf(engine).view = view;
        return 0;
    },
};

// Anything but an object gives an empty map, and members that are not strings are skipped. A
// string that is not valid base64 keeps its key with an empty value.
std::map<std::string, std::string> decodeMap(const Json& object) {
    std::map<std::string, std::string> values;
    if (!object.is_object()) return values;
    for (const auto& [key, value] : object.items())
        if (value.is_string()) values[key] = base64DecodeText(value.get<std::string>()).value_or("");
    return values;
}

// The values are arbitrary bytes while JSON text must be valid Unicode, hence the base64. Starting
// from an explicit object makes an empty map come out as {} and not as null.
Json encodeMap(const std::map<std::string, std::string>& values) {
    Json object = Json::object();
    for (const auto& [key, bytes] : values) object[key] = base64Encode(std::string_view(bytes));
    return object;
}

// Uses lstat, so a symbolic link is judged as itself and fails both type tests. The owner must be
// root and no one else may write: mode 0755 passes, 0775 fails on its group write bit.
bool rootOnly(const std::string& path, bool folder) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 &&
           (folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode)) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A plug-in name is one plain file name.
bool plainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

SecurityAgentHost::SecurityAgentHost(Send send) : send_(std::move(send)) {}

SecurityAgentHost::~SecurityAgentHost() {
    // The plug-ins' own threads end with PluginDestroy; the code stays loaded
    // until the process ends.
    for (auto& [name, loaded] : plugins_)
        if (loaded.interface) loaded.interface->PluginDestroy(loaded.plugin);
}

// Returns the cached plug-in or loads it; a null result means it was refused or failed, and that
// is not remembered, so a later request tries again. For the name "Foo" the code is
// Foo.bundle/Contents/MacOS/Foo under the plug-ins folder. The name must be checked before it goes
// into that path, and every folder from the plug-ins folder down is tested, because whoever can
// write to one of them could swap what lies below it.
const SecurityAgentHost::LoadedPlugin* SecurityAgentHost::plugin(const std::string& name) {
    if (const auto found = plugins_.find(name); found != plugins_.end()) return &found->second;
    if (!plainName(name)) return nullptr;
    const std::string folder = systemPath(kAuthorizationPluginsFolder);
    const std::string bundle = folder + "/" + name + ".bundle";
    const std::string executable = bundle + "/Contents/MacOS/" + name;
    // Only root may have put the code there that will be handed passwords.
    for (const auto& path : {folder, bundle, bundle + "/Contents", bundle + "/Contents/MacOS"})
        if (!rootOnly(path, true)) return nullptr;
    if (!rootOnly(executable, false)) return nullptr;
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an evaluation;
    // RTLD_LOCAL keeps one plug-in's symbols from satisfying another's.
    void* handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    const auto create = reinterpret_cast<AuthorizationPluginCreateFunction>(
        ::dlsym(handle, kAuthorizationPluginCreateSymbol));
    LoadedPlugin loaded;
    // The order of the tests counts: the interface may be read for its version only after the
    // create call succeeded and filled it in. The callback table has static storage, so the
    // plug-in can hold on to its address.
    if (!create || create(&kCallbacks, &loaded.plugin, &loaded.interface) != 0 || !loaded.interface ||
        loaded.interface->version != kAuthorizationPluginInterfaceVersion)
        return nullptr;
    return &plugins_.emplace(name, loaded).first->second;
}

void SecurityAgentHost::handle(const Json& message) {
    const std::string op = message.value("op", "");
    if (op == "invoke") return invoke(message);
    if (op == "credentials") return credentials(message);
    // A press counts only while a dialog is running, since press_ is empty otherwise. An unknown
    // operation is ignored without a reply.
    if (op == "press" && press_) {
        std::vector<std::string> fields;
        if (message.contains("fields") && message["fields"].is_array())
            for (const auto& field : message["fields"])
                if (field.is_string())
                    fields.push_back(base64DecodeText(field.get<std::string>()).value_or(""));
        press_(message.value("button", 0), fields);
    }
}

// Shows the dialog and blocks in a nested event loop until a button is pressed, on screen or by
// message. Returns the button and the texts of the line edits in the order they were added to the
// dialog.
std::pair<int, std::vector<std::string>> SecurityAgentHost::runDialog(
    QDialog& dialog, const std::string& kind, const std::vector<std::string>& controls) {
    std::vector<QLineEdit*> fields;
    for (auto* field : dialog.findChildren<QLineEdit*>()) fields.push_back(field);
    // Starts as Cancel, so a loop that ends without a button press is not taken for consent.
    int button = SFButtonTypeCancel;
    QEventLoop loop;
    // Captures locals of this call by reference, so it has to be cleared before the function
    // returns. The texts go into the line edits, where they are collected just like typed ones;
    // with two fields and one text, the second field keeps what it had.
    press_ = [&](int pressed, const std::vector<std::string>& texts) {
        for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i)
            fields[i]->setText(QString::fromStdString(texts[i]));
        button = pressed;
        loop.quit();
    };
    QObject::connect(&dialog, &QDialog::accepted, &loop, [&] {
        button = SFButtonTypeOK;
        loop.quit();
    });
    QObject::connect(&dialog, &QDialog::rejected, &loop, [&] {
        button = SFButtonTypeCancel;
        loop.quit();
    });
    dialog.show();
    // Sent after press_ is set, so that a press answering this message finds its handler.
    send_({{"op", "dialog"}, {"kind", kind}, {"controls", controls}});
    loop.exec();
    press_ = nullptr;
    std::vector<std::string> texts;
    // Each text is copied out before its line edit is cleared, so a typed password does not stay
    // in the widget.
    for (auto* field : fields) {
        texts.push_back(field->text().toStdString());
        field->clear();
    }
    dialog.hide();
    return {button, texts};
}

// Takes one mechanism through its whole life: create, invoke, perhaps a dialog, deactivate,
// destroy. The reply is sent on every path through the branches below, and a plug-in that could
// not be loaded is reported with the initial errAuthorizationInternal.
void SecurityAgentHost::invoke(const Json& message) {
    HostEvaluation evaluation;
    evaluation.hints = decodeMap(message.value("hints", Json::object()));
    evaluation.context = decodeMap(message.value("context", Json::object()));
    OSStatus status = errAuthorizationInternal;
    const auto* loaded = plugin(message.value("plugin", ""));
    if (loaded) {
        auto* engine = reinterpret_cast<AuthorizationEngineRef>(&evaluation);
        AuthorizationMechanismRef mechanism = nullptr;
        const std::string id = message.value("mechanism", "");
        status = loaded->interface->MechanismCreate(loaded->plugin, engine, id.c_str(), &mechanism);
        if (status == 0) {
            status = loaded->interface->MechanismInvoke(mechanism);
            // The dialog appears only when the mechanism succeeded, set no result and asked for a
            // view. One that has already decided, or failed, is not put before the user.
            if (status == 0 && !evaluation.result && evaluation.view) {
                auto* view = evaluation.view;
                SFUserInformation user;
                if (const auto served = evaluation.hints.find("client-user");
                    served != evaluation.hints.end())
                    user[SFAuthorizationPluginViewUserShortNameKey] = served->second;
                // The view learns which user is served before it is asked for its layout, so the
                // layout can depend on that user.
                view->willActivateWithUser(user);
                const auto layout = view->viewForType(SFViewTypeIdentityAndCredentials);
                auto shown = makePluginViewDialog(layout.get());
                const auto [button, texts] = runDialog(*shown.dialog, "plugin-view", shown.controls);
                // Both lists hold line edits only, in the same order, so one index serves both
                // even when labels stand between the fields.
                for (std::size_t i = 0; i < shown.fields.size() && i < texts.size(); ++i)
                    shown.fields[i].first->stringValue = texts[i];
                // Comes after the texts are back in the controls, because this is where the
                // plug-in can read them. It may set the result or context through the callbacks
                // now, and the reply below picks that up.
                view->buttonPressed(static_cast<SFButtonType>(button));
            }
            // Needed after a failed invoke as well, since the mechanism was created. The
            // evaluation must still be alive here, as the mechanism holds its address.
            loaded->interface->MechanismDeactivate(mechanism);
            loaded->interface->MechanismDestroy(mechanism);
        }
    }
    Json reply{{"op", "done"}, {"status", status}, {"context", encodeMap(evaluation.context)}};
    // -1 tells the receiver that the mechanism left no result, which differs from any status it
    // returned.
    reply["result"] = evaluation.result ? static_cast<std::int64_t>(*evaluation.result) : std::int64_t{-1};
    send_(reply);
}

void SecurityAgentHost::credentials(const Json& message) {
    const auto dialog = makeCredentialsDialog(message.value("right", std::string()));
    auto [button, texts] = runDialog(*dialog, "credentials", kCredentialsControls);
    // Guarantees the two elements read below, the name first and the password second, as the
    // dialog adds them.
    texts.resize(2);
    send_({{"op", "done"},
           {"button", button},
           {"username", base64Encode(std::string_view(texts[0]))},
           {"password", base64Encode(std::string_view(texts[1]))}});
}

}  // namespace qm::securityagent
