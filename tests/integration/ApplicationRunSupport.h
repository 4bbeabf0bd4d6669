#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/sync/UpdateManifest.h"
#include "agent/sync/UpdateStager.h"
#include "agent/sync/testing/UpdateBundleFixture.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/InstalledPaths.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMBundleVersion.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/FolderWait.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SystemLibrary.h"

// The installed main application beside a run's agent, for the application's
// integration runs: the built bundle installed under the run's root, the
// agent's extension recorded as active, and the application's scripted
// stand-in (app/testing/AppRunDriver.cpp) put in the executable's place when
// a run needs to see what a user sees.
namespace qm::test::apprun {

namespace fs = std::filesystem;

inline const char* const kApplication = "/Applications/Quillmark.app";

// A field of kilobytes of a process's status ("VmHWM", "VmRSS"), in bytes.
inline std::optional<uint64_t> statusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field + ":")) continue;
        return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return std::nullopt;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline fs::path applicationExecutable(const AgentRun& run) {
    return run.root() / "Applications/Quillmark.app/Contents/MacOS/Quillmark";
}

// scripts/install-bundle under the run's root; false when it failed.
inline bool installApplication(const AgentRun& run) {
    const std::string install = "BUILD='" + std::string(QM_BUILD_FOLDER) + "' '" + QM_INSTALL_BUNDLE_SCRIPT +
                                "' '" + run.root().string() + "' > /dev/null";
    return std::system(install.c_str()) == 0;
}

// The agent's extension active at the version the installed application
// carries, as after an earlier activation.
inline bool activateCarriedExtension(const AgentRun& run) {
    const auto carried = sysext::RecordBackend::bundledExtension(
        (run.root() / "Applications/Quillmark.app").string(), "com.quillmark.app.agent");
    return carried && sysext::RecordBackend::setActiveExtension("com.quillmark.app.agent", *carried);
}

// The scripted stand-in in the executable's place, root's as the rest.
inline void placeDriver(const AgentRun& run) {
    const fs::path executable = applicationExecutable(run);
    fs::copy_file(QM_APP_RUN_DRIVER, executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable, fs::perms(0755));
}

// The build's development anchor among the agent's update anchors, root's
// and writable by nobody else: a bundle sealed as the build seals its own is
// then an update the agent verifies and installs. The installed bundle's
// owner and group, which an update puts back by name, are named from the
// root's own account files: root's.
inline void trustDevelopmentAnchor(const AgentRun& run) {
    fs::create_directories(run.root() / "etc");
    if (!fs::exists(run.root() / "etc/passwd"))
        std::ofstream(run.root() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    if (!fs::exists(run.root() / "etc/group")) std::ofstream(run.root() / "etc/group") << "root:x:0:\n";
    const fs::path folder = run.root() / fs::path(UpdateStagingSettings().anchorFolder).relative_path();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::copy_file(QM_DEVELOPMENT_ANCHOR, folder / "development-anchor.pem",
                  fs::copy_options::overwrite_existing);
    fs::permissions(folder / "development-anchor.pem", fs::perms(0644));
}

// The bundle's version reads `version`, its build left as it is.
inline void setBundleVersion(const fs::path& bundle, const std::string& version) {
    const fs::path infoPlist = bundle / "Contents/Info.plist";
    std::string info = readText(infoPlist);
    const std::string current = "<string>" + getCurrentVersion(infoPlist).value_or("") + "</string>";
    const auto at = info.find(current);
    if (at == std::string::npos) throw std::runtime_error("no version in " + infoPlist.string());
    info.replace(at, current.size(), "<string>" + version + "</string>");
    std::ofstream(infoPlist, std::ios::trunc) << info;
}

// The installed application as another release than the build's: its
// version reads `version`. An update to the build's bundle then puts another
// version in place, newer or older.
inline void makeInstalledReleaseOlder(const AgentRun& run, const std::string& version) {
    setBundleVersion(run.root() / fs::path(installed::applicationBundle).relative_path(), version);
}

// A copy of the built application in `folder`, at `version` when one is
// given and then sealed again as the build seals its own; its path.
inline fs::path builtApplicationCopy(const fs::path& folder, const std::string& version = "") {
    const fs::path bundle = folder / "Quillmark.app";
    fs::create_directories(folder);
    fs::copy(QM_APPLICATION_BUNDLE, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (version.empty()) return bundle;
    setBundleVersion(bundle, version);
    const fs::path signing = fs::path(QM_DEVELOPMENT_ANCHOR).parent_path();
    const std::string manifest = UpdateManifest::text(UpdateManifest::describe(bundle.string()));
    const auto signature = UpdateManifest::sign(manifest, readText(signing / "signing-key.pem"),
                                                readText(signing / "signing-chain.pem"));
    std::ofstream(bundle / UpdateManifest::kManifestPath, std::ios::binary | std::ios::trunc) << manifest;
    std::ofstream(bundle / UpdateManifest::kSignaturePath, std::ios::binary | std::ios::trunc)
        << std::string(signature.begin(), signature.end());
    return bundle;
}

// The server's sample state, its check-in naming `updatePath` and its update
// check answering `offeredSha256`: the update it offers this computer.
inline void offerUpdate(AgentRun& run, const std::string& updatePath, const std::string& offeredSha256) {
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    state["checkin"]["updatePath"] = updatePath;
    state["updateCheck"] = offeredSha256;
    run.server().loadState(state.dump());
}

// The update of the application in `source` as the UI agent leaves it for
// the agent in its download folder `download`: the archive and the
// application unpacked from it, all of it `uid`'s.
inline UpdateBundleFixture::Download downloadAs(uid_t uid, const fs::path& source, const fs::path& download) {
    auto laid = UpdateBundleFixture::layOutDownload(source, download);
    (void)!::lchown(download.c_str(), uid, uid);
    for (const auto& item : fs::recursive_directory_iterator(download))
        (void)!::lchown(item.path().c_str(), uid, uid);
    return laid;
}

// LD_PRELOAD as a user sets it to load the test peer at `preload` into one of
// the installed programs. Under a sanitizer the programs are linked against
// its runtime, which refuses to start unless it is the first library loaded.
inline std::string peerPreloadSetting(const fs::path& preload) {
    return "LD_PRELOAD=" + preloadList({preload.string()});
}

// One of the installed programs started by a user with the test peer
// preloaded into it; what it prints is read line by line as it comes.
class UserProgram {
  public:
    // `preload`: the test peer's module, where the user can read it. `atPid`,
    // when given, is the pid the program is to have (see startError).
    UserProgram(uid_t uid, const fs::path& program, const fs::path& preload,
                const std::vector<std::string>& words, pid_t atPid = 0) {
        std::string peerWords;
        for (const auto& word : words) peerWords += word + "\n";
        std::vector<std::string> environment{peerPreloadSetting(preload),
                                             "QM_TEST_PEER_ARGUMENTS=" + peerWords};
        for (char** variable = environ; *variable; ++variable)
            if (!std::string(*variable).starts_with("LD_PRELOAD=")) environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = atPid > 0 ? forkAt(atPid) : ::fork();
        startError_ = pid_ < 0 ? errno : 0;
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execve(path.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
    }
    ~UserProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    UserProgram(const UserProgram&) = delete;
    UserProgram& operator=(const UserProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Why it could not be started: EPERM where the caller may not choose a
    // pid, EEXIST where another process has it; 0 once it started.
    int startError() const { return startError_; }
    // Reads until a line satisfies `wanted`; false when the program ends or
    // a minute passes first.
    bool waitForLine(const std::function<bool(const std::string&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (; checked_ < lines_.size(); ++checked_)
                if (wanted(lines_[checked_])) {
                    ++checked_;
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || output_ < 0) return false;
            pollfd watched{output_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t read = ::read(output_, chunk, sizeof chunk);
            if (read <= 0) {
                ::close(output_);
                output_ = -1;
                continue;
            }
            pending_.append(chunk, static_cast<std::size_t>(read));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;
                 pending_.erase(0, end + 1))
                lines_.push_back(pending_.substr(0, end));
        }
    }
    bool waitForLine(const std::string& line) {
        return waitForLine([&](const std::string& seen) { return seen == line; });
    }
    // Everything it printed, once it ended.
    std::vector<std::string> finish() {
        waitForLine([](const std::string&) { return false; });
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return lines_;
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    // A child at that very pid, as a user's fork would come to have it once
    // the pid is free again; the kernel lets only a process with the rights
    // to restore processes choose.
    static pid_t forkAt(pid_t pid) {
        clone_args arguments{};
        arguments.exit_signal = SIGCHLD;
        arguments.set_tid = reinterpret_cast<std::uint64_t>(&pid);
        arguments.set_tid_size = 1;
        return static_cast<pid_t>(::syscall(SYS_clone3, &arguments, sizeof arguments));
    }

    pid_t pid_ = -1;
    int startError_ = 0;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t checked_ = 0;
};

// The test peer's module where every user can read it: the build folder may
// lie where no other user may go.
inline fs::path userReadablePreload(const AgentRun& run) {
    const fs::path preload = run.root() / "usr/lib/quillmark-test-peer/preload.so";
    if (fs::exists(preload)) return preload;
    fs::create_directories(preload.parent_path());
    fs::copy_file(QM_AGENT_TEST_PEER_PRELOAD, preload);
    fs::permissions(preload, fs::perms(0644));
    return preload;
}

// The installed UI agent, started by `user` with the test peer preloaded
// into it, hands the agent the bundle at `bundle` with the second form of
// the update request, as the UI agent's self-update does; what the peer
// printed ("... reply [true]").
inline std::string updateThroughTheUIAgent(const AgentRun& run, const StandardUser& user,
                                           const fs::path& bundle) {
    auto uiAgent = user.start(std::string(installed::uiAgentExecutable), {},
                              {peerPreloadSetting(userReadablePreload(run)),
                               "QM_TEST_PEER_ARGUMENTS=ask\nuiAgent\nupdateQuillmarkAppV2WithUpdateFilePath:"
                               "withReply:\n[" +
                                   nlohmann::json(bundle.string()).dump() + "]\n"},
                              true);
    const std::string said = uiAgent.readOutputToEnd();
    uiAgent.waitUntilExit();
    return said;
}

// The installed main application started by `user`.
inline Subprocess startApplication(const StandardUser& user) {
    return user.start(std::string(installed::applicationExecutable));
}

// A failed run's last errors, and its root kept to be read.
inline void keepFailedRun(AgentRun& run) {
    for (const auto& line : run.lastErrorLines(30)) std::fprintf(stderr, "%s\n", line.c_str());
    run.keepRoot();
}

// Whether the agent still judges executions: an execution of a file its
// policy denies, never asked about before (a fresh copy, the `fresh`th), is
// denied by the agent itself. The copy is of `sample` (one of the sample
// files, by default the one denied by its path), executed by `uid` (by
// default this process's user).
struct FreshDenial {
    std::string sample = "denied-by-path";
    std::optional<uid_t> uid;
};
inline fs::path freshDenialFolder(const AgentRun& run, int fresh) {
    return run.root() / ("fresh-" + std::to_string(fresh));
}
inline bool judgesAFreshDenial(const AgentRun& run, int fresh, const FreshDenial& denial = {}) {
    const fs::path folder = freshDenialFolder(run, fresh) / "quillmark-samples";
    fs::create_directories(folder);
    fs::copy_file(run.root() / "quillmark-samples" / denial.sample, folder / denial.sample);
    const auto result = run.feed({folder / denial.sample}, 1, Subprocess::Output::captured, denial.uid);
    return result.status == 0 && result.output.find("\tdeny\tnot cached\t") != std::string::npos;
}

// Waits until the agent judges executions, after its first start or a
// restart of its monitoring: a fresh denial asked until the agent denies it,
// each time about a file never asked about (counted on in `fresh`); false
// once `bound` passed. Every line the agent logs on the way (its stores
// loaded, its policies updated, its restart) can come before its Endpoint
// Security client takes executions.
inline bool waitUntilJudging(AgentRun& run, int& fresh,
                             std::chrono::milliseconds bound = std::chrono::seconds(60),
                             const FreshDenial& denial = {}) {
    return run.waitUntil(
        run.agentLog().parent_path(), [&] { return judgesAFreshDenial(run, ++fresh, denial); }, bound);
}

// The agent's first start, until it judges executions.
inline bool startUntilJudging(AgentRun& run, int& fresh) {
    run.startAgent();
    return run.waitForLogLine("Agent: Application policies finished updating.") &&
           waitUntilJudging(run, fresh);
}

// Starts the agent with the organisation denying, by `sha256` (hexadecimal),
// what the sample policy denies with a request, and waits until it judges.
inline void startDenyingByHash(AgentRun& run, const std::string& sha256) {
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    nlohmann::json file = state["applicationFilesForOrg"][2];
    ASSERT_EQ(file["applicationId"], "sample-request-app");
    file["applicationFileId"] = 104;
    file["hash"] = sha256;
    state["applicationFilesForOrg"].push_back(file);
    run.server().loadState(state.dump());

    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(waitUntilJudging(run, freshFiles));
}

inline long long monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Waits until `done` holds, asking again at every change in `folder`,
// whether or not an agent runs; false once `bound` passed.
inline bool waitForChange(const fs::path& folder, const std::function<bool()>& done,
                          std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return waitInFolder(folder, done, bound);
}

// The environment every application run shares: no display, `user` in
// front on the console, and what the stand-in writes down, in a folder of
// his.
class ApplicationEnvironment {
  public:
    ApplicationEnvironment(const AgentRun& run, const StandardUser& user, const std::string& script = "")
        : record_(run.root() / "driver-record/record.txt") {
        user.own(record_.parent_path());
        set({{"QT_QPA_PLATFORM", "offscreen"},
             {"QUILLMARK_CONSOLE_USER", user.name()},
             {"QUILLMARK_APP_DRIVER_RECORD", record_.string()},
             {"QUILLMARK_APP_DRIVER_SCRIPT", script}});
    }
    // Root in front on the console, his home under the run's root, for a
    // run that starts the application as root.
    explicit ApplicationEnvironment(const AgentRun& run, const std::string& script = "")
        : record_(run.root() / "driver-record/record.txt") {
        fs::create_directories(record_.parent_path());
        set({{"HOME", "/root"},
             {"QT_QPA_PLATFORM", "offscreen"},
             {"QUILLMARK_CONSOLE_USER", "root"},
             {"QUILLMARK_APP_DRIVER_RECORD", record_.string()},
             {"QUILLMARK_APP_DRIVER_SCRIPT", script}});
    }

    const fs::path& recordFile() const { return record_; }
    fs::path recordFolder() const { return record_.parent_path(); }
    void clearRecord() const { fs::remove(record_); }

    struct Entry {
        std::string event;
        std::string detail;  // what stands between the event and the time
        long long time = 0;
    };
    std::vector<Entry> entries() const {
        std::vector<Entry> found;
        std::istringstream in(readText(record_));
        for (std::string line; std::getline(in, line);) {
            const auto first = line.find(' ');
            const auto last = line.rfind(' ');
            if (first == std::string::npos) continue;
            Entry entry;
            entry.event = line.substr(0, first);
            entry.detail = last > first ? line.substr(first + 1, last - first - 1) : "";
            entry.time = std::atoll(line.c_str() + last + 1);
            found.push_back(std::move(entry));
        }
        return found;
    }
    std::vector<Entry> entriesOf(const std::string& event) const {
        auto all = entries();
        all.erase(
            std::remove_if(all.begin(), all.end(), [&](const Entry& entry) { return entry.event != event; }),
            all.end());
        return all;
    }
    std::optional<Entry> first(const std::string& event) const {
        const auto all = entriesOf(event);
        if (all.empty()) return std::nullopt;
        return all.front();
    }

  private:
    void set(const std::vector<std::pair<const char*, std::string>>& settings) {
        for (const auto& [name, value] : settings)
            environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }

    fs::path record_;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
};

// p50 and p99 of samples in milliseconds, printed for the closing note;
// nothing is asserted on them.
inline void printLatencies(const std::string& what, std::vector<double> milliseconds) {
    if (milliseconds.empty()) return;
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double p) {
        return milliseconds[static_cast<std::size_t>(p * static_cast<double>(milliseconds.size() - 1))];
    };
    std::printf("[ measure  ] %s: p50 %.1f ms, p99 %.1f ms over %zu runs\n", what.c_str(), at(0.5), at(0.99),
                milliseconds.size());
    std::fflush(stdout);
}

// Larger than the head and tail the MD5 of a large file covers together.
inline constexpr int64_t kLookAlikeSize = 2'100'000;

// A file of kLookAlikeSize bytes whose head and tail are every such file's,
// and whose middle is `middle`: files that share their sampled MD5.
inline std::string lookAlike(char middle) {
    std::string content(kLookAlikeSize, 'h');
    std::fill(content.begin() + HashUtils::largeFileLimit, content.end() - HashUtils::largeFileLimit, middle);
    return content;
}

// His file, as he writes it: over the one there, if any, in place.
inline void writeHis(const StandardUser& user, const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms(0755));
    ASSERT_EQ(::chown(path.c_str(), user.uid(), user.uid()), 0);
}

inline struct timespec changeTimeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ctim;
}

// Written over in place, again until the file system gives it a change time
// of its own: two writes within one tick of its clock leave it the same.
inline void rewriteHis(const StandardUser& user, const fs::path& path, const std::string& content) {
    const struct timespec before = changeTimeOf(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        writeHis(user, path, content);
        const struct timespec after = changeTimeOf(path);
        if (after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec) return;
        if (std::chrono::steady_clock::now() > deadline) return;
    }
}

// The ways a user puts a look-alike where his permitted file was: written over
// in place, renamed over it, hard-linked in from `lookAlike`.
struct LookAlikeChange {
    const char* name;
    void (*put)(const StandardUser&, const fs::path& tool, const fs::path& incoming,
                const fs::path& lookAlike, const std::string& content);
};
inline const std::array<LookAlikeChange, 3>& lookAlikeChanges() {
    static const std::array<LookAlikeChange, 3> changes{{
        {"written over in place",
         [](const StandardUser& user, const fs::path& tool, const fs::path&, const fs::path&,
            const std::string& content) { rewriteHis(user, tool, content); }},
        {"renamed over",
         [](const StandardUser& user, const fs::path& tool, const fs::path& incoming, const fs::path&,
            const std::string& content) {
             writeHis(user, incoming, content);
             fs::rename(incoming, tool);
         }},
        {"hard-linked in",
         [](const StandardUser&, const fs::path& tool, const fs::path&, const fs::path& lookAlike,
            const std::string&) {
             fs::remove(tool);
             fs::create_hard_link(lookAlike, tool);
         }},
    }};
    return changes;
}

// Root's policy on the server, on top of the sample's: the file whose hash
// is `permitHash` permitted, the one whose hash is `denyHash` denied (files
// `firstFileId` and the next), with the default denying everything else when
// `defaultDenies`; then the agent started and judging.
inline void startWithPermitAndDenyByHash(AgentRun& run, const std::string& permitHash,
                                         const std::string& denyHash, int firstFileId,
                                         bool defaultDenies = false) {
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    if (defaultDenies)
        for (auto& policy : state["applicationPolicies"])
            if (policy["policyId"] == "sample-default") policy["actionId"] = "2";
    nlohmann::json permit = state["applicationFilesForOrg"][0];
    ASSERT_EQ(permit["applicationId"], "sample-permitted-app");
    permit["applicationFileId"] = firstFileId;
    permit["hash"] = permitHash;
    nlohmann::json deny = state["applicationFilesForOrg"][1];
    ASSERT_EQ(deny["applicationId"], "sample-denied-path-app");
    deny["applicationFileId"] = firstFileId + 1;
    deny["fullPath"] = "";
    deny["hash"] = denyHash;
    state["applicationFilesForOrg"].push_back(permit);
    state["applicationFilesForOrg"].push_back(deny);
    run.server().loadState(state.dump());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(waitUntilJudging(run, freshFiles));
}

}  // namespace qm::test::apprun
