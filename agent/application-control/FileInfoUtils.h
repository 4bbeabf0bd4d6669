#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/application-control/BasicFileInfo.h"

namespace qm {

class QMESFile;
class QMESProcess;

// The BasicFileInfo of the file of a file-system message, for storage
// control and file confinement. Pure functions over the message, the
// user-name cache and the disk tracker; nothing throws.
class FileInfoUtils {
  public:
    FileInfoUtils() = delete;

    // For an authorization: the acting process's pid and responsible pid and
    // its real user; the program path is the given one, else the process's
    // executable.
    static BasicFileInfo getBasicFileInfo(const QMESProcess& process, const QMESFile& file,
                                          std::string timeStarted, std::optional<std::string> processPath);

    // For a notification everything comes from the responsible process; none
    // when its program path cannot be read (it has exited).
    static std::optional<BasicFileInfo> getBasicFileInfo(const QMESProcess& process, const QMESFile& file,
                                                         std::string timeStarted);

    // Adds the volume of the path; a file on a network share with known
    // server data gets its URL form and the drive type "UNC".
    static BasicFileInfo makeBasicFileInfo(const std::string& filePath, bool isDir, int32_t pid,
                                           int32_t responsiblePid, std::string processPath,
                                           std::string username, std::string timeStarted);

    // volumeKind "://" host "/" and the path without a leading "/Volumes", so
    // two slashes stand before the share. The host keeps its first label and
    // a dot, then its other labels that do not begin with "_": a Bonjour
    // service name becomes the host and its domain, a plain name keeps a
    // trailing dot.
    static std::string getNetworkFilePath(const std::string& volumeKind, const std::string& serverHostname,
                                          const std::string& filePath);
};

}  // namespace qm
