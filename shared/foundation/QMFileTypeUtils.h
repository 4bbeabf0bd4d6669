#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

class QMStat;

enum class QMExecutableFileType { none, binary, script, firefoxExtension, chromiumExtension };

// Which files are programs. Every test decides from the status record and the
// suffix first and reads the file only when it must: a Mach-O test reads at
// most one header, a script test one bounded first line. Any failure to reach
// the file is a negative answer.
struct QMFileTypeUtils {
    static QMExecutableFileType isExecutableFile(const std::string& fileURL, const QMStat& fileStat);
    static bool isBinaryFile(const std::string& url, int64_t fileSize, bool isExecutable);
    static bool isMachoBinary(const std::string& url, int64_t fileSize);
    static bool isScriptFile(const std::string& url, int64_t fileSize);
    static bool isContentsOfShellScriptFile(const std::string& url, int64_t fileSize);
    static bool isSharedLibraryExtension(std::string_view extension);
};

}  // namespace qm
