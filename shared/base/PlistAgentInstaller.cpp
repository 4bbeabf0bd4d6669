/*
 * Puts launch job files in place, deletes them, and has launchctl unload and load them. Callers
 * pass paths without the system root; each operation adds it through systemPath, so a path that
 * already holds the root must not be passed in. While a file is copied, a failed system call
 * travels as an InstallFailure up to install, which turns it into one log line and false. Files
 * and jobs are handled apart: install and uninstall never run launchctl, and the loader does not
 * look whether the job file exists.
 */
#include "shared/base/PlistAgentInstaller.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

// lstat does not follow links, so a dangling link counts as a file in place. Any error, such as a
// missing parent folder, reads as absent, and the copy that follows then reports the real cause.
bool plistFileExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Holds the errno of the failed call, taken at the throw, because the unlink during cleanup may
// overwrite errno before install builds its message.
class InstallFailure {
  public:
    explicit InstallFailure(int code) : code(code) {}
    int code;
};

void copyContents(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(from, buffer, sizeof buffer);
        if (count == 0) return;
        if (count < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            throw InstallFailure(errno);
        }
        // write may take only part of the block. If 65536 bytes were read and 40000 written, the
        // next round writes the remaining 25536 from offset 40000.
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = ::write(to, buffer + written, static_cast<std::size_t>(count - written));
            if (step < 0) {
                if (errno == EINTR) continue;
                throw InstallFailure(errno);
            }
            written += step;
        }
    }
}

// Copies under a temporary name, sets owner and mode, renames into place
// without replacing a file that appeared meanwhile. False when one did.
bool copyIntoPlace(const std::string& source, const std::string& destination) {
    const UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) throw InstallFailure(errno);

    const std::filesystem::path target(destination);
    // The temporary file sits in the destination's folder because a rename cannot cross file
    // systems. "/a/b.plist" gives "/a/.b.plist.XXXXXX"; mkostemp replaces the six X in the string
    // itself, so `temporary` holds the real name afterwards.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd output(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!output) throw InstallFailure(errno);
    try {
        copyContents(input.get(), output.get());
        // A group of -1 leaves the group as it is; only the owner changes.
        if (::fchown(output.get(), 0, static_cast<gid_t>(-1)) != 0) throw InstallFailure(errno);
        // mkostemp creates the file with mode 0600, and fchmod, unlike a mode given at creation,
        // is not narrowed by the umask.
        if (::fchmod(output.get(), 0644) != 0) throw InstallFailure(errno);
        // The contents go to disk before the final name exists, so a crash after the rename does
        // not leave that name on an empty file.
        if (::fsync(output.get()) != 0) throw InstallFailure(errno);
        // Released first so that UniqueFd does not close the same number again; closing by hand
        // lets an error reported at close still stop the rename.
        if (::close(output.release()) != 0) throw InstallFailure(errno);
        // The test for an existing file and the rename are one step in the kernel, which covers a
        // file created after install made its own check.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EEXIST) throw InstallFailure(errno);
            ::unlink(temporary.c_str());
            return false;
        }
    } catch (const InstallFailure&) {
        ::unlink(temporary.c_str());
        throw;
    }
    return true;
}

// Runs launchctl with a verb; the exit status.
int launchctl(const char* verb, const std::string& plistPath) {
    return Subprocess::spawn(systemPath("/bin/launchctl"), {verb, systemPath(plistPath)}).waitUntilExit();
}

// install makes the same check, but asking here first keeps the "already installed" line out of
// the log. The result is dropped, so a failure shows only in the log.
void installIfMissing(const std::string& sourcePath, const std::string& installedPath,
                      const std::string& name) {
    if (!plistFileExists(systemPath(installedPath)))
        PlistAgentInstaller::install(sourcePath, installedPath, name);
}

}  // namespace

const std::string& HealthServicePlistCommon::installedPlistPath() {
    return GlobalConfig::healthServicePlistPath();
}
const std::string& HealthServicePlistCommon::sourcePlistPath() {
    return GlobalConfig::healthServicePlistSourcePath();
}
const std::string& QuillmarkPlistCommon::installedPlistPath() {
    return GlobalConfig::appPlistPath();
}
const std::string& QuillmarkPlistCommon::sourcePlistPath() {
    return GlobalConfig::appPlistSourcePath();
}
const std::string& UIAgentPlistCommon::installedPlistPath() {
    return GlobalConfig::uiAgentPlistPath();
}
const std::string& UIAgentPlistCommon::sourcePlistPath() {
    return GlobalConfig::uiAgentPlistSourcePath();
}

bool PlistAgentInstaller::install(const std::string& sourcePath, const std::string& destinationPath,
                                  const std::string& name) {
    const auto logger = Logger::shared();
    logger->debug("Plist Agent Installer: Installing " + name + " plist...");
    const std::string destination = systemPath(destinationPath);
    try {
        // With a job file present the source is not even opened, so a missing source is no error
        // then. A file that appeared during the copy gives the same answer.
        if (plistFileExists(destination) || !copyIntoPlace(systemPath(sourcePath), destination)) {
            logger->debug("Plist Agent Installer: " + name + " plist is already installed");
            return true;
        }
    } catch (const InstallFailure& failure) {
        logger->error("Plist Agent Installer: Cannot access plist in LaunchAgents directory: " +
                      std::system_category().message(failure.code));
        return false;
    }
    logger->debug("Plist Agent Installer: Installing " + name + " plist succeeded");
    return true;
}

void PlistAgentInstaller::uninstall(const std::string& plistPath, const std::string& name,
                                    const Pause& pause) {
    const auto logger = Logger::shared();
    const std::string path = systemPath(plistPath);
    constexpr int kMostDeletions = 3;
    for (int deletions = 0; deletions < kMostDeletions && plistFileExists(path);) {
        // ENOENT means the file vanished between the check and the unlink; it counts as a deletion
        // and is followed by the pause too.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            logger->error("Plist Agent Installer: Cannot remove plist from LaunchAgents directory: " +
                          std::system_category().message(errno));
            return;
        }
        ++deletions;
        pause(std::chrono::seconds(1));
    }
    logger->info("Plist Agent Installer: " + name + " plist successfully uninstalled.");
}

bool PlistLaunchctlLoader::load(const std::string& plistPath, const std::string& name) {
    const auto logger = Logger::shared();
    logger->debug("Plist Loader: Starting up " + name + "...");
    logger->debug("Plist Loader: Unloading old " + name + "...");
    try {
        // The unload runs on every load, the first one included, and a nonzero status from it ends
        // the call before the new job is loaded.
        const int unloaded = launchctl("unload", plistPath);
        if (unloaded != 0) {
            logger->error("Plist Loader: Unload " + name +
                          " has finished with status: " + std::to_string(unloaded));
            return false;
        }
        logger->debug("Plist Loader: Loading new " + name + "...");
        const int loaded = launchctl("load", plistPath);
        if (loaded != 0) {
            logger->error("Plist Loader: Load " + name +
                          " has finished with status: " + std::to_string(loaded));
            return false;
        }
    } catch (const SubprocessError& error) {
        logger->error("Plist Loader: Failed to install " + name + ". " + error.what());
        return false;
    }
    return true;
}

void PlistLaunchctlLoader::unload(const std::string& plistPath, const std::string& name) {
    Logger::shared()->info("Plist Loader: Unloading " + name + "...");
    try {
        launchctl("unload", plistPath);
    } catch (const SubprocessError&) {
    }
}

void installHealthServicePlistIfMissing() {
    installIfMissing(HealthServicePlistCommon::sourcePlistPath(),
                     HealthServicePlistCommon::installedPlistPath(), "Quillmark Health Service");
}

// install reports failure by its result and the log, so a UI agent job that cannot be copied does
// not keep the main application's from being tried.
void installCompanionPlistsIfMissing() {
    installIfMissing(UIAgentPlistCommon::sourcePlistPath(), UIAgentPlistCommon::installedPlistPath(),
                     "UIAgent");
    installIfMissing(QuillmarkPlistCommon::sourcePlistPath(), QuillmarkPlistCommon::installedPlistPath(),
                     "Quillmark");
}

}  // namespace qm
