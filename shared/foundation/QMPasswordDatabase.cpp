#include "shared/foundation/QMPasswordDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qm {
namespace {

class SystemPasswordDatabase final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        // setpwent/getpwent share one cursor in the process: two enumerations
        // at once would each see part of the database.
        static std::mutex enumeration;
        const std::lock_guard guard(enumeration);

        std::vector<QMPasswordEntry> entries;
        setpwent();
        while (const passwd* entry = getpwent()) {
            if (entry->pw_name == nullptr || entry->pw_name[0] == '\0') continue;
            entries.push_back({entry->pw_uid, entry->pw_name, entry->pw_dir ? entry->pw_dir : ""});
        }
        endpwent();
        return entries;
    }

    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
        for (;;) {
            passwd storage{};
            passwd* result = nullptr;
            const int error = getpwuid_r(uid, &storage, buffer.data(), buffer.size(), &result);
            if (error == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (error != 0 || result == nullptr) return std::nullopt;
            return QMPasswordEntry{result->pw_uid, result->pw_name ? result->pw_name : "",
                                   result->pw_dir ? result->pw_dir : ""};
        }
    }
};

}  // namespace

std::shared_ptr<QMPasswordDatabase> systemPasswordDatabase() {
    static const auto database = std::make_shared<SystemPasswordDatabase>();
    return database;
}

}  // namespace qm
