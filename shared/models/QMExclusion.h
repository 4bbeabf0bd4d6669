/*
 * Describes an exemption as four values: a process path, a kind, a user name and a file path
 * pattern. They are set together on construction or read from JSON, and have no setters
 * afterwards. The kind travels as a number through the code table.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// Declared here only so that the class can befriend its field table; the table itself stays in the
// source file.
template <class Record>
struct QMRecordFields;

class QMJSONObject;

enum class QMExclusionType { unknown, execute, install, storage };

template <>
struct QMCodeTraits<QMExclusionType> {
    using E = QMExclusionType;
    // Each entry joins a value, its code and its name, so install is written as 2.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {{E::unknown, -1, "unknown"},
                                                               {E::execute, 1, "execute"},
                                                               {E::install, 2, "install"},
                                                               {E::storage, 3, "storage"}};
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

    // Compares all four members exactly, so "Alice" and "alice" make different exclusions.
    bool operator==(const QMExclusion&) const = default;

    // All four keys required; the path arrives as "processPath".
    static QMExclusion fromJSON(const QMJSONObject& json);
    // "processPath", "type" (its code), "username", "filePathPattern".
    nlohmann::ordered_json toJSON() const;

  private:
    friend struct QMRecordFields<QMExclusion>;
    // Private, so that only fromJSON and the field table can start from a blank record.
    QMExclusion() = default;

    std::string path_;
    QMExclusionType type_ = QMExclusionType::unknown;
    std::string username_;
    std::string filePathPattern_;
};

}  // namespace qm
