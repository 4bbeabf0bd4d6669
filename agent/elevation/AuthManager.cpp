/*
 * Installs, checks and removes an authorization plug-in and a PAM module, and switches the system
 * configuration that uses them on and off. The sudo side edits sudo's PAM file and the sudoers
 * file; the plug-in side writes rules and rights through Authorization. Text edits go through
 * editInPlace, which takes a callback that builds the new text or declines. Files are put in place
 * before the entries or rights are set, because both installers first clear out what refers to the
 * old copy. The elevation configuration is shared state behind a mutex, and methods work on copies
 * of it.
 */
#include "agent/elevation/AuthManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/application-control/HashUtils.h"
#include "agent/core/AgentGlobalSettings.h"
#include "agent/core/AuthorizationRightLists.h"
#include "agent/core/BundleHelper.h"
#include "agent/core/ExecUtils.h"
#include "agent/core/GlobalConfig.h"
#include "agent/core/Logger.h"
#include "agent/elevation/AuthPluginMechanisms.h"
#include "agent/elevation/Authorization.h"
#include "agent/elevation/ConfigFileWrites.h"
#include "platform/identity/AccountDirectory.h"
#include "platform/root/SystemPath.h"
#include "shared/foundation/QMPropertyList.h"
#include "shared/foundation/QMTextHelpers.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

// Asked for at each message rather than kept, so messages go to whichever logger is shared at that
// moment.
std::shared_ptr<LoggerProtocol> logger() {
    return Logger::shared();
}

// The rights whose mechanisms the plug-in takes over. enableAuthPlugin sets them,
// isAuthPluginEnabled checks them and restoreDefaultRights puts them back, all from this one list,
// so a name added here is covered in all three places.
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

// The size test comes first because std::equal reads as many bytes of `b` as `a` has. The bytes go
// to tolower as unsigned char, since a negative value is undefined there.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The offset just past the first line break, a break being any character
// whose first scalar is U+000A to U+000D, U+0085, U+2028 or U+2029; a
// carriage return and line feed are one character. None without a break.
std::optional<std::size_t> endOfFirstLineBreak(std::string_view text) {
    // For "#a\r\nb" the carriage return is found at 2 and the result is 4, just before "b". A lone
    // "\r" at 2 would give 3.
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x0A && byte <= 0x0D) {
            if (byte == 0x0D && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
            return at + 1;
        }
        if (text.substr(at, 2) == "\xC2\x85") return at + 2;
        if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") return at + 3;
        // Steps over whole characters so that the comparisons start at a character's first byte.
        // The minimum of 1 keeps the loop moving where no length can be told.
        at += static_cast<std::size_t>(std::max(1, utf8SequenceLength(text, at)));
    }
    return std::nullopt;
}

// The start of the last case-insensitive occurrence, if any.
std::optional<std::size_t> lastOccurrenceIgnoringCase(std::string_view text, std::string_view target) {
    // The size test also protects the subtraction below, which is unsigned and would wrap for a
    // target longer than the text.
    if (target.empty() || target.size() > text.size()) return std::nullopt;
    // Counts down from the last possible start: with 10 bytes of text and a target of 3, `at`
    // begins at 8 and the offsets tried are 7 down to 0.
    for (std::size_t at = text.size() - target.size() + 1; at-- > 0;)
        if (equalsIgnoringCase(text.substr(at, target.size()), target)) return at;
    return std::nullopt;
}

// What both sudoers edits fall back on when the markers do not frame a block: the bare line is
// looked for by itself.
std::string removingSudoersLine(const std::string& text) {
    return replacingLastOccurrenceOfString(text, AuthManager::kSudoersLine, "", true);
}

// What an in-place edit logs when a step fails.
struct EditMessages {
    std::string openFailed;
    std::string updateFailed;  // followed by ". " and the cause
};

// Writes all the bytes from offset 0 and returns 0 or an errno value. Each write names its offset,
// so it doesn't matter that reading left the descriptor at the end of the file. A short write goes
// on from where it stopped.
int writeAll(ConfigFileWrites& writes, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            writes.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing sets no errno and would repeat for ever, so it is reported as
        // an I/O error.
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
    // Opened without O_CREAT: a missing file is an error here and is not created.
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

    // The edit works on repaired text, while `old` keeps the raw bytes, so the restore below
    // brings back exactly what was read.
    const auto replacement = build(utf8Repaired(old));
    // Declining counts as success. Callers that need to know whether the text was changed set a
    // flag of their own inside `build`.
    if (!replacement) return true;

    const auto writes = ConfigFileWrites::current();
    int failure = writeAll(*writes, fd, *replacement);
    // Only a shorter text needs the cut. Going from 100 bytes to 80, bytes 80 to 99 still hold the
    // old tail until ftruncate removes them; an equal or longer text has already covered
    // everything.
    if (failure == 0 && replacement->size() < old.size() &&
        writes->ftruncate(fd, static_cast<off_t>(replacement->size())) != 0)
        failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (failure == 0) return true;

    // `failure` already holds the first cause, so the calls that restore the file can change errno
    // without spoiling the message. The ftruncate takes off whatever a longer text had added past
    // the old end.
    writeAll(*writes, fd, old);
    writes->ftruncate(fd, static_cast<off_t>(old.size()));
    ::fsync(fd);
    logger()->error(messages.updateFailed + ". " + std::strerror(failure));
    return false;
}

// The lines a PAM text is recognised by: its first two lines when it has
// more than one (the module line and the marker), else the whole text.
std::string pamRecognitionText(const std::string& line) {
    // For "a\nb\nc\n" the result is "a\nb\n"; for "a\n" it is the whole text. Leaving out the
    // guard lines lets addToPamConfig recognise an entry that guards another group and not add a
    // second one.
    const auto firstEnd = line.find('\n');
    if (firstEnd == std::string::npos || firstEnd + 1 >= line.size()) return line;
    const auto secondEnd = line.find('\n', firstEnd + 1);
    return secondEnd == std::string::npos ? line : line.substr(0, secondEnd + 1);
}

// Where the last PAM entry stands, found by its module line and marker
// (ignoring case) and taking whatever guard lines follow them, whatever
// group they name.
std::optional<std::pair<std::size_t, std::size_t>> pamEntryRange(const std::string& content) {
    const std::string recognised = std::string(AuthManager::kPamLine) + AuthManager::kPamGuardMarker;
    const auto at = lastOccurrenceIgnoringCase(content, recognised);
    if (!at) return std::nullopt;
    std::size_t end = *at + recognised.size();
    // The guards are tried in the order pamEntry writes them. Each is optional: `end` moves on
    // only when the text at that point starts with the prefix, so an entry without guards ends
    // after its marker.
    for (const std::string_view prefix : {std::string_view(AuthManager::kPamRootGuard),
                                          std::string_view(AuthManager::kPamGroupGuardPrefix)}) {
        if (!equalsIgnoringCase(std::string_view(content).substr(end, prefix.size()), prefix)) continue;
        // The search starts at the last character of the prefix, not after it. When a prefix ends
        // in its own line break, that break is the one found, and the line after the guard stays
        // out of the range. A last line without a break runs to the end of the text.
        const auto lineEnd = content.find('\n', end + prefix.size() - 1);
        end = lineEnd == std::string::npos ? content.size() : lineEnd + 1;
    }
    return std::pair{*at, end};
}

// Whether a group name stays one word of a PAM line, naming that group: the
// line is split at blanks, cut at "#", broken at line breaks, and brackets
// and backslashes quote.
bool isPamWord(std::string_view name) {
    // A list of allowed ASCII characters, independent of the locale. "Domain Admins" fails for its
    // space, and a name with an accented letter fails too.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '$' || c == '@';
    });
}

// For log messages only. Items that are not text appear as a question mark, so the text "a"
// followed by a number prints as ["a", ?].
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

// Converts recursively, and one value without a counterpart voids everything around it: {"a": [1,
// null]} gives none, because null falls to the default case. A definition is therefore converted
// whole or not at all.
std::optional<AuthorizationValue> valueFromJSON(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean:
            return AuthorizationValue(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return AuthorizationValue(json.get<std::int64_t>());
        // The parser stores integers without a minus sign as unsigned, so a plain 10 arrives here
        // and -10 in the case above.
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
    // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested on
    // the next line.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto value = valueFromJSON(json);
    if (!value) return std::nullopt;
    // The get cannot throw: the text was found to be an object, and valueFromJSON turns an object
    // into a dictionary or none.
    return std::get<AuthorizationDictionary>(std::move(value->value));
}

// The counterpart of valueFromJSON for property lists, with the same rule that one unsupported
// item voids the whole. Data and dates are the unsupported kinds. A definition containing one is
// treated by restoreDefaultRights like a right that has no default.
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

// An empty expected digest matches nothing, so a component without a known digest counts as not
// current. A file that cannot be digested is a mismatch, not an error for the caller. Hex digits
// compare in either case.
bool digestMatches(const std::string& path, const std::string& expected) {
    std::optional<std::string> digest;
    try {
        digest = HashUtils::sha256(path);
    } catch (const std::exception&) {
        return false;
    }
    return digest && !expected.empty() && equalsIgnoringCase(*digest, expected);
}

// Whether both files exist and hold the same bytes.
bool contentsEqual(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second) return false;
    // Both ends are given, so files of different length are unequal even when one is the beginning
    // of the other.
    return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

}  // namespace

AuthManager::ComponentDigests AuthManager::shippedDigests() {
    // The plug-in and the module are not built yet: no installed copy can be
    // current, so an install always puts the shipped ones in place.
    return {};
}

// Falls back to "admin" both when the directory knows no admin group and when asking it throws.
std::string AuthManager::defaultAdminGroupName() {
    try {
        if (const auto group = accountDirectory()->adminGroup()) return group->name;
    } catch (const std::exception&) {
    }
    return "admin";
}

// Only stores its arguments. An empty `osVersion` and a null `agentDefaults` are allowed:
// osVersionAtLeast and installAuthComponents use the process-wide ones in their place.
AuthManager::AuthManager(std::string resetCommand, OSVersionProvider osVersion, ComponentDigests digests,
                         std::string adminGroupName, std::shared_ptr<UserDefaults> agentDefaults)
    : resetCommand_(std::move(resetCommand)),
      osVersion_(std::move(osVersion)),
      digests_(std::move(digests)),
      adminGroupName_(std::move(adminGroupName)),
      agentDefaults_(std::move(agentDefaults)) {}

AuthManager::~AuthManager() = default;

// Returns a copy made under the lock, so a caller can go through the rules and rights while
// another thread sets a new configuration.
std::optional<ElevationConfiguration> AuthManager::elevationConfiguration() const {
    std::lock_guard lock(mutex_);
    return elevationConfiguration_;
}

void AuthManager::setElevationConfiguration(std::optional<ElevationConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    elevationConfiguration_ = std::move(configuration);
}

// The order of the parts is relied on elsewhere: pamEntryRange looks for module line, marker, root
// guard and group guard in this sequence. For the group "admin" the last line ends in "quiet user
// ingroup admin".
std::string AuthManager::pamEntry() const {
    return std::string(kPamLine) + kPamGuardMarker + kPamRootGuard + kPamGroupGuardPrefix +
           "quiet user ingroup " + adminGroupName_ + "\n";
}

// The guard lines are not part of the test, so an entry that guards another group counts as
// present. putPamGuardInPlace is what brings the group up to date.
bool AuthManager::pamConfigContainsEntry(const std::string& path) {
    return configContains(path, std::string(kPamLine) + kPamGuardMarker);
}

// The minor version matters only when the major ones are equal: asked for 13.3, a 14.0 system
// passes and a 13.2 system does not.
bool AuthManager::osVersionAtLeast(std::int64_t major, std::int64_t minor) const {
    const auto version = osVersion_ ? osVersion_() : defaultOSVersion();
    return version.major > major || (version.major == major && version.minor >= minor);
}

// Null stands both for no configuration and for an authorization that was refused. Callers have to
// handle it; removeAuthPluginRights accepts it as an argument.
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

bool AuthManager::configContains(const std::string& path, const std::string& text) {
    // A file that cannot be read gives false, the same answer as one without the text; the error
    // log is the only difference.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        logger()->error("AuthManager: Cannot open config " + path);
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        logger()->error("AuthManager: Cannot update config " + path + ". " + std::strerror(EIO));
        return false;
    }
    return utf8Repaired(bytes).find(text) != std::string::npos;
}

// Adds `line` once: when its recognised part is already in the file, nothing is written and the
// result is still true. `line` must bring its own final line break, as none is added here.
bool AuthManager::addToPamConfig(const std::string& path, const std::string& line) {
    const std::string recognised = pamRecognitionText(line);
    bool written = false;
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open PAM config " + path, "AuthManager: Cannot update PAM config " + path},
        [&](const std::string& text) -> std::optional<std::string> {
            if (text.find(recognised) != std::string::npos) return std::nullopt;
            std::size_t at = 0;
            // Only a comment on the very first line stays above the entry, so the entry comes
            // before the existing rules, which PAM takes in file order. With "# sudo: auth\n" at
            // the top the insertion point is 13. A comment without a line break gives 0, since
            // text put after it would become part of the comment.
            if (text.starts_with('#')) at = endOfFirstLineBreak(text).value_or(0);
            written = true;
            return std::string(text).insert(at, line);
        });
    if (done && written) logger()->debug("AuthManager: Successfully added Auth Molule to config " + path);
    return done;
}

// Takes out one occurrence, the last, ignoring case. Matching compares stretches of equal length,
// so erasing text.size() bytes removes just the match.
void AuthManager::removeFromConfig(const std::string& path, const std::string& text) {
    bool written = false;
    const bool done =
        editInPlace(path,
                    {"AuthManager: Cannot open PAM config file for removing " + path,
                     "AuthManager: Cannot update PAM config for removing " + path},
                    [&](const std::string& content) -> std::optional<std::string> {
                        const auto at = lastOccurrenceIgnoringCase(content, text);
                        if (!at) {
                            logger()->debug("AuthManager: Pam config " + text + " doesn't exist in " + path);
                            return std::nullopt;
                        }
                        written = true;
                        return std::string(content).erase(*at, text.size());
                    });
    if (done && written) logger()->debug("AuthManager: Successfully removed Auth Molule from config " + path);
}

// Works on a range found in the file rather than on the text of pamEntry(), because the installed
// guard may name a different group and would not match.
void AuthManager::removePamEntry(const std::string& path) {
    bool written = false;
    const bool done =
        editInPlace(path,
                    {"AuthManager: Cannot open PAM config file for removing " + path,
                     "AuthManager: Cannot update PAM config for removing " + path},
                    [&](const std::string& content) -> std::optional<std::string> {
                        // The guard goes with the entry whatever group it names: left
                        // behind, it would refuse every standard user's sudo.
                        const auto range = pamEntryRange(content);
                        if (!range) {
                            logger()->debug("AuthManager: Pam config " + std::string(kPamLine) +
                                            " doesn't exist in " + path);
                            return std::nullopt;
                        }
                        written = true;
                        return std::string(content).erase(range->first, range->second - range->first);
                    });
    if (done && written) logger()->debug("AuthManager: Successfully removed Auth Molule from config " + path);
}

// Looks for the markers and each line anywhere in the text. With no lines given, the two markers
// are enough.
bool AuthManager::isSudoersBlockInstalled(const std::vector<std::string>& lines, const std::string& content) {
    if (content.find(kSudoersBeginMarker) == std::string::npos) return false;
    if (content.find(kSudoersEndMarker) == std::string::npos) return false;
    return std::all_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return content.find(line) != std::string::npos; });
}

// Leaves the file alone when the markers and all lines are there. Otherwise the leftovers of an
// earlier block are cleared first and a new block goes at the end, so a block that lacks a line is
// rebuilt, not patched.
bool AuthManager::addSudoersBlock(const std::string& path, const std::vector<std::string>& lines) {
    bool written = false;
    const bool done = editInPlace(
        path, {"AuthManager: Cannot open sudoers config", "AuthManager: Cannot update sudoers config"},
        [&](const std::string& content) -> std::optional<std::string> {
            std::string text = content;
            const auto begin = text.find(kSudoersBeginMarker);
            const auto end = text.find(kSudoersEndMarker);
            if (begin != std::string::npos || end != std::string::npos) {
                if (isSudoersBlockInstalled(lines, text)) return std::nullopt;
                // Only a begin marker before the end marker makes a block;
                // the two share a line break when the end comes just before.
                if (begin == std::string::npos || end == std::string::npos) {
                    text = removingSudoersLine(text);
                } else if (begin < end) {
                    // The erased stretch includes the end marker: with begin at 100, end at 150
                    // and a marker of 20 bytes, 70 bytes go, up to and including offset 169.
                    text.erase(begin, end + std::strlen(kSudoersEndMarker) - begin);
                }
            }
            text += kSudoersBeginMarker;
            // Tested against the text built so far, so a line the file still holds, or one given
            // twice, is not repeated.
            for (const auto& line : lines)
                if (text.find(line) == std::string::npos) text += line;
            text += kSudoersEndMarker;
            written = true;
            return text;
        });
    if (done && written) logger()->debug("AuthManager: Successfully updated sudoers config");
    return done;
}

// With both markers in order the whole block goes, whatever lines it holds. With either marker
// absent, only the bare line is looked for.
void AuthManager::removeSudoersBlock(const std::string& path) {
    bool written = false;
    editInPlace(
        path,
        {"AuthManager: Cannot open sudoers config for removing",
         "AuthManager: Cannot update sudoers config for removing"},
        [&](const std::string& content) -> std::optional<std::string> {
            std::string text = content;
            const auto begin = text.find(kSudoersBeginMarker);
            const auto end = text.find(kSudoersEndMarker);
            if (begin == std::string::npos || end == std::string::npos) {
                text = removingSudoersLine(text);
            } else if (begin < end) {  // as in addSudoersBlock
                text.erase(begin, end + std::strlen(kSudoersEndMarker) - begin);
            } else {
                logger()->debug("AuthManager: Cannot find QuillmarkConfig in sudoers config for removing");
                return std::nullopt;
            }
            // Reached with equal text when the fallback found no line to take out; declining here
            // spares the file a needless rewrite.
            if (text == content) {
                logger()->debug("AuthManager: Sudoers config is not installed, skip removing...");
                return std::nullopt;
            }
            written = true;
            return text;
        });
    if (written) logger()->debug("AuthManager: Successfully removed value from sudoers config");
}

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as present. remove_all takes a whole folder, which the plug-in needs, and removes a link rather
// than what it points to.
void AuthManager::removeItemIfExists(const std::string& path) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return;
    fs::remove_all(path, error);
    if (error) logger()->error("AuthManager: Cannot remove " + path + ". " + error.message());
}

// --- Components and sudo elevation ---

bool AuthManager::isSudoElevationEnabled() const {
    // Both halves are needed. A system with only the PAM entry or only the sudoers line reads as
    // not enabled, and enableSudoComponents then goes through the full sequence.
    return pamConfigContainsEntry(systemPath(kSudoPamPath)) &&
           configContains(systemPath(kSudoersPath), kSudoersLine);
}

// The two edits are independent: when the first fails, it logs and the second is still tried.
void AuthManager::removeSudoEntries() {
    removePamEntry(systemPath(kSudoPamPath));
    removeSudoersBlock(systemPath(kSudoersPath));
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
    // The version is stored only after both parts are in place, so a failed install leaves the
    // earlier value.
    AgentGlobalSettings(agentDefaults_ ? agentDefaults_ : agentUserDefaults())
        .setAuthRightsVersion(kAuthRightsVersion);
    return true;
}

// The rights are dealt with before the old copy is deleted, so that they stop naming the plug-in
// while it is still there. This also means that an install undoes the rights set earlier, and
// enableAuthPlugin has to write them afterwards.
bool AuthManager::installAuthPlugin() {
    const auto authorization = makeAuthorization();
    removeAuthPluginRights(authorization.get());
    const std::string installed = systemPath(kPluginInstallPath);
    removeItemIfExists(installed);
    std::error_code error;
    fs::create_directories(fs::path(installed).parent_path(), error);
    // Each step runs only if the one before left no error, so the message below tells the first
    // cause. Links inside the plug-in are copied as links, not as the files they point to.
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

// The old module has to go first, because copy_file without an overwrite option fails on an
// existing target. Removing it also takes out the sudo entries when sudo elevation is enabled; of
// the methods here, enableSudoComponents is the one that adds them again.
bool AuthManager::installAuthModule() {
    removeAuthModule();
    const std::string installed = systemPath(kModuleInstallPath);
    std::error_code error;
    fs::create_directories(systemPath(kModuleFolder), error);
    if (!error) fs::copy_file(systemPath(GlobalConfig::authModuleSourcePath()), installed, error);
    // Replaces the mode carried over by the copy with read-only for everyone: 0444 has no write
    // bit, not even for the owner.
    if (!error) fs::permissions(installed, static_cast<fs::perms>(0444), fs::perm_options::replace, error);
    if (error) {
        logger()->error("AuthManager: Cannot install Auth Module. " + error.message());
        return false;
    }
    logger()->debug("AuthManager: Successfully copied Auth Module into modules folder");
    return true;
}

// The entries go before the file, so that sudo's configuration is already free of the module when
// it disappears.
void AuthManager::removeAuthModule() {
    if (isSudoElevationEnabled()) removeSudoEntries();
    removeItemIfExists(systemPath(kModuleInstallPath));
}

bool AuthManager::isAuthPluginCurrent() const {
    const auto installed = BundleHelper::getInfoPlist(systemPath(kPluginInstallPath));
    const auto shipped = BundleHelper::getInfoPlist(systemPath(GlobalConfig::authPluginSourcePath()));
    if (!installed || !shipped) return false;
    // A missing field takes a default on both sides, so two plug-ins that both lack a build number
    // agree on it. When the versions agree, the digest still has to match.
    if (installed->versionShort.value_or("0.0") != shipped->versionShort.value_or("0.0") ||
        installed->buildNumber.value_or("0") != shipped->buildNumber.value_or("0")) {
        logger()->debug("AuthManager: Looks like AuthPlugin not installed or has different version.");
        return false;
    }
    return digestMatches(systemPath(GlobalConfig::authPluginExecutablePath()), digests_.authPlugin);
}

// The installed file must equal the shipped one byte for byte and also match the known digest. The
// comparison comes first and logs; a digest mismatch is silent.
bool AuthManager::isAuthModuleCurrent() const {
    const std::string installed = systemPath(kModuleInstallPath);
    if (!contentsEqual(installed, systemPath(GlobalConfig::authModuleSourcePath()))) {
        logger()->debug("AuthManager: Looks like AuthModule not installed or has different version.");
        return false;
    }
    return digestMatches(installed, digests_.authModule);
}

// Checks the group name before touching anything, since it becomes part of a PAM line. When both
// entries are present only the guard is refreshed. Otherwise the order is module, PAM entry,
// guard, sudoers block: installing the module can remove sudo entries, so it has to come before
// they are written, and sudoers comes last, once the PAM side has succeeded.
bool AuthManager::enableSudoComponents() {
    if (!isPamWord(adminGroupName_)) {
        logger()->error("AuthManager: Admin group name cannot be used in PAM config: " + adminGroupName_);
        return false;
    }
    if (isSudoElevationEnabled()) return putPamGuardInPlace();
    if (!isAuthModuleCurrent()) {
        logger()->debug("AuthManager: Auth Module not installed, try to install");
        if (!installAuthModule()) {
            logger()->error("AuthManager: Error enabling Auth Module. Auth Module not installed");
            return false;
        }
    }
    // An entry left from a half state may guard another group.
    if (addToPamConfig(systemPath(kSudoPamPath), pamEntry()) && putPamGuardInPlace() &&
        addSudoersBlock(systemPath(kSudoersPath), {kSudoersLine}))
        return true;
    if (isSudoElevationEnabled()) removeSudoEntries();
    return false;
}

// Rewrites the present entry to name the current group. It does not add a missing one: without an
// entry the edit declines and the result is true, so callers make sure of the entry beforehand.
bool AuthManager::putPamGuardInPlace() {
    const std::string path = systemPath(kSudoPamPath);
    const std::string entry = pamEntry();
    bool written = false;
    // One edit: taking the entry out and adding it again would leave sudo
    // unguarded in between.
    const bool done = editInPlace(
        path,
        {"AuthManager: Cannot open PAM config " + path, "AuthManager: Cannot update PAM config " + path},
        [&](const std::string& content) -> std::optional<std::string> {
            const auto range = pamEntryRange(content);
            // An exact comparison, unlike the search for the range, which ignores case: an entry
            // that differs in letter case, group or a missing guard is rewritten.
            if (!range || content.compare(range->first, range->second - range->first, entry) == 0)
                return std::nullopt;
            written = true;
            return std::string(content).replace(range->first, range->second - range->first, entry);
        });
    if (done && written) logger()->debug("AuthManager: Successfully added Auth Molule to config " + path);
    return done;
}

// Callers get no result; a failure to enable shows only in the log. Switching off takes out the
// entries and leaves the module file installed, so it can be used again if it is still current.
void AuthManager::setSudoElevation(bool enabled) {
    if (enabled) {
        if (enableSudoComponents())
            logger()->info("AuthManager: Sudo elevation is enabled");
        else
            logger()->error("AuthManager: Error enabling sudo elevation");
        return;
    }
    if (isSudoElevationEnabled()) removeSudoEntries();
    logger()->info("AuthManager: Sudo elevation is disabled");
}

// Without an authorization the rights are left alone here, whereas installAuthPlugin passes the
// null on and so still reaches the database reset or restore. The copied plug-in and module stay
// on disk.
void AuthManager::disableAllElevationComponents() {
    if (const auto authorization = makeAuthorization()) removeAuthPluginRights(authorization.get());
    if (isSudoElevationEnabled()) removeSudoEntries();
    logger()->info("AuthManager: All elevation components are disabled");
}

// --- Plug-in rights ---

bool AuthManager::enableAuthPlugin() {
    const auto configuration = elevationConfiguration();
    if (!configuration) return false;
    const auto authorization = makeAuthorization();
    if (!authorization) return false;
    // When the rights and rules are already in place nothing is installed or written again.
    if (isAuthPluginEnabled()) return true;

    // Has to come before any right is written: installAuthPlugin clears the rights and would undo
    // the work below.
    if (!isAuthPluginCurrent()) {
        logger()->debug("AuthManager: Auth Plugin not installed, try to install");
        if (!installAuthPlugin()) {
            logger()->error("AuthManager: Error enabling Auth Plugin. Auth Plugin not installed");
            return false;
        }
    }

    // The rules are defined first because the delegated rights below refer to them by name. A
    // definition whose index has no name, or whose JSON cannot be converted, stops the whole step.
    for (const auto& [ruleIndex, text] : configuration->quillMarkRuleDefinitions) {
        const auto rule = configuration->rules.find(ruleIndex);
        if (rule == configuration->rules.end()) return false;
        const auto definition = definitionFromJSON(text);
        if (!definition || !authorization->setRight(rule->second, *definition)) return false;
    }

    // The two exclusions add up: a 12.x system skips the rights of both lists, a 13.2 system only
    // those of the second, and from 13.3 on none is skipped.
    const bool before13 = !osVersionAtLeast(13, 0);
    const bool before13_3 = !osVersionAtLeast(13, 3);
    for (const auto& [rightIndex, ruleIndexes] : configuration->delegatesMap) {
        const auto right = configuration->rights.find(rightIndex);
        if (right == configuration->rights.end()) return false;
        if (before13 && std::ranges::count(rightsExcludedBefore13(), right->second) > 0) continue;
        if (before13_3 && std::ranges::count(rightsExcludedBefore13_3(), right->second) > 0) continue;
        std::vector<std::string> ruleNames;
        // An index without a rule is passed over, but a right that ends up with no rule at all is
        // an error. For indexes 1 and 9 with only 1 known, the right delegates to that single
        // rule.
        for (const auto ruleIndex : ruleIndexes)
            if (const auto rule = configuration->rules.find(ruleIndex); rule != configuration->rules.end())
                ruleNames.push_back(rule->second);
        if (ruleNames.empty()) return false;
        if (!authorization->setRuleDelegates(right->second, ruleNames)) return false;
    }

    const auto& mechanisms = authPluginMechanisms();
    for (const auto& name : adminRightNames()) {
        // Starts from the right as the system has it and replaces only the mechanisms, so its
        // other keys keep their values. A right that does not exist is an error, not something to
        // create.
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

// Answers from the live authorization database, not from remembered state. The mechanisms of both
// sides are sorted before comparing, so their order does not matter, but a missing, extra or
// repeated one does.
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
        // The test also collects the names as it goes. A missing list or a single item that is not
        // text makes it false, and `mechanisms` is then not used.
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
    // For the rules it is enough that a definition exists and is not empty; its content is not
    // compared with the configured one.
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

// With an authorization and a configuration, the plug-in's own rules are removed first, and only
// when the plug-in is enabled. Without either, there is no such test and the system's defaults are
// brought back directly.
void AuthManager::removeAuthPluginRights(Authorization* authorization) {
    if (authorization) {
        if (const auto configuration = elevationConfiguration()) {
            // Leaves the whole method, so a system where the plug-in is not enabled is spared the
            // reset or restore below as well.
            if (!isAuthPluginEnabled()) return;
            for (const auto& [ruleIndex, text] : configuration->quillMarkRuleDefinitions)
                if (const auto rule = configuration->rules.find(ruleIndex);
                    rule != configuration->rules.end())
                    authorization->removeRight(rule->second);
        }
    }
    // From 13.3 on the database is reset as a whole by a command; earlier systems get their rights
    // back one by one from the defaults file.
    if (osVersionAtLeast(13, 3))
        resetAuthorizationDatabase();
    else
        restoreDefaultRights();
}

// A command that throws and one that ends with a status other than 0 are both logged and go no
// further, so an install continues after a failed reset.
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

// Makes its own Authorization, because the caller may have been given none. Without a
// configuration it returns silently; every other reason to stop is logged, and all of them come
// before the first right is changed.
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

    // Covers the rights enableAuthPlugin can change: the fixed admin rights and those that
    // delegate to rules. Indexes without a right are passed over.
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
        // A right found in the defaults gets that definition back. One without a usable default is
        // removed, so it does not go on delegating to the plug-in's rules.
        if (dictionary)
            authorization->setRight(name, *dictionary);
        else
            authorization->removeRight(name);
    }
    logger()->debug("AuthManager: Successfully restored original Authorization DB");
}

}  // namespace qm
