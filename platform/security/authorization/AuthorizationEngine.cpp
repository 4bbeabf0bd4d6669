#include "platform/security/authorization/AuthorizationEngine.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/Base64.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"

extern char** environ;

namespace qm {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using authapi::kAuthorizationResultAllow;
using authapi::kAuthorizationResultUserCanceled;

// The right asked for has depth 0 and depth 8 still passes, so a chain may hold nine definitions.
// The limit ends rules that name each other in a circle.
constexpr int kMaximumRuleDepth = 8;

// Mode 0755 passes, since 0755 & 0022 is 0; mode 0775 leaves 0020, the group's write bit, and is
// refused.
bool rootOnly(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The host program opened for running, when it and every folder above it up
// to the system root are root's alone: whoever could replace it would run
// as the host account and be given every allowed password.
UniqueFd openHostProgram(const std::string& systemTermsPath) {
    const fs::path path = systemPath(systemTermsPath);
    const fs::path root = fs::path(systemRoot()).lexically_normal();
    // Climbs from the program's own folder upwards. lstat does not follow links, so a symbolic
    // link in place of a folder fails S_ISDIR and ends the search with nothing.
    for (auto folder = path.parent_path();; folder = folder.parent_path()) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !rootOnly(status)) return {};
        // The system root is itself checked before the climb stops. "/" is its own parent, so
        // without the root_path() test a climb that missed the root would not end.
        if (folder == root || folder == root.parent_path() || folder == folder.root_path()) break;
    }
    // O_NOFOLLOW refuses a link as the last part of the path. The checks then use fstat on the
    // open descriptor, which is also what start() executes, so renaming another file over the path
    // in between changes nothing.
    UniqueFd program(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!program || ::fstat(program.get(), &status) != 0 || !S_ISREG(status.st_mode) || !rootOnly(status) ||
        (status.st_mode & S_IXUSR) == 0)
        return {};
    return program;
}

// JSON text has to be UTF-8, and dump() throws on other bytes; base64 lets values such as the raw
// bytes of a pid pass through.
std::string encodeBytes(const std::string& bytes) {
    return base64Encode(std::string_view(bytes));
}

// A value that is no string or does not decode comes out empty, so callers cannot tell it from one
// that was sent empty.
std::string decodeBytes(const Json& value) {
    if (!value.is_string()) return {};
    return base64DecodeText(value.get<std::string>()).value_or("");
}

Json encodeMap(const std::map<std::string, std::string>& values) {
    Json object = Json::object();
    for (const auto& [key, bytes] : values) object[key] = encodeBytes(bytes);
    return object;
}

std::map<std::string, std::string> decodeMap(const Json& object) {
    std::map<std::string, std::string> values;
    if (!object.is_object()) return values;
    for (const auto& [key, value] : object.items()) values[key] = decodeBytes(value);
    return values;
}

std::optional<std::string> textOf(const AuthorizationDictionary& definition, const char* key) {
    const auto found = definition.find(key);
    if (found == definition.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second.value)) return *text;
    return std::nullopt;
}

// Accepts one text or an array of texts: "a" gives {"a"}, and an array of "a", 5 and "b" gives
// {"a", "b"}. A missing key gives an empty list, which both users of this function refuse.
std::vector<std::string> textsOf(const AuthorizationDictionary& definition, const char* key) {
    std::vector<std::string> texts;
    const auto found = definition.find(key);
    if (found == definition.end()) return texts;
    if (const auto* text = std::get_if<std::string>(&found->second.value)) return {*text};
    if (const auto* array = std::get_if<AuthorizationArray>(&found->second.value))
        for (const auto& item : *array)
            if (const auto* text = std::get_if<std::string>(&item.value)) texts.push_back(*text);
    return texts;
}

// Two accounts with the same uid, or a directory that fails, give an empty name rather than an
// arbitrary one.
std::string userNameOf(uid_t uid) {
    try {
        const auto records = accountDirectory()->usersWithUniqueID(std::to_string(uid));
        if (records.size() == 1) return records[0].name;
    } catch (const std::exception&) {
    }
    return {};
}

// Goes through the identities because membership is asked by identity, not by name. A directory
// that fails counts as no membership, so userRule then denies the right.
bool isAdminGroupMember(const std::string& name) {
    try {
        const auto directory = accountDirectory();
        const auto group = directory->adminGroupIdentity();
        if (!group) return false;
        for (const auto& user : directory->allUserIdentities())
            if (user.posixName == name && directory->isMemberOfGroup(user, *group)) return true;
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

// Each entry gives a selector, the types of its arguments and the types of its reply. The client
// packs and reads values by position, so a change of order here has to be made there as well.
const XPCInterface& AuthorizationEngineNames::protocol() {
    using T = XPCType;
    static const XPCInterface interface(
        "AuthorizationEngineProtocol",
        {
            {"copyRights:environment:flags:withReply:",
             {T::string, T::string, T::int64},
             {T::int64, T::string}},
            {"keptGrantForRight:pid:uid:startTime:withReply:",
             {T::string, T::int32, T::int64, T::int64},
             {T::int64}},
            {"dialogsWithReply:", {}, {T::string}},
            {"pressButton:inDialog:fields:withReply:", {T::int64, T::int64, T::string}, {T::boolean}},
        },
        XPCMessageBounds{256u << 10, 256u << 10});
    return interface;
}

// --- The host of one served user ---

class AuthorizationEngine::Host {
  public:
    Host(uid_t servedUid, std::string servedName)
        : servedUid_(servedUid), servedName_(std::move(servedName)) {}
    // Hosts are held by shared_ptr, so the child is ended when the last holder lets go, which may
    // be a thread that was still in a request.
    ~Host() { end(); }

    bool start(const Options& options) {
        UniqueFd program = openHostProgram(options.hostExecutable);
        if (!program) return false;
        std::vector<UserRecord> accounts;
        try {
            accounts = accountDirectory()->usersNamed(options.hostAccount);
        } catch (const std::exception&) {
        }
        // The host never runs as root, nor as the user it serves, who could
        // read the passwords it is handed from its memory.
        if (accounts.size() != 1) return false;
        const uid_t uid = static_cast<uid_t>(std::stoul(accounts[0].attributes.uniqueID));
        // An account without a primary group gets its own number as group: uid 250 then runs with
        // gid 250.
        const gid_t gid = static_cast<gid_t>(std::stoul(accounts[0].attributes.primaryGroupID.empty()
                                                            ? accounts[0].attributes.uniqueID
                                                            : accounts[0].attributes.primaryGroupID));
        if (uid == 0 || uid == servedUid_) return false;

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        UniqueFd mine(pair[0]);
        // Above descriptor 3, which the host's connection takes in the child:
        // neither may be the other's target there.
        UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
        ::close(pair[1]);
        // The descriptor closes on exec, so the program has to be a binary: the interpreter of a
        // "#!" script could no longer open it.
        program = UniqueFd(::fcntl(program.get(), F_DUPFD_CLOEXEC, 10));
        if (!theirs || !program) return false;
        // The child gets this list as its whole environment: the served user, those variables
        // named in the options that are set here, and HOME. Nothing else of the engine's
        // environment reaches it.
        std::vector<std::string> environment{std::string(authapi::kAuthorizationHostServedUserVariable) +
                                             "=" + servedName_};
        for (const auto& name : options.hostEnvironment)
            if (const char* value = ::getenv(name.c_str())) environment.push_back(name + "=" + value);
        environment.push_back("HOME=/var/empty");
        // Built before the fork, because in the child of a threaded process another thread's lock,
        // such as the allocator's, may stay held for ever. The pointers lead into the strings of
        // environment, which must not change from here on.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string argument0 = "SecurityAgent";
        char* argv[] = {argument0.data(), nullptr};

        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            // The connection stays open across exec as descriptor 3.
            if (::dup2(theirs.get(), 3) != 3) ::_exit(127);
            // The order matters: once setuid has given up root, the groups can no longer be
            // changed. The supplementary groups go first, so none of the engine's own stay with
            // the host.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            ::fexecve(program.get(), argv, envp.data());
            ::_exit(127);
        }
        pid_ = child;
        // The engine's copy of the other end closes when start() returns. Only then can the host's
        // exit show here as the end of the stream.
        socket_ = std::move(mine);
        // Says only that the child was forked. An exec that fails in it shows later, as a request
        // that gets no reply.
        return true;
    }

    // waitpid with WNOHANG gives 0 only while the child runs. For a child that has exited it gives
    // the pid and reaps it, and -1 once there is none to wait for.
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // One exchange: sends the request and reads until "done". Dialogs the
    // host reports on the way are offered to the driver.
    std::optional<Json> request(const Json& message, AuthorizationEngine& engine) {
        // Replies carry no number that ties them to a request, so two exchanges on one stream
        // could not be told apart. A second request for the same user waits here until the first
        // is done.
        std::lock_guard exchange(exchangeMutex_);
        // The host's dialogs end with the exchange, however it ends.
        struct Forget {
            AuthorizationEngine& engine;
            Host* host;
            ~Forget() {
                // The object is declared after the exchange lock and so destroyed before that lock
                // is let go: it cannot remove dialogs of the next exchange with this host.
                std::lock_guard lock(engine.dialogMutex_);
                std::erase_if(engine.dialogs_,
                              [this](const auto& entry) { return entry.second.second == host; });
            }
        } forget{engine, this};
        if (!write(message)) return std::nullopt;
        for (;;) {
            auto reply = read();
            if (!reply) return std::nullopt;
            const auto op = reply->value("op", "");
            if (op == "dialog") {
                std::lock_guard lock(engine.dialogMutex_);
                // Numbers rise across all hosts under dialogMutex_, so a press meant for an old
                // dialog does not land in a newer one.
                AuthorizationDialog dialog{++engine.nextDialog_, servedUid_, reply->value("kind", ""), {}};
                if (reply->contains("controls") && (*reply)["controls"].is_array())
                    for (const auto& control : (*reply)["controls"])
                        if (control.is_string()) dialog.controls.push_back(control.get<std::string>());
                // Kept with its host, so that pressButton knows which connection the answer
                // belongs to.
                engine.dialogs_[dialog.id] = {dialog, this};
                engine.dialogChanged_.notify_all();
                continue;
            }
            // Any op other than these two is passed over and reading goes on.
            if (op == "done") return reply;
        }
    }

    bool write(const Json& message) {
        // A lock of its own, not exchangeMutex_: a press has to go out while request() holds that
        // one and waits for the "done" the press brings about. It also keeps two lines from
        // mixing.
        std::lock_guard lock(writeMutex_);
        // dump() escapes line breaks inside strings, so the one added here is the only one and
        // marks the end of the message.
        const std::string line = message.dump() + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            // send may take only part of the line, so the loop goes on from what was sent.
            // MSG_NOSIGNAL turns a host that is gone into an error here instead of a SIGPIPE that
            // would end the engine.
            const ssize_t n = ::send(socket_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void end() {
        // The host first sees its connection end, then gets SIGTERM. The waitpid that follows has
        // no time limit and collects the exit status, so no zombie stays behind.
        if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // With the pid forgotten, alive() is false and another end() signals no one.
            pid_ = -1;
        }
    }

  private:
    // Returns one line at a time and keeps the rest: if a chunk holds a whole line and the first
    // half of another, the first is returned and the half waits in buffer_ for the next call.
    std::optional<Json> read() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto json = Json::parse(line, nullptr, false);
                // Lines that are no JSON object, broken ones included, are dropped, and the buffer
                // is searched again before more is received.
                if (json.is_object()) return json;
                continue;
            }
            // A host that talks without end is not one.
            if (buffer_.size() > (1u << 20)) return std::nullopt;
            // The limit is tested before each receive, so the buffer grows to at most 1,048,576 +
            // 4,096 = 1,052,672 bytes.
            char chunk[4096];
            const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    const uid_t servedUid_;
    const std::string servedName_;
    pid_t pid_ = -1;
    UniqueFd socket_;
    // Used only by read(), which runs under exchangeMutex_; it needs no lock of its own.
    std::string buffer_;
    std::mutex exchangeMutex_;
    std::mutex writeMutex_;
};

struct AuthorizationEngine::Evaluation {
    AuthorizationClient client;
    AuthorizationFlags flags = 0;
    std::map<std::string, std::string> hints;
    std::map<std::string, std::string> context;
};

// --- The engine ---

AuthorizationEngine::AuthorizationEngine(Options options)
    : options_(std::move(options)), grants_(options_.processes) {}

AuthorizationEngine::~AuthorizationEngine() {
    stop();
}

void AuthorizationEngine::stop() {
    std::map<uid_t, std::shared_ptr<Host>> hosts;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and destroyed after it, since ending a host waits for its
        // process and would hold up everyone who needs mutex_.
        hosts.swap(hosts_);
    }
    hosts.clear();
}

std::shared_ptr<AuthorizationEngine::Host> AuthorizationEngine::hostFor(uid_t uid) {
    // Held through the start as well, so two callers for the same user cannot start two hosts.
    std::lock_guard lock(mutex_);
    auto& host = hosts_[uid];
    if (host && host->alive()) return host;
    host = std::make_shared<Host>(uid, userNameOf(uid));
    if (!host->start(options_)) {
        // The entry stays in the map but empty, so the next request for this user tries to start a
        // host again.
        host.reset();
        return nullptr;
    }
    return host;
}

OSStatus AuthorizationEngine::copyRights(const AuthorizationClient& client,
                                         const AuthorizationItemSet& rights,
                                         const AuthorizationItemSet& environment, AuthorizationFlags flags,
                                         AuthorizationItemSet* authorizedRights) {
    if (authorizedRights) authorizedRights->clear();
    if (rights.empty()) return errAuthorizationSuccess;
    for (const auto& right : rights) {
        // Made anew for each right, so a name and password obtained for one right do not carry
        // over to the next.
        Evaluation evaluation;
        evaluation.client = client;
        evaluation.flags = flags;
        // The pid travels as its four bytes in the machine's own order, not as digits: on a
        // little-endian machine 258 becomes 02 01 00 00.
        std::string pid(sizeof(std::int32_t), '\0');
        const std::int32_t clientPid = client.pid;
        std::memcpy(pid.data(), &clientPid, sizeof clientPid);
        evaluation.hints = {
            {"client-pid", pid}, {"client-path", client.path}, {"authorize-right", right.name}};
        // Only these two items of the caller's environment reach the context, where
        // builtin:authenticate looks for them; others are ignored.
        for (const auto& item : environment)
            if (item.name == "username" || item.name == "password")
                evaluation.context[item.name] = item.value;
        const OSStatus status = evaluateRight(right.name, evaluation, 0);
        if (status != errAuthorizationSuccess) {
            // With partial rights a refusal only leaves the name out, and the call succeeds even
            // if nothing was granted, so the caller has to read the list. Without the flag it is
            // all or nothing: the first refusal empties the list.
            if (flags & kAuthorizationFlagPartialRights) continue;
            if (authorizedRights) authorizedRights->clear();
            return status;
        }
        if (authorizedRights) authorizedRights->push_back({right.name, {}});
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationEngine::evaluateRight(const std::string& right, Evaluation& evaluation, int depth) {
    if (depth > kMaximumRuleDepth) return errAuthorizationDenied;
    std::optional<AuthorizationDictionary> definition;
    if (AuthorizationRightGet(right.c_str(), &definition) != errAuthorizationSuccess || !definition)
        return errAuthorizationDenied;
    const std::string ruleClass = textOf(*definition, "class").value_or("");
    if (ruleClass == "allow") return errAuthorizationSuccess;
    if (ruleClass == "rule") {
        const auto delegates = textsOf(*definition, "rule");
        if (delegates.empty()) return errAuthorizationDenied;
        // Every delegate has to succeed, and the first that does not gives the result. They share
        // one evaluation, so what a plug-in put into the context under one delegate is there for
        // the next.
        for (const auto& delegate : delegates)
            if (const OSStatus status = evaluateRight(delegate, evaluation, depth + 1); status != 0)
                return status;
        return errAuthorizationSuccess;
    }
    if (ruleClass == "evaluate-mechanisms")
        return runMechanisms(textsOf(*definition, "mechanisms"), evaluation);
    if (ruleClass == "user") {
        // Stays empty when the definition has no integer timeout; a grant is then not kept.
        std::optional<std::int64_t> timeout;
        if (const auto found = definition->find("timeout"); found != definition->end())
            if (const auto* seconds = std::get_if<std::int64_t>(&found->second.value)) timeout = *seconds;
        // The name passed on is that of this definition. If "a" delegates to "b" and "b" has class
        // "user", the grant is kept under "b", and other rights that delegate to "b" find it too.
        return userRule(right, textOf(*definition, "group").value_or(""), timeout, evaluation);
    }
    return errAuthorizationDenied;
}

OSStatus AuthorizationEngine::runMechanisms(const std::vector<std::string>& mechanisms,
                                            Evaluation& evaluation) {
    // Without this test an empty list would run through the loop below and succeed.
    if (mechanisms.empty()) return errAuthorizationDenied;
    for (const auto& entry : mechanisms) {
        const auto colon = entry.find(':');
        if (colon == std::string::npos) return errAuthorizationInternal;
        // "builtin:authenticate,privileged" splits into plug-in "builtin" and mechanism
        // "authenticate", with privileged set.
        const std::string plugin = entry.substr(0, colon);
        std::string mechanism = entry.substr(colon + 1);
        const bool privileged = mechanism.ends_with(",privileged");
        if (privileged) mechanism.resize(mechanism.size() - std::strlen(",privileged"));
        if (plugin == "builtin") {
            if (mechanism == "reset-password") continue;
            if (mechanism == "authenticate") {
                // Looks in the context, so the name and password may come from the caller or from
                // a plug-in that ran earlier in the list; the order of the mechanisms matters.
                const auto name = evaluation.context.find("username");
                const auto password = evaluation.context.find("password");
                if (name == evaluation.context.end() || password == evaluation.context.end() ||
                    !accountDirectory()->verifyPassword(name->second, password->second))
                    return errAuthorizationDenied;
                continue;
            }
            return errAuthorizationInternal;
        }
        // A plug-in: in the host of the user asking, which may show a dialog.
        if (privileged) return errAuthorizationInternal;
        if ((evaluation.flags & kAuthorizationFlagInteractionAllowed) == 0)
            return errAuthorizationInteractionNotAllowed;
        const auto host = hostFor(evaluation.client.uid);
        if (!host) return errAuthorizationInternal;
        const auto reply = host->request({{"op", "invoke"},
                                          {"plugin", plugin},
                                          {"mechanism", mechanism},
                                          {"hints", encodeMap(evaluation.hints)},
                                          {"context", encodeMap(evaluation.context)}},
                                         *this);
        if (!reply) return errAuthorizationInternal;
        // Replaces the whole context rather than adding to it: what the plug-in's answer leaves
        // out is gone for the mechanisms after it.
        evaluation.context = decodeMap(reply->value("context", Json::object()));
        // A reply without a result reads as -1 and so ends as an internal error, not as an
        // allowance.
        const std::int64_t result = reply->value("result", std::int64_t{-1});
        if (result == kAuthorizationResultAllow) continue;
        if (result == kAuthorizationResultUserCanceled) return errAuthorizationCanceled;
        if (result < 0) return errAuthorizationInternal;
        return errAuthorizationDenied;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationEngine::userRule(const std::string& right, const std::string& group,
                                       std::optional<std::int64_t> timeout, Evaluation& evaluation) {
    if (evaluation.client.uid == 0) return errAuthorizationSuccess;
    {
        std::lock_guard lock(mutex_);
        // Asked before the interaction flag, so a client that forbids dialogs still succeeds on a
        // kept grant. The lock ends with this block, because hostFor takes mutex_ itself and a
        // dialog may stay open long.
        if (grants_.remaining(right, evaluation.client.process(), options_.clock->uptimeNanoseconds()))
            return errAuthorizationSuccess;
    }
    if ((evaluation.flags & kAuthorizationFlagInteractionAllowed) == 0)
        return errAuthorizationInteractionNotAllowed;
    const auto host = hostFor(evaluation.client.uid);
    if (!host) return errAuthorizationInternal;
    const auto reply = host->request({{"op", "credentials"}, {"right", right}, {"group", group}}, *this);
    if (!reply) return errAuthorizationInternal;
    if (reply->value("button", 0) != authapi::SFButtonTypeOK) return errAuthorizationCanceled;
    const std::string name = decodeBytes(reply->value("username", Json()));
    const std::string password = decodeBytes(reply->value("password", Json()));
    // Only the admin group can be asked of the directory; any other group
    // lets no user in.
    if (group != "admin" || !accountDirectory()->verifyPassword(name, password) || !isAdminGroupMember(name))
        return errAuthorizationDenied;
    // Reached only after both password and membership have held. The record needs a uid, so a name
    // that does not match exactly one account is not recorded, though the right is still granted.
    if (const auto records = accountDirectory()->usersNamed(name); records.size() == 1)
        AuthorizationRecordAdministratorAuthentication(
            static_cast<uid_t>(std::stoul(records[0].attributes.uniqueID)), options_.clock->now());
    if (timeout && *timeout > 0) {
        std::lock_guard lock(mutex_);
        // The end is counted in uptime, so setting the wall clock does not move it: a timeout of
        // 300 adds 300,000,000,000 ns. The grant belongs to this client process, not to its user.
        grants_.keep(
            right, evaluation.client.process(),
            options_.clock->uptimeNanoseconds() + static_cast<std::uint64_t>(*timeout) * 1'000'000'000ull);
    }
    return errAuthorizationSuccess;
}

std::optional<std::chrono::milliseconds> AuthorizationEngine::keptGrant(const AuthorizationClient& caller,
                                                                        const std::string& right,
                                                                        const ProcessIdentity& client) {
    // caller is who asks and must be root; client is the process whose grant is asked about.
    if (caller.uid != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto left = grants_.remaining(right, client, options_.clock->uptimeNanoseconds());
    if (!left) return std::nullopt;
    // Rounds towards zero, so less than one millisecond left gives 0, which
    // AuthorizationEngineKeepsGrant counts as no grant.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*left);
}

std::vector<AuthorizationDialog> AuthorizationEngine::dialogs(const AuthorizationClient& caller) {
    std::vector<AuthorizationDialog> shown;
    // A caller other than root gets the same empty list as when no dialog is shown.
    if (caller.uid != 0) return shown;
    std::lock_guard lock(dialogMutex_);
    for (const auto& [id, entry] : dialogs_) shown.push_back(entry.first);
    return shown;
}

bool AuthorizationEngine::pressButton(const AuthorizationClient& caller, std::uint64_t dialog, int button,
                                      const std::vector<std::string>& fields) {
    if (caller.uid != 0) return false;
    Host* host = nullptr;
    {
        std::lock_guard lock(dialogMutex_);
        const auto found = dialogs_.find(dialog);
        if (found == dialogs_.end()) return false;
        host = found->second.second;
        // Taken out before the press is sent, so a second press with the same number returns
        // false. The lock ends before the write, which may block, so other requests can go on
        // recording dialogs.
        dialogs_.erase(found);
    }
    Json texts = Json::array();
    for (const auto& field : fields) texts.push_back(encodeBytes(field));
    // True means that the line was sent, not that the host accepted the button or the texts.
    return host->write({{"op", "press"}, {"button", button}, {"fields", texts}});
}

}  // namespace qm
