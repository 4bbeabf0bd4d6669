#include "agent/sync/UpdateStager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "agent/sync/UpdateManifest.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/foundation/QMDigest.h"
#include "shared/foundation/QMFileCopy.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMNumericTextCompare.h"
#include "shared/foundation/QMZipExtractor.h"
#include "shared/server/QMNetworkConfig.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMaximumManifestSize = 64 << 20;
constexpr off_t kMaximumSignatureSize = 1 << 20;
constexpr off_t kMaximumAnchorFileSize = 1 << 20;

constinit ProcessWide<const UpdateStagingSettings> installedSettings(
    []() -> std::shared_ptr<const UpdateStagingSettings> {
        return std::make_shared<const UpdateStagingSettings>();
    });

[[noreturn]] void refuseUpdate(const std::string& reason) {
    throw UpdateVerificationError(reason);
}

// Only what the agent's own user alone may change is trusted to decide
// what runs as that user.
bool ownedAndGuarded(const struct stat& status) {
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A regular file's bytes read through a descriptor that never follows a
// link; none when it is missing, not a regular file or larger than `limit`.
std::optional<std::string> readFile(int folder, const std::string& name, off_t limit,
                                    bool (*acceptable)(const struct stat&) = nullptr) {
    const UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit)
        return std::nullopt;
    if (acceptable && !acceptable(status)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

std::vector<SecCertificateRef> readAnchors(const std::string& folder) {
    std::vector<SecCertificateRef> anchors;
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !ownedAndGuarded(status)) return anchors;
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (const auto content = readFile(fd.get(), name, kMaximumAnchorFileSize, ownedAndGuarded))
            std::ranges::move(SecCertificate::createAllWithFileContent(*content),
                              std::back_inserter(anchors));
    }
    return anchors;
}

// The staging folder: made when missing; anything but a folder of the
// agent's own user is refused, and its mode is brought back to 0700.
std::string prepareStagingFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(fs::path(folder).parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        refuseUpdate("cannot make the staging folder " + folder + ": " + std::strerror(errno));
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid())
        refuseUpdate("the staging folder " + folder + " is not a folder of the agent's own");
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        refuseUpdate("cannot protect the staging folder " + folder + ": " + std::strerror(errno));
    std::string pattern = folder + "/update-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        refuseUpdate("cannot make a folder in " + folder + ": " + std::strerror(errno));
    return pattern;
}

std::string bundleName(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() || name == "." || name == ".." ? "bundle" : name;
}

// A file of the bundle at a relative path, every part opened without
// following a link; none as readFile says.
std::optional<std::string> readBundleFile(int bundle, std::string_view relative, off_t limit) {
    UniqueFd folder;
    int at = bundle;
    std::size_t start = 0;
    for (auto slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', start)) {
        const std::string part(relative.substr(start, slash - start));
        folder.reset(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return std::nullopt;
        at = folder.get();
        start = slash + 1;
    }
    return readFile(at, std::string(relative.substr(start)), limit);
}

// The version texts of a bundle's Info.plist, "0.0" and "0" when missing.
std::pair<std::string, std::string> bundleVersion(const std::string& bundle) {
    const fs::path infoPlist = fs::path(bundle) / "Contents/Info.plist";
    return {getCurrentVersion(infoPlist).value_or("0.0"), getCurrentBuild(infoPlist).value_or("0")};
}

// The installed bundle's manifest signer decides whose updates replace it.
void requireInstalledTeam(const std::string& installedBundle, std::span<const uint8_t> signature) {
    // Only a bundle or a signature that is not there makes a first install:
    // any other failure to read them would let the check be skipped.
    const UniqueFd installed(
        ::open(installedBundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!installed) {
        if (errno == ENOENT) return;
        refuseUpdate("the installed application cannot be opened: " + std::string(std::strerror(errno)));
    }
    const auto installedSignature =
        readBundleFile(installed.get(), UpdateManifest::kSignaturePath, kMaximumSignatureSize);
    if (!installedSignature) {
        struct stat status {};
        const std::string path(UpdateManifest::kSignaturePath);
        if (::fstatat(installed.get(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return;
        refuseUpdate("the installed application's manifest signature cannot be read");
    }
    const std::string expected = UpdateManifest::signerTeamIdentifier(
        {reinterpret_cast<const uint8_t*>(installedSignature->data()), installedSignature->size()});
    const std::string team = UpdateManifest::signerTeamIdentifier(signature);
    if (team != expected)
        refuseUpdate("the update is signed for team \"" + team + "\", the installed application for team \"" +
                     expected + "\"");
}

// How the staged bundle's version, then its build, compare with the
// installed one's.
struct VersionComparison {
    std::pair<std::string, std::string> installed;
    std::pair<std::string, std::string> staged;
    int versions = 0;
    int builds = 0;
    bool differs() const { return versions != 0 || builds != 0; }
};

VersionComparison compareVersions(const std::string& installedBundle, const std::string& stagedBundle) {
    VersionComparison comparison{bundleVersion(installedBundle), bundleVersion(stagedBundle)};
    comparison.versions = compareNumerically(comparison.staged.first, comparison.installed.first);
    comparison.builds = compareNumerically(comparison.staged.second, comparison.installed.second);
    return comparison;
}

// Whether the staged bundle's version or build differs from the installed
// one's.
bool requireNotOlder(const std::string& installedBundle, const std::string& stagedBundle, bool allowOlder) {
    const auto comparison = compareVersions(installedBundle, stagedBundle);
    if (!allowOlder && (comparison.versions < 0 || (comparison.versions == 0 && comparison.builds < 0)))
        refuseUpdate("the update's version " + comparison.staged.first + " (" + comparison.staged.second +
                     ") is older than the installed " + comparison.installed.first + " (" +
                     comparison.installed.second + ")");
    return comparison.differs();
}

// A private folder of the staging folder, removed with what it holds when
// the object goes.
class PrivateStagingFolder {
  public:
    explicit PrivateStagingFolder(std::string path) : path_(std::move(path)) {}
    ~PrivateStagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateStagingFolder(const PrivateStagingFolder&) = delete;
    PrivateStagingFolder& operator=(const PrivateStagingFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The archive the UI agent unpacked a handed application from; the hand-over
// names only the application.
std::string archiveBeside(std::string bundlePath) {
    while (bundlePath.size() > 1 && bundlePath.ends_with('/')) bundlePath.pop_back();
    const fs::path bundle(bundlePath);
    if (bundle.filename() != QMNetworkConfig::UpdateApplicationName ||
        bundle.parent_path().filename() != QMNetworkConfig::UpdateExtractionFolder)
        refuseUpdate("the update is not an application the UI agent unpacked from an update archive");
    return (bundle.parent_path().parent_path() / QMNetworkConfig::UpdateFilename).string();
}

// Whether the file holds more than the blocks allocated to it, past a small
// slack: a hole costs its maker nothing and the copy everything, so root
// never copies more than its maker has written. Half a file in holes is still
// half of it for nothing. A download is written out in full; a compressing
// file system hardly shrinks a zip archive.
bool sparse(const struct stat& status) {
    constexpr std::uint64_t kSlack = 1 << 20;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
    return size > allocated && size - allocated > kSlack;
}

// Copies the regular file at `from` into `to`, a new file, never through a
// link and never more than the size it was judged by: a file that grows
// after it was opened is cut off one byte past that size, which is enough
// to refuse it. A file that cannot be the offered archive is refused before
// anything is written.
// The bytes copied.
std::uint64_t copyArchive(const std::string& from, const std::string& to,
                          std::optional<std::uint64_t> offeredSize) {
    // Non-blocking, so that a pipe in the archive's place cannot hold the agent.
    const UniqueFd input(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!input) refuseUpdate("the update's archive cannot be opened");
    struct stat status {};
    if (::fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode))
        refuseUpdate("the update's archive is not a file");
    const auto tooLarge = [] {
        refuseUpdate("the update's archive is larger than " +
                     std::to_string(UpdateStager::kMaximumArchiveSize) + " bytes");
    };
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > UpdateStager::kMaximumArchiveSize) tooLarge();
    if (size < UpdateStager::kMinimumArchiveSize) refuseUpdate("the update's archive is too small to be one");
    if (sparse(status)) refuseUpdate("the update's archive is a sparse file, which no download is");
    if (offeredSize && size != *offeredSize)
        refuseUpdate("the update's archive is not the size of the one the server offers");
    const UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) refuseUpdate("cannot copy the update's archive: " + std::string(std::strerror(errno)));
    std::uint64_t copied = 0;
    try {
        copied = copyCheckedSize(input.get(), output.get(), size);
    } catch (const QMFileError& error) {
        refuseUpdate("cannot copy the update's archive: " + std::string(std::strerror(error.code())));
    }
    // What was judged above is the archive's size when it was opened; one
    // that grew or shrank since is not copied on to its end.
    if (copied != size) refuseUpdate("the update's archive changed size while it was copied");
    return copied;
}

}  // namespace

std::shared_ptr<const UpdateStagingSettings> UpdateStagingSettings::current() {
    return installedSettings.get();
}

ScopedUpdateStagingSettings::ScopedUpdateStagingSettings(
    std::shared_ptr<const UpdateStagingSettings> settings)
    : Scoped(installedSettings, std::move(settings)) {}

StagedUpdate::StagedUpdate(std::string stagingFolder, std::string bundlePath)
    : stagingFolder_(std::move(stagingFolder)), bundlePath_(std::move(bundlePath)) {}

StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : stagingFolder_(std::exchange(other.stagingFolder_, {})),
      bundlePath_(std::exchange(other.bundlePath_, {})),
      changesInstalledVersion_(other.changesInstalledVersion_),
      archiveSize_(other.archiveSize_) {}

bool StagedUpdate::changesVersionOf(const std::string& installedBundle) const {
    return compareVersions(installedBundle, bundlePath_).differs();
}

StagedUpdate::~StagedUpdate() {
    if (stagingFolder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(stagingFolder_, ignored);
}

UpdateStager::UpdateStager(std::shared_ptr<const UpdateStagingSettings> settings)
    : settings_(std::move(settings)) {}

StagedUpdate UpdateStager::stage(const std::string& bundlePath, const UpdateRequest& request) const {
    const std::string anchorFolder = systemPath(settings_->anchorFolder);
    const auto anchors = readAnchors(anchorFolder);
    if (anchors.empty()) refuseUpdate("no update anchors in " + anchorFolder);

    // Nothing is written until the manifest is known to be the product's:
    // the named folder is anyone's, and it may be large or not a bundle at
    // all. It is read through one descriptor from here on, so the folder
    // whose manifest was verified is the one copied. A reason never names
    // the folder or a file in it before then: whoever named it may not be
    // allowed to look inside.
    const UniqueFd source(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) refuseUpdate("the update is not a folder the agent can open");
    const auto manifest = readBundleFile(source.get(), UpdateManifest::kManifestPath, kMaximumManifestSize);
    if (!manifest) refuseUpdate("the bundle has no update manifest");
    const auto signature =
        readBundleFile(source.get(), UpdateManifest::kSignaturePath, kMaximumSignatureSize);
    if (!signature) refuseUpdate("the update manifest is not signed");
    const std::span<const uint8_t> signatureBytes{reinterpret_cast<const uint8_t*>(signature->data()),
                                                  signature->size()};
    UpdateManifest::verifySignature(*manifest, signatureBytes, anchors);
    if (!request.installedBundle.empty()) requireInstalledTeam(request.installedBundle, signatureBytes);
    const UpdateManifest::Items listed = UpdateManifest::parse(*manifest);
    UpdateManifest::requireLinksStayInside(listed);

    const std::string staging = prepareStagingFolder(systemPath(settings_->stagingFolder));
    StagedUpdate staged(staging, staging + "/" + bundleName(bundlePath));
    // The copy gets the manifest and signature that were verified, not
    // whatever the source holds under their names by now.
    UpdateManifest::copyListed(source.get(), staged.bundlePath(), listed,
                               {{std::string(UpdateManifest::kManifestPath), *manifest},
                                {std::string(UpdateManifest::kSignaturePath), *signature}});
    // Read from the verified copy, which nobody else can change any more.
    if (!request.installedBundle.empty())
        staged.changesInstalledVersion_ =
            requireNotOlder(request.installedBundle, staged.bundlePath(), request.allowOlder);
    return staged;
}

StagedUpdate UpdateStager::stageOffered(const std::string& bundlePath, const std::string& offeredSha256,
                                        const std::string& installedBundle,
                                        std::optional<std::uint64_t> offeredSize) const {
    const std::string archive = archiveBeside(bundlePath);
    const PrivateStagingFolder folder(prepareStagingFolder(systemPath(settings_->stagingFolder)));
    // Judged and unpacked from the agent's own copy: the user's archive may
    // change as soon as it has been read.
    const std::string copy = folder.path() + "/" + std::string(QMNetworkConfig::UpdateFilename);
    const std::uint64_t archiveSize = copyArchive(archive, copy, offeredSize);
    std::string digest;
    try {
        digest = QMFileDigest::sha256Hex(copy);
    } catch (const QMFileError& error) {
        refuseUpdate(std::string("the update's archive cannot be read: ") + error.what());
    }
    // The reason names neither digest: whoever named the archive may not be
    // allowed to read it.
    if (!sameSha256Hex(digest, offeredSha256))
        refuseUpdate("the update's archive is not the one the server offers");
    const std::string unpacked = folder.path() + "/" + std::string(QMNetworkConfig::UpdateExtractionFolder);
    try {
        QMZipExtractor::extractArchive(copy, unpacked);
    } catch (const QMFileError& error) {
        refuseUpdate(std::string("the offered archive cannot be unpacked: ") + error.what());
    }
    // The server chose this version, older or newer.
    StagedUpdate staged =
        stage(unpacked + "/" + std::string(QMNetworkConfig::UpdateApplicationName), {installedBundle, true});
    staged.archiveSize_ = archiveSize;
    return staged;
}

void UpdateStager::clearStagingFolder() const {
    const std::string folder = systemPath(settings_->stagingFolder);
    // Only a folder of the agent's own, never through a link: anything else
    // is refused at the next hand-over anyway.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid()) return;
    std::error_code error;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        left.push_back(it->path());
    for (const auto& path : left) fs::remove_all(path, error);
}

}  // namespace qm
