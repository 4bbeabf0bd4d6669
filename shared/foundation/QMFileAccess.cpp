#include "shared/foundation/QMFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/root/UniqueFd.h"

namespace qm {
namespace {

std::system_error fileAccessFailure(int error, const std::string& path) {
    return std::system_error(error, std::generic_category(), path);
}

}  // namespace

void restrictFileAccess(const std::string& path, QMFileAccess access, bool create) {
    // Made with its mode from the first moment: a descriptor opened while it
    // was readable by everybody would read it for ever.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    const UniqueFd file(::open(path.c_str(), flags, access.mode));
    if (!file) {
        if (errno == ENOENT && !create) return;
        // A reader other than root that may not even open the file could
        // change nothing about it.
        if (errno == EACCES && ::geteuid() != 0) return;
        throw fileAccessFailure(errno, path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw fileAccessFailure(errno, path);
    if (!S_ISREG(status.st_mode)) throw fileAccessFailure(EINVAL, path);
    const uid_t self = ::geteuid();
    if (self == 0 && (status.st_uid != 0 || status.st_gid != access.group) &&
        ::fchown(file.get(), 0, access.group) != 0)
        throw fileAccessFailure(errno, path);
    if ((self == 0 || status.st_uid == self) && (status.st_mode & 07777) != access.mode &&
        ::fchmod(file.get(), access.mode) != 0)
        throw fileAccessFailure(errno, path);
}

}  // namespace qm
