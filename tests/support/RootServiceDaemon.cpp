/*
 * Lays out a small system root with its own passwd file, copies programs into it and runs one of
 * them as a child. start() fills daemon_, and stop() may be called only while daemon_ holds that
 * child, which is why the destructor asks first.
 */
#include "tests/support/RootServiceDaemon.h"

#include <signal.h>

#include <chrono>
#include <fstream>

#include "platform/xpc/XPCListener.h"
#include "tests/support/FolderWait.h"

namespace qm::test {

namespace fs = std::filesystem;

RootServiceDaemon::RootServiceDaemon() {
    fs::permissions(root(), fs::perms(0755));
    fs::create_directories(root() / "etc");
    std::ofstream(root() / "etc/passwd", std::ios::trunc)
        << "root:x:0:0:root:/root:/bin/sh\nann:x:4242:4242:Ann:/home/ann:/bin/sh\n"
           "tess:x:4343:4343:Tess:/home/tess:/bin/sh\n";
}

RootServiceDaemon::~RootServiceDaemon() {
    if (daemon_) stop();
}

int RootServiceDaemon::stop() {
    ::kill(daemon_->pid(), SIGTERM);
    const int status = daemon_->waitUntilExit();
    daemon_.reset();
    return status;
}

fs::path RootServiceDaemon::install(const fs::path& program, const fs::path& relative) {
    const fs::path installed = root() / relative;
    fs::create_directories(installed.parent_path());
    fs::copy_file(program, installed);
    // Opens each folder from the innermost outwards, for "usr/lib/x" first usr/lib, then usr.
    // `relative` must not begin with a slash, since the loop ends only at an empty path.
    for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path())
        fs::permissions(root() / folder, fs::perms(0755));
    return installed;
}

bool RootServiceDaemon::start(const std::string& program, const std::string& service, const fs::path& log) {
    // exec keeps the shell's pid for the program, so stop() signals the program itself.
    daemon_.emplace(log.empty()
                        ? Subprocess::spawn(program, {})
                        : Subprocess::spawn("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", program, log}));
    const auto socket = xpcServiceSocketPath(service);
    return socket && waitInFolder(
                         fs::path(*socket).parent_path(), [&] { return fs::exists(*socket); },
                         std::chrono::seconds(30));
}

}  // namespace qm::test
