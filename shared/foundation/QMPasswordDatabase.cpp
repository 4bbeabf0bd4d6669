#include "shared/foundation/QMPasswordDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "platform/root/SystemPath.h"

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

// The password file of a system root that carries one. Such a root stands
// for a computer of its own, whose accounts every program run under it shares
// (the account directory reads the same file): the machine's accounts are not
// its users.
class RootPasswordFile final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        std::vector<QMPasswordEntry> entries;
        std::ifstream file(systemPath("/etc/passwd"));
        for (std::string line; std::getline(file, line);)
            if (auto entry = entryOf(line)) entries.push_back(std::move(*entry));
        return entries;
    }

    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        std::ifstream file(systemPath("/etc/passwd"));
        for (std::string line; std::getline(file, line);)
            if (auto entry = entryOf(line); entry && entry->uid == uid) return entry;
        return std::nullopt;
    }

  private:
    // name:password:uid:gid:comment:home:shell; none for a line that is not
    // an account with a name.
    static std::optional<QMPasswordEntry> entryOf(std::string_view line) {
        std::vector<std::string_view> fields;
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find(':', start);
            fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        if (fields.size() != 7 || fields[0].empty()) return std::nullopt;
        std::uint32_t uid = 0;
        const auto [end, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), uid);
        if (fields[2].empty() || error != std::errc() || end != fields[2].data() + fields[2].size())
            return std::nullopt;
        return QMPasswordEntry{uid, std::string(fields[0]), std::string(fields[5])};
    }
};

}  // namespace

std::shared_ptr<QMPasswordDatabase> systemPasswordDatabase() {
    if (systemRoot() != "/" && std::filesystem::exists(systemPath("/etc/passwd"))) {
        static const auto file = std::make_shared<RootPasswordFile>();
        return file;
    }
    static const auto database = std::make_shared<SystemPasswordDatabase>();
    return database;
}

}  // namespace qm
