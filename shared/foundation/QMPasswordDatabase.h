#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One account of the password database.
struct QMPasswordEntry {
    std::uint32_t uid = 0;
    std::string name;
    std::string homeDirectory;

    bool operator==(const QMPasswordEntry&) const = default;
};

// The password database, behind an interface so that tests never depend on
// the accounts of the machine they run on.
class QMPasswordDatabase {
  public:
    virtual ~QMPasswordDatabase() = default;

    // Every entry in the database's order (setpwent, getpwent…, endpwent);
    // entries without a name are left out.
    virtual std::vector<QMPasswordEntry> allEntries() const = 0;

    // The entry of one user id (getpwuid), or none.
    virtual std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const = 0;
};

// The machine's password database. Its enumeration keeps one position per
// process, so every enumeration through this object is serialised. Under a
// system root that carries its own "/etc/passwd", that file.
std::shared_ptr<QMPasswordDatabase> systemPasswordDatabase();

}  // namespace qm
