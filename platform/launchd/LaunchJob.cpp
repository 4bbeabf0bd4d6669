/*
 * Turns a job's property list into a LaunchJob, or gives the reason for refusing it. The folder in
 * the path decides the kind first, then the opened file is checked for type, owner, permissions
 * and size, and only then are its bytes read and parsed. The first failed check ends the work, so
 * a job is returned only after all of them have passed. The program itself is neither looked up
 * nor started here.
 */
#include "platform/launchd/LaunchJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm::launchd {
namespace {

JobFileRead refused(std::string reason) {
    return {std::nullopt, std::move(reason)};
}

// Works on the text of the path alone, resolving "..": "/Library/LaunchAgents/../x.plist" is in
// "/Library" and so in neither job folder.
std::string folderOf(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().parent_path().string();
}

// The folder constants need their trailing slash: parent_path takes off what follows the last
// slash, so without it the result would be "/Library".
std::string rootFolder(const char* folder) {
    return std::filesystem::path(systemPath(folder)).lexically_normal().parent_path().string();
}

// A dictionary counts as true without its conditions being read. A missing node or another type
// gives none, which the caller turns into false.
std::optional<bool> boolean(const propertylist::Node* node) {
    if (!node) return std::nullopt;
    if (node->kind == propertylist::Node::Kind::boolean) return node->boolean;
    if (node->isDictionary()) return true;
    return std::nullopt;
}

}  // namespace

// The folder must match exactly, so a file in a subfolder of either one has no kind.
std::optional<LaunchJob::Kind> jobKindOf(const std::string& path) {
    const std::string folder = folderOf(path);
    if (folder == rootFolder(kDaemonFolder)) return LaunchJob::Kind::daemon;
    if (folder == rootFolder(kAgentFolder)) return LaunchJob::Kind::agent;
    return std::nullopt;
}

JobFileRead readLaunchJobFile(const std::string& path, uid_t owner) {
    const auto kind = jobKindOf(path);
    if (!kind) return refused("not in " + systemPath(kDaemonFolder) + " or " + systemPath(kAgentFolder));

    // O_NONBLOCK keeps the open from waiting forever on a named pipe. O_NOFOLLOW makes it fail
    // with ELOOP when the last part of the path is a link.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) return refused("a symbolic link");
        return refused(std::string("cannot open it: ") + std::strerror(errno));
    }
    // Judged on the file opened, so nothing can be swapped in after the look.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return refused(std::string("cannot read it: ") + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return refused("not a regular file");
    if (status.st_uid != owner)
        return refused("owned by uid " + std::to_string(status.st_uid) + ", not by root");
    // Mode 0664 passes when the group is 0 and is refused for group 20; 0666 is refused for
    // either.
    if ((status.st_mode & S_IWOTH) || ((status.st_mode & S_IWGRP) && status.st_gid != 0))
        return refused("writable by others");
    // Must come before the buffer is made, since the file's size decides how much memory is taken.
    if (static_cast<std::size_t>(status.st_size) > kMaximumJobFileBytes) return refused("too large");

    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        have += static_cast<std::size_t>(count);
    }
    // If the file ended early, this cuts off the zero bytes that were never filled.
    bytes.resize(have);

    const auto tree = propertylist::read(bytes);
    if (!tree || !tree->isDictionary()) return refused("not a property list of a job");
    const propertylist::Node& root = *tree;

    LaunchJob job;
    job.kind = *kind;
    job.file = path;
    const propertylist::Node* labelNode = root.find("Label");
    const auto label = labelNode ? labelNode->text() : std::nullopt;
    if (!label || label->empty()) return refused("no Label");
    job.label = *label;

    if (const propertylist::Node* list = root.find("ProgramArguments")) {
        if (!list->isArray()) return refused("ProgramArguments is not a list");
        for (const auto& item : list->items) {
            const auto argument = item.text();
            if (!argument) return refused("ProgramArguments holds something other than text");
            job.arguments.emplace_back(*argument);
        }
    }
    // Program decides what is executed even when ProgramArguments is given, and the list still
    // supplies the argument vector. "/bin/sh" with the list "backup", "-v" runs /bin/sh under the
    // name "backup".
    if (const propertylist::Node* program = root.find("Program")) {
        const auto text = program->text();
        if (!text) return refused("Program is not text");
        job.program = *text;
    } else if (!job.arguments.empty()) {
        job.program = job.arguments.front();
    }
    // Also catches an empty string in either key, and has to come before front() is used.
    if (job.program.empty()) return refused("no Program or ProgramArguments");
    if (job.program.front() != '/') return refused("the program is not an absolute path");
    // A started program expects its own name as first argument, so a job with only Program gets a
    // vector of that one entry.
    if (job.arguments.empty()) job.arguments.push_back(job.program);

    job.runAtLoad = boolean(root.find("RunAtLoad")).value_or(false);
    job.keepAlive = boolean(root.find("KeepAlive")).value_or(false);
    return {std::move(job), {}};
}

}  // namespace qm::launchd
