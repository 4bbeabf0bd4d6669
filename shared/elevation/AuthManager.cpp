#include "shared/elevation/AuthManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "QMAuthModuleDigest.h"
#include "QMAuthPluginDigest.h"

#include "platform/identity/AccountDirectory.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/ExecUtils.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/elevation/AuthPluginMechanisms.h"
#include "shared/elevation/Authorization.h"
#include "shared/elevation/AuthorizationRightLists.h"
#include "shared/elevation/ConfigFileWrites.h"
#include "shared/elevation/ConfigLines.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMDigest.h"
#include "shared/foundation/QMPropertyList.h"
#include "shared/foundation/QMTreeRemoval.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<LoggerProtocol> logger() {
    return Logger::shared();
}

const std::vector<std::string>& adminRightNames() {
    static const std::vector<std::string> names{
        "system.privilege.admin",
        "com.apple.ServiceManagement.blesshelper",
        "com.apple.desktopservices",
        "system.install.software",
        "system.install.app-store-software.standard-user",
        "system.install.apple-software.standard-user",
    };
    return names;
}

constexpr const char* kDefaultRightsFile = "/System/Library/Security/authorization.plist";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A fixed text of this file without its closing line feed: the line it is.
std::string_view lineOf(std::string_view text) {
    if (text.starts_with('\n')) text.remove_prefix(1);
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// A first comment line longer than this may come to PAM in pieces, the later
// ones read as lines of the stack: the entry then goes before it.
constexpr std::size_t kShortCommentLine = 512;

// Where a PAM text goes: after the first line when that line is a comment
// PAM reads whole and a line feed ends it, else first.
std::size_t pamInsertionPoint(const ConfigLines& config) {
    if (config.lines.empty()) return 0;
    const std::string& first = config.lines.front();
    const bool ended = config.lines.size() > 1 || config.endsWithLineFeed;
    return ended && first.starts_with('#') && first.size() < kShortCommentLine ? 1 : 0;
}

// The starts of the runs of lines equal to `wanted` whose first line PAM
// reads on its own (ignoring case when asked).
std::vector<std::size_t> pamRuns(const ConfigLines& config, const ConfigLines& wanted, bool ignoringCase) {
    std::vector<std::size_t> starts;
    if (wanted.lines.empty() || wanted.lines.size() > config.lines.size()) return starts;
    const auto alone = config.readAloneByPam();
    for (std::size_t at = 0; at + wanted.lines.size() <= config.lines.size(); ++at) {
        if (!alone[at]) continue;
        bool equal = true;
        for (std::size_t i = 0; equal && i < wanted.lines.size(); ++i)
            equal = ignoringCase ? linesEqualIgnoringCase(config.lines[at + i], wanted.lines[i])
                                 : config.lines[at + i] == wanted.lines[i];
        if (equal) starts.push_back(at);
    }
    return starts;
}

// The sudoers lines equal to `line` that sudo reads on their own.
std::vector<std::size_t> sudoersLinesEqualTo(const ConfigLines& config, std::string_view line,
                                             bool ignoringCase) {
    std::vector<std::size_t> found;
    const auto alone = config.readAloneBySudo();
    for (std::size_t i = 0; i < config.lines.size(); ++i)
        if (alone[i] &&
            (ignoringCase ? linesEqualIgnoringCase(config.lines[i], line) : config.lines[i] == line))
            found.push_back(i);
    return found;
}

std::optional<std::size_t> firstLineEqualTo(const ConfigLines& config, std::string_view line,
                                            std::size_t from = 0) {
    if (from >= config.lines.size()) return std::nullopt;
    const auto found =
        std::find(config.lines.begin() + static_cast<std::ptrdiff_t>(from), config.lines.end(), line);
    if (found == config.lines.end()) return std::nullopt;
    return static_cast<std::size_t>(found - config.lines.begin());
}

// Takes out the agent's old sudoers blocks: for every begin marker with an
// end marker below it, the marker lines, the block lines between them and
// the empty line the begin marker brought; with no such pair and a marker
// missing, the last grant line. Lines of others between the markers stay.
// An end marker above a begin marker closes nothing (a block is appended
// below whatever the file held): a block ends at the first end marker below
// its begin marker. Every block goes, not only the first: one turning on
// wrote below another's markers left in the file would otherwise stay with
// its grant when turning off takes out the first. False when there is
// nothing to take, and nothing was taken.
bool removeOldSudoersBlock(ConfigLines& config, const std::vector<std::string>& blockLines) {
    bool removed = false;
    for (;;) {
        const auto begin = firstLineEqualTo(config, lineOf(AuthManager::kSudoersBeginMarker));
        const auto end = begin ? firstLineEqualTo(config, lineOf(AuthManager::kSudoersEndMarker), *begin + 1)
                               : std::nullopt;
        if (!end) break;
        std::vector<bool> taken(config.lines.size());
        const auto alone = config.readAloneBySudo();
        for (std::size_t i = *begin; i <= *end; ++i) {
            const std::string& line = config.lines[i];
            if (line == lineOf(AuthManager::kSudoersBeginMarker)) {
                taken[i] = true;
                if (i > 0 && config.lines[i - 1].empty()) taken[i - 1] = true;
            } else if (line == lineOf(AuthManager::kSudoersEndMarker)) {
                taken[i] = true;
            } else if (alone[i] &&
                       std::any_of(blockLines.begin(), blockLines.end(), [&](const std::string& block) {
                           return linesEqualIgnoringCase(line, lineOf(block));
                       })) {
                taken[i] = true;
            }
        }
        config.erase(taken);
        removed = true;
    }
    if (removed) return true;
    if (firstLineEqualTo(config, lineOf(AuthManager::kSudoersBeginMarker)) &&
        firstLineEqualTo(config, lineOf(AuthManager::kSudoersEndMarker)))
        return false;
    std::vector<bool> taken(config.lines.size());
    const auto grants = sudoersLinesEqualTo(config, lineOf(AuthManager::kSudoersLine), true);
    if (!grants.empty()) taken[grants.back()] = true;
    config.erase(taken);
    return true;
}

// What an in-place edit logs when a step fails.
struct EditMessages {
    std::string openFailed;
    std::string updateFailed;  // followed by ". " and the cause
};

int writeAll(ConfigFileWrites& writes, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            writes.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// Edits a system file in place: the same file (inode, owner, mode) with new
// contents. `build` gives the new text, or none to leave the file alone.
//
// The new bytes are written over the old ones from the start before the file
// is cut to their length, so the file never passes through empty. When any
// step fails, the old bytes are written back and the old length restored:
// that needs no more room than the file already had, so it succeeds where
// the new text could not be written for want of space.
bool editInPlace(const std::string& path, const EditMessages& messages,
                 const std::function<std::optional<std::string>(const std::string&)>& build) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        logger()->error(messages.openFailed);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::string old;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            logger()->error(messages.updateFailed + ". " + std::strerror(errno));
            return false;
        }
        if (count == 0) break;
        old.append(buffer, static_cast<std::size_t>(count));
    }

    // The bytes as they are: lines the edit does not own stay byte for byte.
    const auto replacement = build(old);
    if (!replacement) return true;

    const auto writes = ConfigFileWrites::current();
    int failure = writeAll(*writes, fd, *replacement);
    if (failure == 0 && replacement->size() < old.size() &&
        writes->ftruncate(fd, static_cast<off_t>(replacement->size())) != 0)
        failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (failure == 0) return true;

    writeAll(*writes, fd, old);
    writes->ftruncate(fd, static_cast<off_t>(old.size()));
    ::fsync(fd);
    logger()->error(messages.updateFailed + ". " + std::strerror(failure));
    return false;
}

bool isPamWord(std::string_view name);

// Whether a line is one of the entry's guard lines, whatever group it names.
bool isGroupGuardLine(std::string_view line) {
    const std::string prefix = std::string(AuthManager::kPamGroupGuardPrefix) + "quiet user ingroup ";
    return line.size() > prefix.size() && linesEqualIgnoringCase(line.substr(0, prefix.size()), prefix) &&
           isPamWord(line.substr(prefix.size()));
}

// The agent's PAM entries, as ranges of lines: a module line PAM reads on
// its own, the marker right after it, and the guard lines that follow them
// whatever group they name. A module line an administrator commented out
// begins no entry. Exact, or ignoring case as removal does.
std::vector<std::pair<std::size_t, std::size_t>> pamEntryRanges(const ConfigLines& config,
                                                                bool ignoringCase) {
    const auto recognised =
        ConfigLines::split(std::string(AuthManager::kPamLine) + AuthManager::kPamGuardMarker);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto at : pamRuns(config, recognised, ignoringCase)) {
        std::size_t end = at + 2;
        if (end < config.lines.size() &&
            linesEqualIgnoringCase(config.lines[end], lineOf(AuthManager::kPamRootGuard)))
            ++end;
        if (end < config.lines.size() && isGroupGuardLine(config.lines[end])) ++end;
        ranges.emplace_back(at, end);
    }
    return ranges;
}

// Whether a group name stays one word of a PAM line, naming that group: the
// line is split at blanks, cut at "#", broken at line breaks, and brackets
// and backslashes quote.
bool isPamWord(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '$' || c == '@';
    });
}

std::string printedList(const AuthorizationArray& list) {
    std::string printed = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) printed += ", ";
        if (const auto* text = std::get_if<std::string>(&list[i].value))
            printed += "\"" + *text + "\"";
        else
            printed += "?";
    }
    return printed + "]";
}

std::optional<AuthorizationValue> valueFromJSON(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean:
            return AuthorizationValue(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return AuthorizationValue(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return AuthorizationValue(static_cast<std::int64_t>(json.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return AuthorizationValue(json.get<double>());
        case nlohmann::json::value_t::string:
            return AuthorizationValue(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            AuthorizationArray array;
            for (const auto& item : json) {
                auto value = valueFromJSON(item);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
            return AuthorizationValue(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            AuthorizationDictionary dictionary;
            for (const auto& [key, item] : json.items()) {
                auto value = valueFromJSON(item);
                if (!value) return std::nullopt;
                dictionary.emplace(key, std::move(*value));
            }
            return AuthorizationValue(std::move(dictionary));
        }
        default:
            return std::nullopt;
    }
}

// A rule definition's JSON text as a definition; none unless it is an object
// whose values a right can hold.
std::optional<AuthorizationDictionary> definitionFromJSON(const std::string& text) {
    if (!isValidUTF8(text)) return std::nullopt;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto value = valueFromJSON(json);
    if (!value) return std::nullopt;
    return std::get<AuthorizationDictionary>(std::move(value->value));
}

std::optional<AuthorizationValue> valueFromPropertyList(const QMPropertyListValue& value) {
    struct Visitor {
        std::optional<AuthorizationValue> operator()(bool v) const { return AuthorizationValue(v); }
        std::optional<AuthorizationValue> operator()(std::int64_t v) const { return AuthorizationValue(v); }
        std::optional<AuthorizationValue> operator()(double v) const { return AuthorizationValue(v); }
        std::optional<AuthorizationValue> operator()(const std::string& v) const {
            return AuthorizationValue(v);
        }
        std::optional<AuthorizationValue> operator()(const QMPropertyListData&) const { return std::nullopt; }
        std::optional<AuthorizationValue> operator()(const std::chrono::system_clock::time_point&) const {
            return std::nullopt;
        }
        std::optional<AuthorizationValue> operator()(const QMPropertyListArray& v) const {
            AuthorizationArray array;
            for (const auto& item : v) {
                auto converted = valueFromPropertyList(item);
                if (!converted) return std::nullopt;
                array.push_back(std::move(*converted));
            }
            return AuthorizationValue(std::move(array));
        }
        std::optional<AuthorizationValue> operator()(const QMPropertyListDictionary& v) const {
            AuthorizationDictionary dictionary;
            for (const auto& [key, item] : v) {
                auto converted = valueFromPropertyList(item);
                if (!converted) return std::nullopt;
                dictionary.emplace(key, std::move(*converted));
            }
            return AuthorizationValue(std::move(dictionary));
        }
    };
    return std::visit(Visitor{}, value.value);
}

bool digestMatches(const std::string& path, const std::string& expected) {
    const auto digest = fileSha256HexStr(path);
    return digest && !expected.empty() && equalsIgnoringCase(*digest, expected);
}

// Whether root may trust a folder on the way to a file it writes: another
// user who owns it or may write into it could swap what it holds.
bool isTrustedFolder(const struct stat& status) {
    const bool rootsOwn = status.st_uid == 0 || status.st_uid == ::geteuid();
    const bool othersWrite =
        (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
    return S_ISDIR(status.st_mode) && rootsOwn && !othersWrite;
}

// Opens a folder under the system root one component at a time, never
// following a link, making missing folders when asked. Every folder on the
// way, the root included, must be one root can trust; otherwise the result
// holds nothing and `failure` says why.
UniqueFd openTrustedFolder(std::string_view absolute, bool create, std::string& failure) {
    std::string reached = systemPath("/");
    UniqueFd folder(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        failure = "Cannot open folder " + reached + ". " + std::strerror(errno);
        return {};
    }
    const auto check = [&]() {
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0) {
            failure = "Cannot open folder " + reached + ". " + std::strerror(errno);
            return false;
        }
        if (!isTrustedFolder(status)) {
            failure = "Folder " + reached + " is not root's or is writable by others";
            return false;
        }
        return true;
    };
    if (!check()) return {};
    for (const auto& component : fs::path(absolute).relative_path()) {
        const std::string name = component.string();
        reached = (fs::path(reached) / name).string();
        int next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                failure = "Cannot create folder " + reached + ". " + std::strerror(errno);
                return {};
            }
            next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            failure = "Cannot open folder " + reached + ". " + std::strerror(errno);
            return {};
        }
        folder.reset(next);
        if (!check()) return {};
    }
    return folder;
}

std::optional<std::string> readAll(int fd) {
    std::string bytes;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// The installed module's bytes, read through the module folder only when
// root can trust it, and never through a link.
std::optional<std::string> readInstalledModule() {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kModuleFolder, false, failure);
    if (!folder) return std::nullopt;
    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return readAll(file.get());
}

// Writes the module into the trusted module folder: a new file made there
// without following links, given its mode through its descriptor, and
// renamed over the old name, so no step lands on a file planted in its way.
// Empty on success, else why it failed.
std::string writeInstalledModule(const std::string& source) {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kModuleFolder, true, failure);
    if (!folder) return failure;
    const UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return source + ": " + std::strerror(errno);
    const auto bytes = readAll(input.get());
    if (!bytes) return source + ": " + std::strerror(errno);

    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    const std::string temporary = "." + name + ".new";
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    UniqueFd output(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) return std::string("Cannot create the module. ") + std::strerror(errno);
    int error = 0;
    for (std::size_t done = 0; error == 0 && done < bytes->size();) {
        const ssize_t written = ::write(output.get(), bytes->data() + done, bytes->size() - done);
        if (written < 0 && errno != EINTR) error = errno;
        if (written == 0) error = EIO;
        if (written > 0) done += static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fchmod(output.get(), 0444) != 0) error = errno;
    if (error == 0 && ::fsync(output.get()) != 0) error = errno;
    if (error == 0 && ::close(output.release()) != 0) error = errno;
    if (error == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
        error = errno;
    if (error == 0) return {};
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::strerror(error);
}

// The link's target: the installed module, as this system root names it.
std::string moduleLinkTarget() {
    return systemPath(AuthManager::kModuleInstallPath);
}

std::optional<std::string> linkTargetAt(int folder, const std::string& name) {
    char buffer[PATH_MAX];
    const ssize_t size = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (size < 0 || static_cast<std::size_t>(size) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

// PAM looks for the module line's bare name in its own module folder only:
// a link there sends it to the installed module. Made under another name and
// renamed over the link's, in a folder root can trust, so the name never
// leads elsewhere; a file there that is not a link is somebody else's and
// stays. Empty on success, else why it failed.
std::string linkModuleIntoPamFolder() {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kPamModulesFolder, true, failure);
    if (!folder) return failure;
    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(status.st_mode))
        return "A file that is not a link is in the way in " + systemPath(AuthManager::kPamModulesFolder);
    const std::string target = moduleLinkTarget();
    if (linkTargetAt(folder.get(), name) == target) return {};
    const std::string temporary = "." + name + ".link";
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    if (::symlinkat(target.c_str(), folder.get(), temporary.c_str()) != 0 ||
        ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return std::string("Cannot link the module into PAM's folder. ") + std::strerror(error);
    }
    return {};
}

bool moduleLinkInPlace() {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kPamModulesFolder, false, failure);
    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    return folder && linkTargetAt(folder.get(), name) == moduleLinkTarget();
}

// Only the agent's own link goes: whatever else has the name stays.
void unlinkModuleFromPamFolder() {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kPamModulesFolder, false, failure);
    if (!folder) return;
    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    if (linkTargetAt(folder.get(), name) != moduleLinkTarget()) return;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        logger()->error("AuthManager: Cannot remove " + systemPath(AuthManager::kPamModulesFolder) + "/" +
                        name + ". " + std::strerror(errno));
}

// Deletes the installed module, only from a folder root can trust.
void deleteInstalledModule() {
    std::string failure;
    const UniqueFd folder = openTrustedFolder(AuthManager::kModuleFolder, false, failure);
    if (!folder) return;
    const std::string name = fs::path(AuthManager::kModuleInstallPath).filename().string();
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        logger()->error("AuthManager: Cannot remove " + systemPath(AuthManager::kModuleInstallPath) + ". " +
                        std::strerror(errno));
}

}  // namespace

AuthManager::ComponentDigests AuthManager::shippedDigests() {
    return {QM_AUTH_PLUGIN_SHA256, QM_AUTH_MODULE_SHA256};
}

std::string AuthManager::defaultAdminGroupName() {
    try {
        if (const auto group = accountDirectory()->adminGroup()) return group->name;
    } catch (const std::exception&) {
    }
    return "admin";
}

AuthManager::AuthManager(std::string resetCommand, OSVersionProvider osVersion, ComponentDigests digests,
                         std::string adminGroupName, std::shared_ptr<UserDefaults> agentDefaults)
    : resetCommand_(std::move(resetCommand)),
      osVersion_(std::move(osVersion)),
      digests_(std::move(digests)),
      adminGroupName_(std::move(adminGroupName)),
      agentDefaults_(std::move(agentDefaults)) {}

AuthManager::~AuthManager() = default;

std::optional<ElevationConfiguration> AuthManager::elevationConfiguration() const {
    std::lock_guard lock(mutex_);
    return elevationConfiguration_;
}

void AuthManager::setElevationConfiguration(std::optional<ElevationConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    elevationConfiguration_ = std::move(configuration);
}

std::string AuthManager::pamEntry() const {
    return std::string(kPamLine) + kPamGuardMarker + kPamRootGuard + kPamGroupGuardPrefix +
           "quiet user ingroup " + adminGroupName_ + "\n";
}

bool AuthManager::pamConfigContainsEntry(const std::string& path) {
    const auto text = readConfig(path);
    return text && !pamEntryRanges(ConfigLines::split(*text), false).empty();
}

bool AuthManager::osVersionAtLeast(std::int64_t major, std::int64_t minor) const {
    const auto version = osVersion_ ? osVersion_() : defaultOSVersion();
    return version.major > major || (version.major == major && version.minor >= minor);
}

std::unique_ptr<Authorization> AuthManager::makeAuthorization() const {
    auto configuration = elevationConfiguration();
    if (!configuration) return nullptr;
    try {
        return std::make_unique<Authorization>(std::move(*configuration));
    } catch (const AuthorizationError&) {
        return nullptr;
    }
}

// --- Text files ---

std::optional<std::string> AuthManager::readConfig(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        logger()->error("AuthManager: Cannot open config " + path);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        logger()->error("AuthManager: Cannot update config " + path + ". " + std::strerror(EIO));
        return std::nullopt;
    }
    return bytes;
}

bool AuthManager::configContains(const std::string& path, const std::string& text) {
    const auto bytes = readConfig(path);
    return bytes && bytes->find(text) != std::string::npos;
}

bool AuthManager::addToPamConfig(const std::string& path, const std::string& line) {
    const ConfigLines inserted = ConfigLines::split(line);
    // Recognised by its first two lines (the module line and the marker).
    ConfigLines recognised = inserted;
    if (recognised.lines.size() > 2) recognised.lines.resize(2);
    bool written = false;
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open PAM config " + path, "AuthManager: Cannot update PAM config " + path},
        [&](const std::string& text) -> std::optional<std::string> {
            ConfigLines config = ConfigLines::split(text);
            if (!pamRuns(config, recognised, false).empty()) return std::nullopt;
            config.insert(pamInsertionPoint(config), inserted);
            written = true;
            return config.joined();
        });
    if (done && written) logger()->debug("AuthManager: Successfully added Auth Molule to config " + path);
    return done;
}

void AuthManager::removeFromConfig(const std::string& path, const std::string& text) {
    const ConfigLines removed = ConfigLines::split(text);
    bool written = false;
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open PAM config file for removing " + path,
         "AuthManager: Cannot update PAM config for removing " + path},
        [&](const std::string& content) -> std::optional<std::string> {
            ConfigLines config = ConfigLines::split(content);
            const auto runs = pamRuns(config, removed, true);
            if (runs.empty()) {
                logger()->debug("AuthManager: Pam config " + text + " doesn't exist in " + path);
                return std::nullopt;
            }
            std::vector<bool> taken(config.lines.size());
            std::fill_n(taken.begin() + static_cast<std::ptrdiff_t>(runs.back()), removed.lines.size(), true);
            config.erase(taken);
            written = true;
            return config.joined();
        });
    if (done && written) logger()->debug("AuthManager: Successfully removed Auth Molule from config " + path);
}

void AuthManager::removePamEntry(const std::string& path) {
    bool written = false;
    const bool done = editInPlace(path,
                                  {"AuthManager: Cannot open PAM config file for removing " + path,
                                   "AuthManager: Cannot update PAM config for removing " + path},
                                  [&](const std::string& content) -> std::optional<std::string> {
                                      // The guard goes with the entry whatever group it names: left
                                      // behind, it would refuse every standard user's sudo. Every
                                      // entry goes, so that one left over cannot keep sudo elevation on.
                                      ConfigLines config = ConfigLines::split(content);
                                      const auto ranges = pamEntryRanges(config, true);
                                      if (ranges.empty()) {
                                          logger()->debug("AuthManager: Pam config " + std::string(kPamLine) +
                                                          " doesn't exist in " + path);
                                          return std::nullopt;
                                      }
                                      std::vector<bool> taken(config.lines.size());
                                      for (const auto& [first, end] : ranges)
                                          std::fill(taken.begin() + static_cast<std::ptrdiff_t>(first),
                                                    taken.begin() + static_cast<std::ptrdiff_t>(end), true);
                                      config.erase(taken);
                                      written = true;
                                      return config.joined();
                                  });
    if (done && written) logger()->debug("AuthManager: Successfully removed Auth Molule from config " + path);
}

bool AuthManager::isSudoersBlockInstalled(const std::vector<std::string>& lines, const std::string& content) {
    const ConfigLines config = ConfigLines::split(content);
    if (!firstLineEqualTo(config, lineOf(kSudoersBeginMarker))) return false;
    if (!firstLineEqualTo(config, lineOf(kSudoersEndMarker))) return false;
    // A block line counts only where sudo reads it: not in a comment.
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return !sudoersLinesEqualTo(config, lineOf(line), false).empty();
    });
}

bool AuthManager::addSudoersBlock(const std::string& path, const std::vector<std::string>& lines) {
    bool written = false;
    const bool done = editInPlace(
        path, {"AuthManager: Cannot open sudoers config", "AuthManager: Cannot update sudoers config"},
        [&](const std::string& content) -> std::optional<std::string> {
            ConfigLines config = ConfigLines::split(content);
            if (firstLineEqualTo(config, lineOf(kSudoersBeginMarker)) ||
                firstLineEqualTo(config, lineOf(kSudoersEndMarker))) {
                if (isSudoersBlockInstalled(lines, content)) return std::nullopt;
                removeOldSudoersBlock(config, lines);
            }
            // The begin marker's own line feed ends a last line that had none.
            std::string text = config.joined() + kSudoersBeginMarker;
            for (const auto& line : lines)
                if (sudoersLinesEqualTo(ConfigLines::split(text), lineOf(line), false).empty()) text += line;
            text += kSudoersEndMarker;
            written = true;
            return text;
        });
    if (done && written) logger()->debug("AuthManager: Successfully updated sudoers config");
    return done;
}

bool AuthManager::removeSudoersBlock(const std::string& path) {
    bool written = false;
    bool found = true;
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open sudoers config for removing",
         "AuthManager: Cannot update sudoers config for removing"},
        [&](const std::string& content) -> std::optional<std::string> {
            ConfigLines config = ConfigLines::split(content);
            if (!removeOldSudoersBlock(config, {kSudoersLine})) {
                found = false;
                logger()->debug("AuthManager: Cannot find QuillmarkConfig in sudoers config for removing");
                return std::nullopt;
            }
            std::string text = config.joined();
            if (text == content) {
                logger()->debug("AuthManager: Sudoers config is not installed, skip removing...");
                return std::nullopt;
            }
            written = true;
            return text;
        });
    if (written) logger()->debug("AuthManager: Successfully removed value from sudoers config");
    return done && found;
}

void AuthManager::removeItemIfExists(const std::string& path) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return;
    fs::remove_all(path, error);
    if (error) logger()->error("AuthManager: Cannot remove " + path + ". " + error.message());
}

// --- Components and sudo elevation ---

std::vector<std::string> AuthManager::sudoPamPaths() {
    const std::string primary = systemPath(kSudoPamPath);
    std::vector<std::string> paths{primary};
    std::error_code error;
    for (fs::directory_iterator it(fs::path(primary).parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        if (name.starts_with("sudo") && it->path().string() != primary && it->is_regular_file(statusError))
            paths.push_back(it->path().string());
    }
    std::sort(paths.begin() + 1, paths.end());
    return paths;
}

bool AuthManager::isSudoElevationEnabled() {
    const auto paths = sudoPamPaths();
    return sudoersGrantInForce() && std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
               return pamConfigContainsEntry(path);
           });
}

bool AuthManager::sudoersGrantInForce() {
    const auto sudoers = readConfig(systemPath(kSudoersPath));
    return sudoers && !sudoersLinesEqualTo(ConfigLines::split(*sudoers), lineOf(kSudoersLine), false).empty();
}

bool AuthManager::sudoEntriesPresent() {
    const auto paths = sudoPamPaths();
    return sudoersGrantInForce() && std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
               return pamConfigContainsEntry(path);
           });
}

bool AuthManager::removeSudoEntries() {
    // The grant goes first, and the guard only once it is gone: a grant left
    // without the guard would let every member of staff in on his own
    // password. Should a later step fail, sudo is left guarded.
    if (!removeSudoersBlock(systemPath(kSudoersPath))) return false;
    for (const auto& path : sudoPamPaths()) removePamEntry(path);
    return true;
}

bool AuthManager::installAuthComponents() {
    const std::string authorizationPam = systemPath(kAuthorizationPamPath);
    if (configContains(authorizationPam, kPamLine)) {
        logger()->debug("AuthManager: Looks like PAM config contains unused option. Remove it.");
        removeFromConfig(authorizationPam, kPamLine);
    }
    logger()->debug("AuthManager: Installing Auth components...");
    if (!installAuthPlugin()) return false;
    if (!installAuthModule()) return false;
    AgentGlobalSettings(agentDefaults_ ? agentDefaults_ : agentUserDefaults())
        .setAuthRightsVersion(kAuthRightsVersion);
    return true;
}

bool AuthManager::installAuthPlugin() {
    const auto authorization = makeAuthorization();
    removeAuthPluginRights(authorization.get());
    const std::string installed = systemPath(kPluginInstallPath);
    removeItemIfExists(installed);
    std::error_code error;
    fs::create_directories(fs::path(installed).parent_path(), error);
    if (!error)
        fs::copy(systemPath(GlobalConfig::authPluginSourcePath()), installed,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        logger()->error("AuthManager: Cannot install Auth Plugin. " + error.message());
        return false;
    }
    logger()->debug("AuthManager: Successfully copied Auth Plugin into plugins folder");
    return true;
}

bool AuthManager::installAuthModule() {
    removeAuthModule();
    std::string failure = writeInstalledModule(systemPath(GlobalConfig::authModuleSourcePath()));
    if (failure.empty()) failure = linkModuleIntoPamFolder();
    if (!failure.empty()) {
        logger()->error("AuthManager: Cannot install Auth Module. " + failure);
        return false;
    }
    logger()->debug("AuthManager: Successfully copied Auth Module into modules folder");
    return true;
}

void AuthManager::removeAuthModule() {
    if (sudoEntriesPresent()) removeSudoEntries();
    unlinkModuleFromPamFolder();
    // Only from a folder root can trust: elsewhere the name may lead to
    // another file, and a module there is never installed.
    std::string failure;
    const UniqueFd folder = openTrustedFolder(kModuleFolder, false, failure);
    if (!folder) return;
    const std::string name = fs::path(kModuleInstallPath).filename().string();
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        logger()->error("AuthManager: Cannot remove " + systemPath(kModuleInstallPath) + ". " +
                        std::strerror(errno));
}

bool AuthManager::isAuthPluginCurrent() const {
    const auto installed = BundleHelper::getInfoPlist(systemPath(kPluginInstallPath));
    const auto shipped = BundleHelper::getInfoPlist(systemPath(GlobalConfig::authPluginSourcePath()));
    if (!installed || !shipped) return false;
    if (installed->versionShort.value_or("0.0") != shipped->versionShort.value_or("0.0") ||
        installed->buildNumber.value_or("0") != shipped->buildNumber.value_or("0")) {
        logger()->debug("AuthManager: Looks like AuthPlugin not installed or has different version.");
        return false;
    }
    return digestMatches(systemPath(GlobalConfig::authPluginExecutablePath()), digests_.authPlugin);
}

bool AuthManager::isAuthModuleCurrent() const {
    const auto installed = readInstalledModule();
    std::ifstream shippedFile(systemPath(GlobalConfig::authModuleSourcePath()), std::ios::binary);
    const std::string shipped = shippedFile ? std::string(std::istreambuf_iterator<char>(shippedFile),
                                                          std::istreambuf_iterator<char>())
                                            : std::string();
    if (!installed || !shippedFile || *installed != shipped || !moduleLinkInPlace()) {
        logger()->debug("AuthManager: Looks like AuthModule not installed or has different version.");
        return false;
    }
    return !digests_.authModule.empty() && equalsIgnoringCase(sha256HexStr(*installed), digests_.authModule);
}

bool AuthManager::enableSudoComponents() {
    if (!isPamWord(adminGroupName_)) {
        logger()->error("AuthManager: Admin group name cannot be used in PAM config: " + adminGroupName_);
        return false;
    }
    const auto paths = sudoPamPaths();
    if (isSudoElevationEnabled())
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return putPamGuardInPlace(path); });
    if (!isAuthModuleCurrent()) {
        logger()->debug("AuthManager: Auth Module not installed, try to install");
        if (!installAuthModule()) {
            logger()->error("AuthManager: Error enabling Auth Module. Auth Module not installed");
            return false;
        }
    }
    // Every service sudo authenticates through gets the entry ("sudo -i" has
    // one of its own); an entry left from a half state may guard another group.
    bool guarded = true;
    for (const auto& path : paths)
        guarded = guarded && addToPamConfig(path, pamEntry()) && putPamGuardInPlace(path);
    if (guarded && addSudoersBlock(systemPath(kSudoersPath), {kSudoersLine})) return true;
    if (sudoEntriesPresent()) removeSudoEntries();
    return false;
}

bool AuthManager::putPamGuardInPlace(const std::string& path) {
    const ConfigLines entry = ConfigLines::split(pamEntry());
    bool written = false;
    // One edit: taking the entry out and adding it again would leave sudo
    // unguarded in between.
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open PAM config " + path, "AuthManager: Cannot update PAM config " + path},
        [&](const std::string& content) -> std::optional<std::string> {
            ConfigLines config = ConfigLines::split(content);
            const std::size_t count = config.lines.size();
            const auto ranges = pamEntryRanges(config, true);
            // From the last entry back, so that earlier ranges stay where they are.
            for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
                const auto first = config.lines.begin() + static_cast<std::ptrdiff_t>(range->first);
                const auto end = config.lines.begin() + static_cast<std::ptrdiff_t>(range->second);
                if (std::equal(first, end, entry.lines.begin(), entry.lines.end())) continue;
                config.lines.insert(config.lines.erase(first, end), entry.lines.begin(), entry.lines.end());
                if (range->second == count) config.endsWithLineFeed = true;
                written = true;
            }
            if (!written) return std::nullopt;
            return config.joined();
        });
    if (done && written) logger()->debug("AuthManager: Successfully added Auth Molule to config " + path);
    return done;
}

void AuthManager::setSudoElevation(bool enabled) {
    if (enabled) {
        if (enableSudoComponents())
            logger()->info("AuthManager: Sudo elevation is enabled");
        else
            logger()->error("AuthManager: Error enabling sudo elevation");
        return;
    }
    if (sudoEntriesPresent() && !removeSudoEntries()) {
        logger()->error("AuthManager: Error disabling sudo elevation");
        return;
    }
    logger()->info("AuthManager: Sudo elevation is disabled");
}

void AuthManager::disableAllElevationComponents() {
    if (const auto authorization = makeAuthorization()) removeAuthPluginRights(authorization.get());
    if (sudoEntriesPresent() && !removeSudoEntries()) {
        logger()->error("AuthManager: Error disabling sudo elevation");
        return;
    }
    logger()->info("AuthManager: All elevation components are disabled");
}

void AuthManager::uninstallAuthComponents() {
    // Besides the pair that turning sudo elevation off takes away, a half
    // left by an earlier failure goes too: a PAM entry alone names a module
    // that is about to go and keeps its guard, and a grant inside the
    // agent's markers alone lets every member of staff in on his own
    // password. A grant line outside them without the entry is somebody
    // else's.
    const std::string sudoers = systemPath(kSudoersPath);
    const auto paths = sudoPamPaths();
    const bool pamEntries = std::any_of(paths.begin(), paths.end(),
                                        [](const std::string& path) { return pamConfigContainsEntry(path); });
    const bool grant = sudoersGrantInForce();
    const auto sudoersText = grant ? readConfig(sudoers) : std::nullopt;
    const bool marked = sudoersText && isSudoersBlockInstalled({}, *sudoersText);
    // The grant first: should it stay, the guard stays with it.
    const bool grantGone = !grant || ((pamEntries || marked) && removeSudoersBlock(sudoers));
    if (grantGone && pamEntries)
        for (const auto& path : paths) removePamEntry(path);

    unlinkModuleFromPamFolder();
    deleteInstalledModule();

    const auto authorization = makeAuthorization();
    removeAuthPluginRights(authorization.get());

    const std::string plugin = systemPath(kPluginInstallPath);
    struct stat status {};
    if (::lstat(plugin.c_str(), &status) == 0) {
        if (const auto error = removeTreeWithoutFollowing(systemPath("/"), kPluginInstallPath))
            logger()->error("AuthManager: Cannot remove " + plugin + ". " + error.message());
    }

    // Only a value that is there is cleared: clearing writes the domain's
    // file, and a product being removed leaves no new file.
    AgentGlobalSettings settings(agentDefaults_ ? agentDefaults_ : agentUserDefaults());
    if (settings.authRightsVersion()) settings.setAuthRightsVersion(std::nullopt);
}

// --- Plug-in rights ---

bool AuthManager::enableAuthPlugin() {
    const auto configuration = elevationConfiguration();
    if (!configuration) return false;
    const auto authorization = makeAuthorization();
    if (!authorization) return false;
    if (isAuthPluginEnabled()) return true;

    if (!isAuthPluginCurrent()) {
        logger()->debug("AuthManager: Auth Plugin not installed, try to install");
        if (!installAuthPlugin()) {
            logger()->error("AuthManager: Error enabling Auth Plugin. Auth Plugin not installed");
            return false;
        }
    }

    for (const auto& [ruleIndex, text] : configuration->quillMarkRuleDefinitions) {
        const auto rule = configuration->rules.find(ruleIndex);
        if (rule == configuration->rules.end()) return false;
        const auto definition = definitionFromJSON(text);
        if (!definition || !authorization->setRight(rule->second, *definition)) return false;
    }

    const bool before13 = !osVersionAtLeast(13, 0);
    const bool before13_3 = !osVersionAtLeast(13, 3);
    for (const auto& [rightIndex, ruleIndexes] : configuration->delegatesMap) {
        const auto right = configuration->rights.find(rightIndex);
        if (right == configuration->rights.end()) return false;
        if (before13 && std::ranges::count(rightsExcludedBefore13(), right->second) > 0) continue;
        if (before13_3 && std::ranges::count(rightsExcludedBefore13_3(), right->second) > 0) continue;
        std::vector<std::string> ruleNames;
        for (const auto ruleIndex : ruleIndexes)
            if (const auto rule = configuration->rules.find(ruleIndex); rule != configuration->rules.end())
                ruleNames.push_back(rule->second);
        if (ruleNames.empty()) return false;
        if (!authorization->setRuleDelegates(right->second, ruleNames)) return false;
    }

    const auto& mechanisms = authPluginMechanisms();
    for (const auto& name : adminRightNames()) {
        auto definition = Authorization::getRightDefinition(name);
        if (!definition) return false;
        (*definition)["mechanisms"] = AuthorizationArray(mechanisms.begin(), mechanisms.end());
        if (!authorization->setRight(name, *definition)) {
            logger()->error("Authorization: Error setting right with name " + name);
            return false;
        }
    }
    return true;
}

bool AuthManager::isAuthPluginEnabled() const {
    std::vector<std::string> expected = authPluginMechanisms();
    std::sort(expected.begin(), expected.end());
    for (const auto& name : adminRightNames()) {
        const auto definition = Authorization::getRightDefinition(name);
        if (!definition) {
            logger()->debug("AuthManager: Looks like there's no right with name " + name);
            return false;
        }
        const auto entry = definition->find("mechanisms");
        const auto* list =
            entry != definition->end() ? std::get_if<AuthorizationArray>(&entry->second.value) : nullptr;
        std::vector<std::string> mechanisms;
        const bool allTexts =
            list && std::all_of(list->begin(), list->end(), [&](const AuthorizationValue& item) {
                const auto* text = std::get_if<std::string>(&item.value);
                if (text) mechanisms.push_back(*text);
                return text != nullptr;
            });
        if (!allTexts) {
            logger()->debug("AuthManager: Looks like there's right with name " + name +
                            " doesn't have mechanisms key");
            return false;
        }
        std::sort(mechanisms.begin(), mechanisms.end());
        if (mechanisms != expected) {
            logger()->debug("AuthManager: Looks like right " + name + " doesn't contain proper mechanisms " +
                            printedList(*list));
            return false;
        }
    }

    const auto configuration = elevationConfiguration();
    if (!configuration) return false;
    for (const auto& [ruleIndex, text] : configuration->quillMarkRuleDefinitions) {
        const auto rule = configuration->rules.find(ruleIndex);
        if (rule == configuration->rules.end()) return false;
        const auto definition = Authorization::getRightDefinition(rule->second);
        if (!definition || definition->empty()) {
            logger()->debug("AuthManager: Could not get rule named " + rule->second + " or is empty");
            return false;
        }
    }
    return true;
}

void AuthManager::removeAuthPluginRights(Authorization* authorization) {
    if (authorization) {
        if (const auto configuration = elevationConfiguration()) {
            if (!isAuthPluginEnabled()) return;
            for (const auto& [ruleIndex, text] : configuration->quillMarkRuleDefinitions)
                if (const auto rule = configuration->rules.find(ruleIndex);
                    rule != configuration->rules.end())
                    authorization->removeRight(rule->second);
        }
    }
    if (osVersionAtLeast(13, 3))
        resetAuthorizationDatabase();
    else
        restoreDefaultRights();
}

void AuthManager::resetAuthorizationDatabase() {
    std::int32_t status = 0;
    try {
        status = ExecUtils::runShellCommand(resetCommand_, true);
    } catch (const std::exception& error) {
        logger()->error(std::string("AuthManager: Cannot restore default rights. ") + error.what());
        return;
    }
    if (status == 0)
        logger()->debug("AuthManager: Successfully restored original Authorization DB");
    else
        logger()->error("AuthManager: Cannot restore default rights. " + std::to_string(status));
}

void AuthManager::restoreDefaultRights() {
    const auto configuration = elevationConfiguration();
    if (!configuration) return;
    std::unique_ptr<Authorization> authorization;
    std::optional<QMPropertyListDictionary> defaults;
    try {
        authorization = std::make_unique<Authorization>(*configuration);
        defaults = readFromURL(systemPath(kDefaultRightsFile));
    } catch (const std::exception& error) {
        logger()->error(std::string("AuthManager: Cannot read default rights. ") + error.what());
        return;
    }
    if (!defaults) {
        logger()->error("AuthManager: Cannot read default rights.");
        return;
    }
    const auto rightsEntry = defaults->find("rights");
    const auto* rights = rightsEntry != defaults->end()
                             ? std::get_if<QMPropertyListDictionary>(&rightsEntry->second.value)
                             : nullptr;
    if (defaults->empty() || !rights) {
        logger()->error("AuthManager: Cannot get rights dict.");
        return;
    }

    std::vector<std::string> names = adminRightNames();
    for (const auto& [rightIndex, ruleIndexes] : configuration->delegatesMap)
        if (const auto right = configuration->rights.find(rightIndex); right != configuration->rights.end())
            names.push_back(right->second);
    for (const auto& name : names) {
        std::optional<AuthorizationValue> definition;
        if (const auto found = rights->find(name); found != rights->end())
            definition = valueFromPropertyList(found->second);
        const auto* dictionary =
            definition ? std::get_if<AuthorizationDictionary>(&definition->value) : nullptr;
        if (dictionary)
            authorization->setRight(name, *dictionary);
        else
            authorization->removeRight(name);
    }
    logger()->debug("AuthManager: Successfully restored original Authorization DB");
}

}  // namespace qm
