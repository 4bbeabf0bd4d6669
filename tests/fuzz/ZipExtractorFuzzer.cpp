#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMZipExtractor.h"
#include "tests/fuzz/FuzzScratchFolder.h"

namespace {

namespace fs = std::filesystem;

class ZipScratch {
  public:
    ZipScratch() : folder_(qm::fuzz::makeScratchFolder()) {}
    ~ZipScratch() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path archive() const { return folder_ / "archive.zip"; }
    fs::path destination() const { return folder_ / "out"; }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
};

// A path inside the destination, ".." and "." parts resolved as text.
bool staysInside(const fs::path& destination, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(destination);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// Any bytes as an update archive: whatever the extraction makes stays inside
// its folder, carries no set-id or sticky bit, and a link leads nowhere
// outside; a refusal leaves nothing behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const ZipScratch scratch;
    std::error_code ignored;
    fs::remove_all(scratch.destination(), ignored);
    std::ofstream(scratch.archive(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    qm::QMZipExtractor::Limits limits;
    limits.maximumTotalSize = 8 << 20;
    limits.maximumEntryCount = 4096;
    bool extracted = true;
    try {
        qm::QMZipExtractor::extractArchive(scratch.archive().string(), scratch.destination().string(),
                                           limits);
    } catch (const qm::QMFileError&) {
        extracted = false;
    }

    // Nothing beside the archive and the destination.
    for (const auto& item : fs::directory_iterator(scratch.folder()))
        if (item.path() != scratch.archive() && item.path() != scratch.destination()) std::abort();
    if (!extracted) {
        if (fs::exists(fs::symlink_status(scratch.destination()))) std::abort();
        return 0;
    }
    for (auto walk = fs::recursive_directory_iterator(scratch.destination()); walk != fs::end(walk); ++walk) {
        struct stat status {};
        if (::lstat(walk->path().c_str(), &status) != 0) std::abort();
        if ((status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) std::abort();
        if (S_ISLNK(status.st_mode)) {
            const fs::path target = fs::read_symlink(walk->path());
            if (target.is_absolute() ||
                !staysInside(scratch.destination(), walk->path().parent_path() / target))
                std::abort();
        } else if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
            std::abort();
        }
        // Folders may come out without search rights; nothing below them is looked at.
        if (S_ISDIR(status.st_mode)) ::chmod(walk->path().c_str(), 0700);
    }
    return 0;
}
