#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/reporting/CacheEvent.h"
#include "platform/network-extension/NETrafficDirection.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPinfoldingPolicy.h"

namespace qm {

class QMJSONObject;

// A permitted event, remembered as one identity text so that a permit costs
// little memory. The recipes concatenate their parts with nothing between
// them; numbers are written in decimal.
class CachePermitEvent final : public CacheEvent {
  public:
    explicit CachePermitEvent(std::string uniqueStr) : uniqueStr_(std::move(uniqueStr)) {}
    CachePermitEvent(const CachePermitEvent&) = default;
    CachePermitEvent(CachePermitEvent&&) noexcept = default;
    CachePermitEvent& operator=(const CachePermitEvent&) = default;
    CachePermitEvent& operator=(CachePermitEvent&&) noexcept = default;

    // Application control, under the executable path.
    static CachePermitEvent applicationControl(std::string_view executablePath, std::string_view username,
                                               std::string_view hashText);
    // The identity text of applicationControl's permit, written over `text`:
    // a lookup that reuses its buffer allocates nothing.
    static std::string_view applicationControlText(std::string& text, std::string_view executablePath,
                                                   std::string_view username, std::string_view hashText);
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

    const std::string& uniqueStr() const noexcept { return uniqueStr_; }

    bool operator==(const CachePermitEvent& other) const noexcept { return uniqueStr_ == other.uniqueStr_; }
    // A permit is its identity text: caches are asked with the text alone.
    bool operator==(std::string_view identityText) const noexcept { return uniqueStr_ == identityText; }
    std::size_t hashValue() const noexcept { return std::hash<std::string>{}(uniqueStr_); }
    // The identity text's length plus 8.
    int64_t valueInMemorySize() const;

    // The single key "uniqueStr".
    nlohmann::ordered_json toJSON() const;
    static CachePermitEvent fromJSON(const QMJSONObject& json);

  private:
    std::string uniqueStr_;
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
