#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

// Where update bundles are checked before they replace the installed one.
// Both are fixed system paths (resolved under the system root).
struct UpdateStagingSettings {
    // The update anchors: every regular file in this folder holds PEM
    // certificates or one DER certificate. Only files owned by the agent's
    // user (root) and writable by nobody else count, in a folder of that
    // same kind; a deployment puts its own authority here.
    std::string anchorFolder = "/Library/Application Support/Quillmark/Update Anchors";
    // Made root-only (0700) when missing; each update gets a private folder in it.
    std::string stagingFolder = "/Library/Application Support/Quillmark/Update Staging";

    // The defaults unless a test installed other settings.
    static std::shared_ptr<const UpdateStagingSettings> current();
};

// Test seam: the settings in force for the object's lifetime, then the
// previous ones again.
class ScopedUpdateStagingSettings : public ProcessWide<const UpdateStagingSettings>::Scoped {
  public:
    explicit ScopedUpdateStagingSettings(std::shared_ptr<const UpdateStagingSettings> settings);
};

// A verified copy of an update bundle. Its private staging folder, with
// whatever is left in it, is removed when the object goes; moving the bundle
// into place first leaves only the empty folder to remove.
class StagedUpdate {
  public:
    StagedUpdate(std::string stagingFolder, std::string bundlePath);
    ~StagedUpdate();
    StagedUpdate(StagedUpdate&& other) noexcept;
    StagedUpdate& operator=(StagedUpdate&&) = delete;
    StagedUpdate(const StagedUpdate&) = delete;
    StagedUpdate& operator=(const StagedUpdate&) = delete;

    // The verified bundle, owned by the agent's user, in a folder only that user may enter.
    const std::string& bundlePath() const { return bundlePath_; }
    const std::string& stagingFolder() const { return stagingFolder_; }
    // Whether the bundle carries another version or build than the installed
    // one, or nothing installed was judged. The installed version again is
    // no update of what runs: anyone may name the installed bundle itself,
    // and its manifest verifies.
    bool changesInstalledVersion() const { return changesInstalledVersion_; }
    // The same question asked of the bundle installed now: another update
    // staged at the same time may have put this version in place since.
    bool changesVersionOf(const std::string& installedBundle) const;
    // The size of the archive staged from, for an offered update; none otherwise.
    std::optional<std::uint64_t> archiveSize() const { return archiveSize_; }

  private:
    friend class UpdateStager;

    std::string stagingFolder_;
    std::string bundlePath_;
    bool changesInstalledVersion_ = true;
    std::optional<std::uint64_t> archiveSize_;
};

// What an update is judged against besides the anchors.
struct UpdateRequest {
    // The bundle the update replaces. When it holds a signed manifest, only
    // a bundle signed for the same team identifier may replace it, so that
    // another vendor under a shared anchor cannot; without one (a first
    // install) the anchor alone decides. Empty: nothing installed to judge.
    std::string installedBundle;
    // A version older than the installed one is refused unless the update
    // is known to be the one the device's server chose.
    bool allowOlder = false;
};

// Stages an update bundle that anyone may have put together: reads its
// manifest and the manifest's signature from the named folder (never through
// a link, each within a bound) and verifies them before anything is written,
// then copies, without following links, only the items the manifest lists
// into a private folder only the agent's user may enter, each file hashed
// while it is copied and read no further than its listed size, so what was
// checked is what gets installed. Links that leave the bundle, devices,
// pipes, sockets and set-id files are refused; so are a missing, unsigned,
// badly signed or mismatching manifest and any item missing from it or extra
// to it.
class UpdateStager {
  public:
    explicit UpdateStager(
        std::shared_ptr<const UpdateStagingSettings> settings = UpdateStagingSettings::current());

    // Throws UpdateVerificationError with the reason to log; nothing of the
    // copy is left then.
    StagedUpdate stage(const std::string& bundlePath, const UpdateRequest& request = {}) const;

    // Stages the update the UI agent unpacked at `bundlePath` only when it
    // comes from the archive the server offers, whose SHA-256 is
    // `offeredSha256`. The UI agent unpacks the archive into a folder beside
    // it: "<folder>/QuillmarkUpdate/Quillmark.app" comes from
    // "<folder>/quillmark.app.zip". That archive is copied, opened without
    // following a link and at most kMaximumArchiveSize bytes of it, into a
    // private folder; the copy's digest is held against the offer, and the
    // copy is unpacked there and its application staged as stage() does,
    // older or newer than the installed one, as the server chose. What the
    // user unpacked is never read. Throws UpdateVerificationError; nothing of
    // the copies is left then.
    //
    // Nothing is copied of an archive that cannot be the offered one: one
    // smaller than any zip archive or larger than kMaximumArchiveSize, one
    // of another size than `offeredSize` (the size of the offered archive
    // when one was staged before), or a sparse file, which a download never
    // is (more bytes than its blocks hold, past a small slack): root copies
    // no more than the archive's maker has written.
    StagedUpdate stageOffered(const std::string& bundlePath, const std::string& offeredSha256,
                              const std::string& installedBundle,
                              std::optional<std::uint64_t> offeredSize = std::nullopt) const;

    // Removes whatever an agent that ended during a hand-over left in the
    // staging folder; called at the agent's start, before any hand-over.
    void clearStagingFolder() const;

    static constexpr std::uint64_t kMaximumArchiveSize = std::uint64_t{1} << 30;
    // The end record every zip archive closes with.
    static constexpr std::uint64_t kMinimumArchiveSize = 22;

  private:
    std::shared_ptr<const UpdateStagingSettings> settings_;
};

}  // namespace qm
