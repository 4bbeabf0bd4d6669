/*
 * Guards changes to the record of active system extensions behind an XPC service. RecordClient
 * sends an identifier, ServiceObject adds who the caller is according to the connection, and
 * RecordService decides, writes and logs. Both requests run in the same order: check the
 * identifier, check the caller, then take the mutex to read, compare and write the record. An
 * answer travels as one string, empty for success. The file checks at the bottom of those
 * decisions accept only files and folders that root owns and nobody else may write.
 */
#include "platform/system-extensions/SystemExtensionRecordService.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/dispatch/BoundedPeerLog.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCServiceDaemon.h"

namespace qm::sysext {

namespace {

namespace fs = std::filesystem;

// Inclusive: 255 characters pass, 256 do not.
constexpr std::size_t longestIdentifier = 255;
// 1 << 20 is 1,048,576 bytes, the most that is read of an application's Info.plist.
constexpr std::size_t maximumInfoBytes = 1 << 20;

// The reverse of what ServiceObject::invoke sends. Since empty text means success, an error must
// carry a description to be seen as one.
std::optional<NSError> errorOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return NSError{text};
}

// The service's answer, or `unreachable` when there is none: to the caller
// the record was left as it was either way.
std::optional<NSError> callService(const std::string& selector, const std::string& identifier,
                                   const char* unreachable) {
    const auto reply = XPCConnection::callMachService(
        RecordServiceNames::service, RecordServiceNames::protocol(), selector, {XPCValue(identifier)});
    if (!reply) return NSError{unreachable};
    return errorOf(reply->string(0));
}

std::string who(const RecordService::Peer& peer) {
    return "uid " + std::to_string(peer.credentials.uid) + " (pid " + std::to_string(peer.credentials.pid) +
           ")";
}

// Looks at the owner and the write bits of group and others: root's 0755 passes, root's 0775 does
// not.
bool rootAlone(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder as the kernel names it, links resolved; the path itself when it
// cannot be.
fs::path resolved(const std::string& path) {
    // The error_code form reports a missing folder without throwing.
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? fs::path(path) : canonical;
}

// Holds the service by reference, so the service must outlive the calls. RecordService invalidates
// its listener first thing in its destructor.
class ServiceObject final : public XPCExportedObject {
  public:
    explicit ServiceObject(RecordService& service) : service_(service) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        // Who asks is taken from the connection, not from the message: the caller chooses only the
        // method and the identifier.
        const auto connection = XPCConnection::current();
        if (!connection) return;
        const RecordService::Peer peer{connection->peerCredentials(), connection->peerExecutable()};
        std::optional<NSError> error;
        if (method.selector == "replaceExtension:withReply:")
            error = service_.replace(peer, arguments.string(0));
        else if (method.selector == "deactivateExtension:withReply:")
            error = service_.deactivate(peer, arguments.string(0));
        else
            return;
        reply({XPCValue(error ? error->localizedDescription : std::string())});
    }

  private:
    RecordService& service_;
};

}  // namespace

const XPCInterface& RecordServiceNames::protocol() {
    using T = XPCType;
    // Client and service share this one description, so their selectors and types cannot drift
    // apart. Each method takes one string and answers one; both bounds are 4u << 10, which is
    // 4096.
    static const XPCInterface interface("SystemExtensionRecordProtocol",
                                        {
                                            {"replaceExtension:withReply:", {T::string}, {T::string}},
                                            {"deactivateExtension:withReply:", {T::string}, {T::string}},
                                        },
                                        XPCMessageBounds{4u << 10, 4u << 10});
    return interface;
}

// The fallback text is the one RecordService::replace gives when the write fails, so the caller
// reads the same message in either case.
std::optional<NSError> RecordClient::replace(const std::string& identifier) {
    return callService("replaceExtension:withReply:", identifier,
                       "The extension's record could not be written.");
}

std::optional<NSError> RecordClient::deactivate(const std::string& identifier) {
    return callService("deactivateExtension:withReply:", identifier,
                       "The extension's record could not be removed.");
}

// The identifier becomes part of a path in installedExtensionOf, so no slash and no ".." may pass.
// "com.example.ext" is accepted; "com..ext" fails at its second dot, "com/example" at the slash
// and "../../evil" at its first character.
bool isExtensionIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > longestIdentifier) return false;
    bool afterDot = true;  // no leading dot, no empty label
    for (const char c : identifier) {
        if (c == '.') {
            if (afterDot) return false;
            afterDot = true;
            continue;
        }
        // The ranges are spelled out so that the locale has no say: only ASCII letters, digits,
        // '-' and '_' count.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
        if (!plain) return false;
        afterDot = false;
    }
    // Still true after a trailing dot, as in "com.example.", which is refused.
    return !afterDot;
}

// Walks from `path` up to `top`, both included, and fails at the first step that is missing, a
// symbolic link, not root's or writable by others. For /a/b/c and /a it checks /a/b/c, /a/b and
// /a. The parents count because whoever can write a folder can swap what lies in it.
bool rootAloneUpTo(const std::string& path, const std::string& top) {
    const fs::path last = fs::path(top).lexically_normal();
    fs::path current = fs::path(path).lexically_normal();
    for (int depth = 0; depth < 256; ++depth) {
        struct stat status {};
        // lstat shows a link itself and not its target, so a link at any step is caught.
        if (::lstat(current.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || !rootAlone(status))
            return false;
        if (current == last) return true;
        const fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) return false;  // `top` is not above `path`
        current = parent;
    }
    return false;
}

// Gives the bundle's path only when the process runs the main executable of an application
// directly inside the applications folder. /Applications/Example.app/Contents/MacOS/Example gives
// /Applications/Example.app; a program in /Applications/Tools/Example.app gives nothing.
std::optional<std::string> installedApplicationOf(const XPCPeerExecutable& executable) {
    // The file the process ran when it connected, root's and written by
    // nobody else.
    if (executable.owner != 0 || (executable.mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    const fs::path program(executable.path);
    const fs::path macos = program.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return std::nullopt;
    // The folder is resolved before comparing, or a link on the way to it would make equal folders
    // look different.
    if (bundle.parent_path() != resolved(systemPath(RecordServiceNames::applicationsFolder)))
        return std::nullopt;
    // This walk goes up to the system root, beyond the bundle, since a writable folder above could
    // have the whole bundle exchanged.
    const std::string root = resolved(systemRoot()).string();
    if (!rootAloneUpTo(program.string(), root)) return std::nullopt;
    // Still the very file: nobody could have put another in its place since.
    struct stat now {};
    if (::lstat(program.c_str(), &now) != 0 || now.st_dev != executable.device ||
        now.st_ino != executable.inode)
        return std::nullopt;
    // The bundle's main executable, as its own Info.plist names it.
    const std::string info = (contents / "Info.plist").string();
    // Stopping at the bundle is enough: the walk above has already covered everything from there
    // up to the root.
    if (!rootAloneUpTo(info, bundle.string())) return std::nullopt;
    const auto read = propertylist::readListFile(info, maximumInfoBytes);
    if (read.status != propertylist::FileReadStatus::read || !read.list->isDictionary()) return std::nullopt;
    const propertylist::Node* named = read.list->find("CFBundleExecutable");
    const auto name = named ? named->text() : std::nullopt;
    // A helper program beside the main executable in Contents/MacOS is turned away here.
    if (!name || std::string(*name) != program.filename().string()) return std::nullopt;
    return bundle.string();
}

// Both the extension's Info.plist and its executable must be root's alone, up to and including the
// application. What lies above the application is not looked at here; installedApplicationOf has
// walked that part.
std::optional<OSSystemExtensionProperties> installedExtensionOf(const std::string& application,
                                                                const std::string& identifier) {
    auto carried = RecordBackend::bundledExtension(application, identifier);
    if (!carried) return std::nullopt;
    const std::string bundle =
        application + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    if (!rootAloneUpTo(bundle + "/Contents/Info.plist", application)) return std::nullopt;
    if (carried->executablePath.empty() || !rootAloneUpTo(carried->executablePath, application))
        return std::nullopt;
    return carried;
}

// A check left empty gets the system's own, so tests can replace just the ones they need to.
RecordService::RecordService(Checks checks) : checks_(std::move(checks)) {
    if (!checks_.isConsoleUser) checks_.isConsoleUser = isConsoleUserUid;
    if (!checks_.holdsGrant)
        checks_.holdsGrant = [](const ProcessIdentity& process) {
            return AuthorizationEngineKeepsGrant(RecordServiceNames::grantRight, process);
        };
    if (!checks_.installedApplication)
        checks_.installedApplication = [](const Peer& peer) -> std::optional<std::string> {
            if (!peer.executable) return std::nullopt;
            return installedApplicationOf(*peer.executable);
        };
    if (!checks_.carriedExtension) checks_.carriedExtension = installedExtensionOf;
    if (!checks_.log) checks_.log = logDaemonLine;
    // Must come after the default for `log` is in place, since the peer log is built from it.
    peerLines_ = BoundedPeerLog::make("System extensions: ", checks_.log);
}

// The listener goes first so that new callers stop before the counts still held back are written.
// It is null if listen() was never called.
RecordService::~RecordService() {
    if (listener_) listener_->invalidate();
    peerLines_->flushAll();
}

void RecordService::flushPeerLines() {
    peerLines_->flushAll();
}

// Used for outcomes that are not refusals. They count as Kind::line, apart from refusals, so a
// flood of one does not use up the share of the other: of 60 replacements by one user within a
// window, 20 are logged and the summary says "40 more lines".
void RecordService::logDone(const Peer& peer, const std::string& line) {
    // Root's changes are written as they come; a user's are his to hold to
    // his share.
    if (peer.credentials.uid == 0)
        checks_.log(line);
    else
        peerLines_->log(peer.credentials.uid, line, PeerLogLimiter::Kind::line);
}

bool RecordService::holdsGrant(const Peer& peer) const {
    // A grant belongs to the process that earned it; a peer whose start time
    // was not read could be whoever took an earner's pid.
    const ProcessIdentity process = peer.credentials.process();
    return process.known() && checks_.holdsGrant(process);
}

// Changes an entry that exists and never creates one. The caller names only the identifier; the
// new properties are read from the application it runs. Root is spared the console user check but
// must still ask from an installed application.
std::optional<NSError> RecordService::replace(const Peer& peer, const std::string& identifier) {
    const auto refuse = [&](const std::string& why) {
        peerLines_->log(peer.credentials.uid,
                        "System extensions: Refused the replacement of " + who(peer) + ": " + why);
        return NSError{"Not permitted: " + why + "."};
    };
    // Comes before any other use of the identifier, and the reason does not repeat it, so
    // malformed text reaches neither a path nor the log.
    if (!isExtensionIdentifier(identifier)) return refuse("not an extension identifier");
    if (peer.credentials.uid != 0 && !checks_.isConsoleUser(peer.credentials.uid))
        return refuse("only root or the console user's applications may activate an extension");
    const auto application = checks_.installedApplication(peer);
    if (!application)
        return refuse(
            "only an application installed in /Applications, root's alone, may activate the "
            "extensions it carries");
    // Held from reading the record to writing it. Otherwise a second request could change the
    // entry after it was compared here.
    std::lock_guard lock(mutex_);
    const auto stored = RecordBackend::storedExtension(identifier);
    if (stored.unreadable) {
        logDone(peer, "System extensions: Did not replace " + identifier + " for " + who(peer) +
                          ": the record of active extensions cannot be read");
        return NSError{"The record of active extensions cannot be read; nothing was changed."};
    }
    const auto& existing = stored.properties;
    if (!existing)
        return refuse("the extension " + identifier + " is not active; its activation waits for approval");
    const auto carried = checks_.carriedExtension(*application, identifier);
    if (!carried) {
        peerLines_->log(peer.credentials.uid, "System extensions: Refused the replacement of " + who(peer) +
                                                  ": " + *application + " carries no extension " +
                                                  identifier + " that root alone controls");
        // The caller gets a shorter text than the log, which also names the application's path.
        return NSError{"The application does not carry the extension " + identifier + "."};
    }
    // The extension replacing itself changes nothing: nothing to write or say.
    if (*carried == *existing) return std::nullopt;
    if (!RecordBackend::setActiveExtension(identifier, *carried))
        return NSError{"The extension's record could not be written."};
    // `existing` refers to the copy read before the write, so the line can still name the old
    // version: "Replaced com.example.ext 1.2 (7) by 1.3 (8) of ...".
    logDone(peer, "System extensions: Replaced " + identifier + " " + existing->bundleShortVersion + " (" +
                      existing->bundleVersion + ") by " + carried->bundleShortVersion + " (" +
                      carried->bundleVersion + ") of " + *application + " for " + who(peer));
    return std::nullopt;
}

// Unlike replace, this asks nothing about the caller's application: being root or holding the
// grant is enough. Deactivating an extension that is not active succeeds, so a repeated request
// does no harm.
std::optional<NSError> RecordService::deactivate(const Peer& peer, const std::string& identifier) {
    const auto refuse = [&](const std::string& why) {
        peerLines_->log(peer.credentials.uid,
                        "System extensions: Refused the deactivation of " + who(peer) + ": " + why);
        return NSError{"Not permitted: " + why + "."};
    };
    if (!isExtensionIdentifier(identifier)) return refuse("not an extension identifier");
    if (peer.credentials.uid != 0 && !holdsGrant(peer))
        return refuse(std::string("only root, or a process the authorization engine keeps the \"") +
                      RecordServiceNames::grantRight + "\" grant for, may deactivate an extension");
    std::lock_guard lock(mutex_);
    const auto stored = RecordBackend::storedExtension(identifier);
    if (stored.unreadable) {
        // Written over, every active extension's record would be lost.
        logDone(peer, "System extensions: Did not deactivate " + identifier + " for " + who(peer) +
                          ": the record of active extensions cannot be read");
        return NSError{"The record of active extensions cannot be read; nothing was changed."};
    }
    // Not active: nothing to remove, nothing to write or say.
    if (!stored.properties) return std::nullopt;
    // Passing no properties removes this identifier's entry.
    if (!RecordBackend::setActiveExtension(identifier, std::nullopt))
        return NSError{"The extension's record could not be removed."};
    logDone(peer, "System extensions: Deactivated " + identifier + " for " + who(peer));
    return std::nullopt;
}

void RecordService::listen() {
    // A second call does nothing.
    if (listener_) return;
    delegate_ = std::make_shared<XPCExportingDelegate>(RecordServiceNames::protocol(),
                                                       std::make_shared<ServiceObject>(*this));
    // Every local user may connect, because each request is judged on its own in replace and
    // deactivate. The delegate is set before activation so that no connection arrives without one.
    listener_ = XPCListener::machService(RecordServiceNames::service, XPCServiceUsers::everyLocalUser);
    listener_->setDelegate(delegate_);
    listener_->activate();
}

int recordServiceMain() {
    return runServiceDaemon("qm-system-extensions", "the system's record of extensions", [] {
        auto service = std::make_shared<RecordService>();
        service->listen();
        // The returned function holds the service by shared_ptr, which keeps it alive after this
        // lambda ends and lets the daemon write the counts still held back.
        return [service] { service->flushPeerLines(); };
    });
}

}  // namespace qm::sysext
