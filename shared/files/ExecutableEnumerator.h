#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/QMDirectoryWalker.h"
#include "shared/foundation/QMStat.h"
#include "shared/models/QMExecutableHashInfo.h"

namespace qm {

// One executable found by the walk.
struct ExecutableFile {
    // The file; for a Chromium extension, its extension folder.
    std::string url;
    // The innermost bundle around the file; for a Chromium extension its
    // reported bundle path; none for scripts.
    std::optional<std::string> bundlePath;
    // The status of the file found (a symbolic link is not followed).
    QMStat stat;
    // Only for Chromium extensions, whose identity is a digest over all
    // their scripts.
    std::optional<QMExecutableHashInfo> hashInfo;
};

class ExecutableEnumeratorIterator;

// The executables of a folder tree, one at a time. Hidden files and the
// insides of bundles are walked; symbolic links are not followed, not even
// one put in a folder's place after the folder was listed. The walk holds
// the pending names of the folders on its current path and nothing of what
// it has passed, so a whole volume walks in flat memory, and the descriptors
// it keeps open are bounded however deep the tree (QMDirectoryWalker).
class ExecutableEnumerator {
  public:
    // True when the entry is to be skipped with everything below it.
    using ExcludedPathCheck = std::function<bool(const std::string& url, const QMStat& stat)>;
    // Asked before every step; true ends the walk.
    using StopEnumerationCheck = std::function<bool()>;
    // Where the walk's error lines go.
    using ErrorLog = std::function<void(const std::string& message)>;

    explicit ExecutableEnumerator(std::string initialDir, ExcludedPathCheck excludedPathCheck = {},
                                  StopEnumerationCheck stopEnumerationCheck = {}, ErrorLog errorLog = {});

    ExecutableEnumeratorIterator makeIterator() const;
    // The walk's size is not known ahead.
    static constexpr std::size_t underestimatedCount = 0;

    // Range-for over the walk.
    class Iterator;
    Iterator begin() const;
    std::default_sentinel_t end() const { return {}; }

    const std::string& initialDir() const { return initialDir_; }

  private:
    std::string initialDir_;
    ExcludedPathCheck excludedPathCheck_;
    StopEnumerationCheck stopEnumerationCheck_;
    ErrorLog errorLog_;
};

class ExecutableEnumeratorIterator {
  public:
    ExecutableEnumeratorIterator(const std::string& initialDir,
                                 ExecutableEnumerator::ExcludedPathCheck excludedPathCheck,
                                 ExecutableEnumerator::StopEnumerationCheck stopEnumerationCheck,
                                 ExecutableEnumerator::ErrorLog errorLog);
    ~ExecutableEnumeratorIterator();
    ExecutableEnumeratorIterator(ExecutableEnumeratorIterator&&) noexcept;
    ExecutableEnumeratorIterator& operator=(ExecutableEnumeratorIterator&&) noexcept;

    // The next executable, or none when the walk is over.
    std::optional<ExecutableFile> next();

  private:
    std::optional<ExecutableFile> chromiumExtension(const std::string& path, const QMStat& stat);

    std::optional<QMDirectoryWalker> enumerator_;
    ExecutableEnumerator::ExcludedPathCheck excludedPathCheck_;
    ExecutableEnumerator::StopEnumerationCheck stopEnumerationCheck_;
    ExecutableEnumerator::ErrorLog errorLog_;
    std::vector<std::string> skipScannedDirectories_;
};

class ExecutableEnumerator::Iterator {
  public:
    using value_type = ExecutableFile;
    using difference_type = std::ptrdiff_t;

    explicit Iterator(ExecutableEnumeratorIterator iterator) : iterator_(std::move(iterator)) { ++*this; }
    const ExecutableFile& operator*() const { return *current_; }
    const ExecutableFile* operator->() const { return &*current_; }
    Iterator& operator++() {
        current_ = iterator_.next();
        return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

  private:
    ExecutableEnumeratorIterator iterator_;
    std::optional<ExecutableFile> current_;
};

}  // namespace qm
