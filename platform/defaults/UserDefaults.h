#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/root/SystemLog.h"

namespace qm {

// One user-defaults domain: a property-list file named after the domain in a
// preferences folder under the system root. A key that was never set, or was
// removed, is absent: nothing stands in for it. A value of another type than
// the one asked for reads as absent too.
//
// Every read looks at the file, so a value written by another instance of
// the same domain (another program, or the next start) is seen at once; a
// file that is missing, a link, too large or not a property list reads as an
// empty domain. Each write replaces the file as a whole (owner-only mode), so
// a reader never sees half of it; a file that is there but reads as no domain
// is never written over, since it may still hold every other setting: the
// write is refused, saying so in the system log. A key the file names more than once reads
// as its first value, and a write keeps that value alone, saying so in the
// system log.
class UserDefaults {
  public:
    static constexpr std::string_view kPreferencesFolder = "/Library/Preferences";

    // `domain` names the file, so it may not be empty, ".", ".." or hold a
    // "/" or a NUL (std::invalid_argument). `preferencesFolder` is an absolute
    // path that goes through systemPath when the file is opened.
    explicit UserDefaults(std::string domain, std::string preferencesFolder = std::string(kPreferencesFolder),
                          std::shared_ptr<SystemLog> systemLog = currentSystemLog());
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    // Where the domain's file is, under the system root in force.
    std::string filePath() const;

    std::optional<bool> boolForKey(std::string_view key) const;
    std::optional<int64_t> integerForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;

    // Each write is on disk when it returns true; false when the folder or
    // the file could not be written or read, or the key or text holds a NUL.
    bool setBool(std::string_view key, bool value);
    bool setInteger(std::string_view key, int64_t value);
    bool setString(std::string_view key, std::string_view value);
    bool removeObject(std::string_view key);

  private:
    template <class Change>
    bool change(std::string_view key, Change&& apply);

    std::string domain_;
    std::string preferencesFolder_;
    std::shared_ptr<SystemLog> systemLog_;
    // Writes read, change and replace the file: one at a time.
    mutable std::mutex writeMutex_;
};

}  // namespace qm
