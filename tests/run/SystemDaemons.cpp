/*
 * Installs a root daemon's program and job file under a run's root, and waits for a service by
 * watching for its socket to appear.
 */
#include "tests/run/SystemDaemons.h"

#include <unistd.h>

#include "platform/xpc/XPCListener.h"
#include "tests/support/FolderMaking.h"
#include "tests/support/FolderWait.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

void installRootsFile(const fs::path& root, const fs::path& from, const std::string& systemTerms,
                      fs::perms mode) {
    // The leading "/" has to go, since joining an absolute path would discard the root: "/usr/x"
    // under "/r" becomes "/r/usr/x".
    const fs::path to = root / fs::path(systemTerms).relative_path();
    makeFolders(to.parent_path());
    for (fs::path folder = to.parent_path(); folder != root && folder.has_relative_path();
         folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0755));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    (void)!::chown(to.c_str(), 0, 0);
    // Set explicitly, so that the mode does not depend on that of the source file.
    fs::permissions(to, mode);
}

}  // namespace

void installSystemDaemon(const fs::path& root, const fs::path& built, const std::string& program,
                         const fs::path& job, const std::string& jobFile) {
    installRootsFile(root, built, program, fs::perms(0755));
    installRootsFile(root, job, jobFile, fs::perms(0644));
}

bool waitForSystemService(const std::string& service, std::chrono::seconds bound) {
    // A name without a socket path fails at once. The folder is made here because the service may
    // not have created it yet, and it has to exist to be watched.
    const auto socket = xpcServiceSocketPath(service);
    if (!socket) return false;
    const fs::path path(*socket);
    makeFolders(path.parent_path());
    return waitInFolder(
        path.parent_path(), [&] { return fs::exists(path); }, bound);
}

}  // namespace qm::test
