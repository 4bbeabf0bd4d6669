/*
 * Walks a folder tree and yields its executables one at a time. ExecutableEnumerator only holds
 * the settings; each iterator it makes opens a directory walker of its own and keeps its own
 * copies of the callbacks. next() pulls paths from the walker, drops excluded entries, and turns
 * each remaining one into a record according to its file type. Chromium extension files take a
 * longer path through chromiumExtension(), which hashes all scripts of the extension and remembers
 * its folder so that it gives one record per walk.
 */
#include "shared/files/ExecutableEnumerator.h"

#include <algorithm>
#include <cstdint>

#include "shared/base/Logger.h"
#include "shared/files/HashError.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMChromiumExtensionUtils.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMFileTypeUtils.h"

namespace qm {

namespace {

// Without a log of its own the walk writes through the process's logger,
// read when the line is written so a logger installed later is used.
void processLogError(const std::string& message) {
    Logger::shared()->error(message);
}

}  // namespace

// An empty errorLog is replaced by the process logger here, so errorLog_ can be called without a
// check. The other two callbacks may stay empty and are tested before use.
ExecutableEnumerator::ExecutableEnumerator(std::string initialDir, ExcludedPathCheck excludedPathCheck,
                                           StopEnumerationCheck stopEnumerationCheck, ErrorLog errorLog)
    : initialDir_(std::move(initialDir)),
      excludedPathCheck_(std::move(excludedPathCheck)),
      stopEnumerationCheck_(std::move(stopEnumerationCheck)),
      errorLog_(errorLog ? std::move(errorLog) : ErrorLog(processLogError)) {}

ExecutableEnumeratorIterator ExecutableEnumerator::makeIterator() const {
    return ExecutableEnumeratorIterator(initialDir_, excludedPathCheck_, stopEnumerationCheck_, errorLog_);
}

// The Iterator constructor advances once, so begin() already walks as far as the first executable.
ExecutableEnumerator::Iterator ExecutableEnumerator::begin() const {
    return Iterator(makeIterator());
}

ExecutableEnumeratorIterator::ExecutableEnumeratorIterator(
    const std::string& initialDir, ExecutableEnumerator::ExcludedPathCheck excludedPathCheck,
    ExecutableEnumerator::StopEnumerationCheck stopEnumerationCheck, ExecutableEnumerator::ErrorLog errorLog)
    : enumerator_(QMDirectoryWalker::open(initialDir)),
      excludedPathCheck_(std::move(excludedPathCheck)),
      stopEnumerationCheck_(std::move(stopEnumerationCheck)),
      errorLog_(errorLog ? std::move(errorLog) : ExecutableEnumerator::ErrorLog(processLogError)) {}

ExecutableEnumeratorIterator::~ExecutableEnumeratorIterator() = default;
ExecutableEnumeratorIterator::ExecutableEnumeratorIterator(ExecutableEnumeratorIterator&&) noexcept = default;
ExecutableEnumeratorIterator& ExecutableEnumeratorIterator::operator=(
    ExecutableEnumeratorIterator&&) noexcept = default;

std::optional<ExecutableFile> ExecutableEnumeratorIterator::next() {
    for (;;) {
        // Asked before the test for a finished walk, so the callback still runs on calls after the
        // end. Dropping the walker makes a stop final: a later false does not resume the walk.
        if (stopEnumerationCheck_ && stopEnumerationCheck_()) {
            enumerator_.reset();
            return std::nullopt;
        }
        if (!enumerator_) return std::nullopt;
        std::optional<std::string> path = enumerator_->next();
        if (!path) {
            enumerator_.reset();
            return std::nullopt;
        }
        const std::optional<QMStat> stat = QMStat::make(*path);
        if (!stat) continue;
        // Checked before the file type, so an excluded folder takes its whole subtree with it.
        if (excludedPathCheck_ && excludedPathCheck_(*path, *stat)) {
            enumerator_->skipDescendants();
            continue;
        }
        switch (QMFileTypeUtils::isExecutableFile(*path, *stat)) {
            case QMExecutableFileType::none:
                continue;
            case QMExecutableFileType::binary:
            case QMExecutableFileType::firefoxExtension: {
                // Computed in its own statement because the braced list below is evaluated left to
                // right and moves the path out first.
                auto bundlePath = QMFileHelper::substringToLastBundle(*path);
                return ExecutableFile{std::move(*path), std::move(bundlePath), *stat, std::nullopt};
            }
            case QMExecutableFileType::script:
                return ExecutableFile{std::move(*path), std::nullopt, *stat, std::nullopt};
            case QMExecutableFileType::chromiumExtension:
                // No record means that the folder was already reported, and the walk goes on.
                if (auto file = chromiumExtension(*path, *stat)) return file;
                continue;
        }
    }
}

// An extension's identity is a digest over all its scripts, so the first
// script found stands for the whole folder and the rest of it is not
// reported again in this walk.
std::optional<ExecutableFile> ExecutableEnumeratorIterator::chromiumExtension(const std::string& path,
                                                                              const QMStat& stat) {
    auto bundlePath = QMChromiumExtensionUtils::getBundlePath(path);
    const auto extensionFolder = QMChromiumExtensionUtils::getExtensionPath(path);
    // Outside an extension folder the file is reported by its own path and without hashes.
    if (!extensionFolder) return ExecutableFile{path, std::move(bundlePath), stat, std::nullopt};

    enumerator_->skipDescendants();
    if (std::find(skipScannedDirectories_.begin(), skipScannedDirectories_.end(), *extensionFolder) !=
        skipScannedDirectories_.end()) {
        return std::nullopt;
    }
    // Remembered before hashing, so a failed digest does not make the next script of the folder
    // try again.
    skipScannedDirectories_.push_back(*extensionFolder);

    const std::vector<std::string> scripts = QMBrowserUtils::getChromiumExtensionFiles(*extensionFolder);
    std::vector<std::pair<std::string, int64_t>> sized;
    sized.reserve(scripts.size());
    for (const auto& script : scripts) {
        try {
            sized.emplace_back(script, QMFileHelper::sizeForFile(script));
        } catch (const std::exception&) {
            // A file without a readable size only leaves the MD5 list.
        }
    }

    QMExecutableHashInfo hashInfo;
    // Gives nothing for an empty list or when a listed file cannot be opened or read; the record
    // then simply has no MD5.
    if (auto md5 = HashUtils::md5(std::move(sized)))
        hashInfo.md5Hash = MD5Hash::fromHexStrWithoutSizeCheck(*md5);
    try {
        // Takes every script, including those without a readable size. An unopenable file or too
        // many bytes throws and is logged, while a failed read only returns nothing.
        if (auto sha256 = HashUtils::sha256(scripts)) {
            hashInfo.sha256Hash = SHA256Hash::fromHexStrWithoutSizeCheck(*sha256);
        }
    } catch (const HashError& error) {
        errorLog_("Executable Enumerator: " + error.description());
    }
    if (auto identifier = QMChromiumExtensionUtils::getExtensionID(path)) {
        hashInfo.qmHash = QMStringHash::fromHexStrWithoutSizeCheck(std::move(*identifier));
    }
    // The url is the extension folder, but stat still describes the script that led here.
    return ExecutableFile{*extensionFolder, std::move(bundlePath), stat, std::move(hashInfo)};
}

}  // namespace qm
