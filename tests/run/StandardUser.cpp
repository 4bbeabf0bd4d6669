/*
 * Gives a run's root an ordinary account and starts programs under it. The constructor writes the
 * account entries, copies the server's authority to where the user can read it and hands him his
 * home's folders through own(). start() then describes a program as a job of that user, builds its
 * environment, spawns it and wraps the process, with its output pipe if asked for, in a
 * Subprocess.
 */
#include "tests/run/StandardUser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/launchd/JobProcess.h"
#include "platform/root/UniqueFd.h"
#include "tests/support/FileText.h"
#include "tests/support/FolderMaking.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// The account file with `line` added unless an entry of `name` is there
// already; replaced whole, as the system's tools replace it.
void addAccountLine(const fs::path& file, const std::string& rootLine, const std::string& name,
                    const std::string& line) {
    // An empty text starts with root's entry, and a last line without a newline gets one, so that
    // the new entry cannot run into it. The check includes the colon: "alex:" does not match an
    // entry of "alexa". A match leaves the file untouched.
    std::string text = fileText(file);
    if (text.empty()) text = rootLine + "\n";
    if (!text.ends_with('\n')) text += '\n';
    std::istringstream lines(text);
    for (std::string existing; std::getline(lines, existing);)
        if (existing.starts_with(name + ":")) return;
    makeFolders(file.parent_path());
    // Written beside the target, so that the rename stays within one file system and replaces the
    // file in one step.
    const fs::path making = file.string() + ".new";
    std::ofstream(making, std::ios::binary | std::ios::trunc) << text << line << "\n";
    fs::permissions(making, fs::perms(0644));
    fs::rename(making, file);
}

}  // namespace

std::optional<std::string> StandardUser::unavailableBecause() {
    if (::geteuid() != 0)
        return "it needs root: the product's programs are installed root's, and the user's programs are "
               "started as another user";
    return std::nullopt;
}

StandardUser::StandardUser(AgentRun& run, std::string name, uid_t uid)
    : root_(run.root()),
      name_(std::move(name)),
      uid_(uid),
      home_(root_ / "home" / name_),
      authorityFile_(root_ / "etc/quillmark-test-authority.pem") {
    if (const auto why = unavailableBecause()) throw std::runtime_error("no standard user: " + *why);
    // He reaches the installed programs and the agent's service.
    fs::permissions(root_, fs::perms(0755));
    // The uid serves as the gid too: the defaults give "alex:x:4242:4242:alex:/home/alex:/bin/sh"
    // and the group line "alex:x:4242:".
    const std::string id = std::to_string(uid_);
    addAccountLine(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh", name_,
                   name_ + ":x:" + id + ":" + id + ":" + name_ + ":" + homeInSystemTerms() + ":/bin/sh");
    addAccountLine(root_ / "etc/group", "root:x:0:", name_, name_ + ":x:" + id + ":");
    fs::copy_file(run.server().caFile(), authorityFile_, fs::copy_options::overwrite_existing);
    fs::permissions(authorityFile_, fs::perms(0644));
    // The home as a login leaves it, with the folders of the programs' logs
    // and the desktop, where the saved logs go by default.
    own(home_ / "Library/Logs/Quillmark");
    own(home_ / "Library/Preferences");
    own(home_ / "Desktop");
}

fs::path StandardUser::logFile(const std::string& file) const {
    return home_ / "Library/Logs/Quillmark" / file;
}

void StandardUser::own(const fs::path& folder) const {
    // The missing folders are noted before makeFolders(), since afterwards they all exist; the
    // first existing folder on the way up keeps its owner. The folder itself is added again so
    // that it changes hands even if it was there already. Once "Library/Logs/Quillmark" is made,
    // own() of "Library/Preferences" changes only "Preferences".
    std::vector<fs::path> made;
    for (fs::path at = folder; !at.empty() && !fs::exists(at); at = at.parent_path()) made.push_back(at);
    makeFolders(folder);
    made.push_back(folder);
    for (const auto& path : made)
        if (::chown(path.c_str(), uid_, uid_) != 0)
            throw std::system_error(errno, std::system_category(), "chown " + path.string());
}

Subprocess StandardUser::start(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment, bool captureOutput) const {
    launchd::JobUser user;
    user.name = name_;
    user.uid = uid_;
    user.gid = uid_;
    user.home = homeInSystemTerms();
    user.shell = "/bin/sh";
    user.groups = {uid_};
    launchd::LaunchJob job;
    job.label = "test." + name_;
    job.program = program;
    job.arguments = {program};
    job.arguments.insert(job.arguments.end(), arguments.begin(), arguments.end());
    job.kind = launchd::LaunchJob::Kind::agent;
    const auto runtime = launchd::prepareRuntimeFolder(user);
    auto entries = launchd::jobEnvironment(user, launchd::currentEnvironment(), runtime.value_or(""));
    std::vector<std::string> added{"QUILLMARK_CA_FILE=" + authorityFile_.string()};
    added.insert(added.end(), environment.begin(), environment.end());
    // An entry given replaces the one of the same name: a program reads the first.
    for (const auto& entry : added) {
        // The name keeps its "=", so that "HOME=" does not match "HOMEPAGE=". The caller's entries
        // come last, so his own QUILLMARK_CA_FILE replaces the one set above.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(entries, [&](const std::string& existing) { return existing.starts_with(name); });
        entries.push_back(entry);
    }

    // Without capture both ends stay -1. With it, this process's write end closes on return, so
    // the reader meets end of file once the child's copies are closed.
    int output[2] = {-1, -1};
    if (captureOutput && ::pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
    UniqueFd readEnd(output[0]);
    UniqueFd writeEnd(output[1]);
    const pid_t pid = launchd::startJobProcess(job, user, entries, writeEnd.get());
    return Subprocess::adopt(pid, readEnd.release());
}

}  // namespace qm::test
