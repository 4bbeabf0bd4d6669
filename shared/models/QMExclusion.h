#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCodes.h"

namespace qm {

enum class QMExclusionType { unknown, execute, install, storage };

template <>
struct QMCodeTraits<QMExclusionType> {
    using E = QMExclusionType;
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::execute, 1, "execute"}, {E::install, 2, "install"}, {E::storage, 3, "storage"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

// Exempts one process path from one kind of enforcement; an empty user name
// stands for every user.
class QMExclusion {
public:
    QMExclusion(std::string path, QMExclusionType type, std::string username, std::string filePathPattern)
        : path_(std::move(path)),
          type_(type),
          username_(std::move(username)),
          filePathPattern_(std::move(filePathPattern)) {}

    const std::string& path() const noexcept { return path_; }
    QMExclusionType type() const noexcept { return type_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& filePathPattern() const noexcept { return filePathPattern_; }

    bool operator==(const QMExclusion&) const = default;

private:
    std::string path_;
    QMExclusionType type_;
    std::string username_;
    std::string filePathPattern_;
};

// "processPath", "type" (its code), "username", "filePathPattern", in this order.
void to_json(nlohmann::ordered_json& json, const QMExclusion& exclusion);

}  // namespace qm
