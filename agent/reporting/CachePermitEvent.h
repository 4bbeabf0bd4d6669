#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/reporting/CacheEvent.h"
#include "platform/network-extension/NETrafficDirection.h"
#include "shared/foundation/QMCostLimitedCache.h"
#include "shared/foundation/QMMemberSet.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPinfoldingPolicy.h"

namespace qm {

class QMJSONObject;

// A permitted event, remembered as one identity text so that a permit costs
// little memory. The recipes concatenate their parts with nothing between
// them; numbers are written in decimal.
//
// A permit owns its text, or views one that lives longer than it: a new
// permit's text written in a buffer the caller keeps, or the text its cache
// entry keeps in the entry's own allocation (see QMCacheEntryText below).
// A copy always owns its text; a move keeps what it moved from, a view
// staying the same view.
class CachePermitEvent final : public CacheEvent {
  public:
    explicit CachePermitEvent(std::string uniqueStr) : owned_(std::move(uniqueStr)), text_(owned_) {}
    CachePermitEvent(const CachePermitEvent& other) : owned_(other.text_), text_(owned_) {}
    CachePermitEvent(CachePermitEvent&& other) noexcept
        : owned_(std::move(other.owned_)),
          text_(other.viewed_ ? other.text_ : std::string_view(owned_)),
          viewed_(other.viewed_) {
        other.text_ = other.owned_;
        other.viewed_ = false;
    }
    CachePermitEvent& operator=(const CachePermitEvent& other) {
        if (this != &other) *this = CachePermitEvent(other);
        return *this;
    }
    CachePermitEvent& operator=(CachePermitEvent&& other) noexcept {
        if (this == &other) return *this;
        owned_ = std::move(other.owned_);
        viewed_ = other.viewed_;
        text_ = viewed_ ? other.text_ : std::string_view(owned_);
        other.text_ = other.owned_;
        other.viewed_ = false;
        return *this;
    }

    // A permit that views `text`, which must outlive it and every move of it.
    static CachePermitEvent viewing(std::string_view text) { return CachePermitEvent(Viewed{}, text); }
    bool viewsItsText() const noexcept { return viewed_; }

    // Application control, under the executable path. `fileIdentity` is the
    // text of the file's device, inode, size and times when the hash covers
    // only part of it (the MD5 of a large file's head and tail), so that a
    // look-alike with another middle is not answered by the permit; empty
    // for a hash of the whole file.
    static CachePermitEvent applicationControl(std::string_view executablePath, std::string_view username,
                                               std::string_view hashText, std::string_view fileIdentity = {});
    // The identity text of applicationControl's permit, written over `text`:
    // a lookup that reuses its buffer allocates nothing.
    static std::string_view applicationControlText(std::string& text, std::string_view executablePath,
                                                   std::string_view username, std::string_view hashText,
                                                   std::string_view fileIdentity = {});
    // Storage control, under the file path.
    static CachePermitEvent storageControl(QMEventActionType filesystemAction, std::string_view username,
                                           std::string_view processPath, std::string_view filePath);
    // File pinfolding, under the accessing process path.
    static CachePermitEvent filePinfolding(QMPinfoldingFilePermission permission, std::string_view username,
                                           std::string_view processPath, std::string_view processHashText,
                                           std::string_view filePath);
    // Execution pinfolding, under the launching process path.
    static CachePermitEvent executionPinfolding(std::string_view username, std::string_view processPath,
                                                std::string_view processHashText,
                                                std::string_view launchingProcessPath,
                                                std::string_view launchingProcessHashText);
    // Network pinfolding, under the connecting process path.
    static CachePermitEvent networkPinfolding(std::string_view username, std::string_view networkPath,
                                              std::string_view processPath, std::string_view processHashText,
                                              NETrafficDirection direction);

    std::string_view uniqueStr() const noexcept { return text_; }

    bool operator==(const CachePermitEvent& other) const noexcept { return text_ == other.text_; }
    // A permit is its identity text: caches are asked with the text alone.
    bool operator==(std::string_view identityText) const noexcept { return text_ == identityText; }
    std::size_t hashValue() const noexcept { return std::hash<std::string_view>{}(text_); }
    // The identity text's length plus 8.
    int64_t valueInMemorySize() const;

    // The single key "uniqueStr".
    nlohmann::ordered_json toJSON() const;
    static CachePermitEvent fromJSON(const QMJSONObject& json);

  private:
    struct Viewed {};
    CachePermitEvent(Viewed, std::string_view viewed) : text_(viewed), viewed_(true) {}

    std::string owned_;
    std::string_view text_;
    bool viewed_ = false;
};

// A permit set of one member keeps that member's text in its cache entry's
// own allocation, where the entry's key (the text's first part, for the
// application control permits) is viewed as well: storing a new decision's
// permit then costs one allocation. A set of more members owns its texts.
template <class ValueHash>
struct QMCacheEntryText<QMMemberSet<CachePermitEvent, ValueHash>> {
    using Set = QMMemberSet<CachePermitEvent, ValueHash>;
    static constexpr bool kept = true;
    static std::string_view text(const Set& set) {
        const CachePermitEvent* only = set.onlyMember();
        return only ? only->uniqueStr() : std::string_view();
    }
    static Set viewing(std::string_view kept) { return Set::of(CachePermitEvent::viewing(kept)); }
    // A new set, made in its entry from its one member.
    static std::string_view text(const CachePermitEvent& member) { return member.uniqueStr(); }
    static Set owning(CachePermitEvent&& member) {
        if (member.viewsItsText()) return Set::of(CachePermitEvent(member));
        return Set::of(std::move(member));
    }
    // The set as it is stored when its text stays out of the entry: every
    // member owning its text.
    static Set owning(Set&& set) {
        bool views = false;
        for (const CachePermitEvent& member : set) views = views || member.viewsItsText();
        if (!views) return std::move(set);
        Set owned;
        for (const CachePermitEvent& member : set) owned.insert(CachePermitEvent(member));
        return owned;
    }
};

}  // namespace qm

// Hashes an identity text as the permit that holds it.
template <>
struct std::hash<qm::CachePermitEvent> {
    using is_transparent = void;
    std::size_t operator()(const qm::CachePermitEvent& value) const noexcept { return value.hashValue(); }
    std::size_t operator()(std::string_view identityText) const noexcept {
        return std::hash<std::string_view>{}(identityText);
    }
};
