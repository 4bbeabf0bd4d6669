#include "shared/foundation/QMChromiumExtensionUtils.h"

#include <sys/stat.h>

#include <map>

#include "shared/foundation/QMFileContents.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMPathComponents.h"
#include "shared/foundation/QMRegularExpression.h"

namespace qm {
namespace {

// The part of manifest.json that naming reads: both keys are required texts.
struct QMChromiumManifest {
    std::string name;
    std::string default_locale;

    static QMChromiumManifest fromJSON(const QMJSONObject& json) {
        return {json.required<std::string>("name"), json.required<std::string>("default_locale")};
    }

    static std::optional<QMChromiumManifest> decode(const std::string& text) {
        try {
            return decodeWithFullErrorDescription<QMChromiumManifest>(text);
        } catch (const JSONDecoderError&) {
            return std::nullopt;
        }
    }
};

// Compiled once for the whole process; none when it failed to compile, and
// then every question that needs it answers no.
const std::optional<QMRegularExpression>& extensionFolderExpression() {
    static const std::optional<QMRegularExpression> expression =
        QMRegularExpression::compile(".+/Extensions/([a-z]{32})/");
    return expression;
}

// Cheap exclusion before any conversion: most paths never name an extension
// folder.
bool mayNameExtensionFolder(std::string_view path) {
    return path.find("/Extensions/") != std::string_view::npos;
}

struct FolderMatch {
    std::string text;        // from the start of the match to the "/" after the identifier
    std::string identifier;  // capture group 1
};

std::optional<FolderMatch> firstFolderMatch(std::string_view path) {
    const auto& expression = extensionFolderExpression();
    if (!mayNameExtensionFolder(path) || !expression) return std::nullopt;
    auto matches = expression->matchGroups(path);
    if (matches.empty() || matches.front().size() != 2) return std::nullopt;
    auto& groups = matches.front();
    return FolderMatch{std::move(groups[0]), std::move(groups[1])};
}

// Manifests and message files are a few kilobytes; a larger one is refused
// rather than read into memory on the event path.
constexpr size_t maximumExtensionFileBytes = 16 << 20;

std::optional<std::string> readExtensionFile(const std::string& path) {
    try {
        return filecontents::readRegularFile(path, maximumExtensionFileBytes);
    } catch (const QMFileError&) {
        return std::nullopt;
    }
}

// The "message" of the key's entry in a messages.json text; the entry must be
// an object whose members are all texts. Read with the strict decoder's parser
// and its nesting limit: the file is anyone's to write, and a general parse of
// a few megabytes of brackets costs a gigabyte.
std::optional<std::string> localisedMessage(std::string_view text, const std::string& key) {
    try {
        const detail::QMJSONDocument document(text);
        const auto entry = document.root().object().optional<std::map<std::string, std::string>>(key);
        if (!entry) return std::nullopt;
        const auto message = entry->find("message");
        if (message == entry->end()) return std::nullopt;
        return message->second;
    } catch (const JSONDecoderError&) {
        return std::nullopt;
    } catch (const QMJSONDecodingFailure&) {
        return std::nullopt;
    }
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool QMChromiumExtensionUtils::isFileInChromiumExtension(std::string_view filePath) {
    const auto& expression = extensionFolderExpression();
    return mayNameExtensionFolder(filePath) && expression && expression->matches(filePath);
}

std::optional<std::string> QMChromiumExtensionUtils::getExtensionPath(std::string_view filePath) {
    auto match = firstFolderMatch(filePath);
    if (!match) return std::nullopt;
    if (match->text.ends_with('/')) match->text.pop_back();
    return std::move(match->text);
}

std::optional<std::string> QMChromiumExtensionUtils::getExtensionID(std::string_view filePath) {
    auto match = firstFolderMatch(filePath);
    if (!match) return std::nullopt;
    return std::move(match->identifier);
}

std::optional<std::string> QMChromiumExtensionUtils::getExtensionManifestPath(const std::string& filePath) {
    std::string folder = filePath;
    while (!folder.ends_with("/Extensions") && folder != "/" && !folder.empty()) {
        std::string candidate = folder + "/manifest.json";
        if (pathcomponents::itemExists(candidate)) return candidate;
        folder = pathcomponents::deletingLastComponent(folder);
    }
    return std::nullopt;
}

std::optional<std::string> QMChromiumExtensionUtils::getExtensionName(const std::string& manifestPath) {
    constexpr std::string_view manifestName = "manifest.json";
    if (!manifestPath.ends_with(manifestName) || !pathcomponents::itemExists(manifestPath))
        return std::nullopt;
    const auto manifestText = readExtensionFile(manifestPath);
    if (!manifestText) return std::nullopt;
    const auto manifest = QMChromiumManifest::decode(*manifestText);
    if (!manifest) return std::nullopt;

    const std::string& name = manifest->name;
    if (!name.starts_with("__MSG_") || !name.ends_with("__")) return name;
    // In "__MSG__" the marks overlap and the key is empty.
    const std::string key = name.size() >= 8 ? name.substr(6, name.size() - 8) : std::string();
    if (manifest->default_locale.empty()) return std::nullopt;

    const std::string localeFolder = manifestPath.substr(0, manifestPath.size() - manifestName.size()) +
                                     "_locales/" + manifest->default_locale + "/";
    if (!isFolder(localeFolder)) return std::nullopt;
    const std::string messagesPath = localeFolder + "messages" + ".json";
    if (!pathcomponents::itemExists(messagesPath)) return std::nullopt;
    const auto messagesText = readExtensionFile(messagesPath);
    if (!messagesText) return std::nullopt;

    return localisedMessage(*messagesText, key);
}

std::optional<std::string> QMChromiumExtensionUtils::getExtensionNameForFile(const std::string& filePath) {
    const auto manifestPath = getExtensionManifestPath(filePath);
    if (!manifestPath) return std::nullopt;
    return getExtensionName(*manifestPath);
}

std::optional<std::string> QMChromiumExtensionUtils::getBundlePath(const std::string& filePath) {
    const auto name = getExtensionNameForFile(filePath);
    if (!name) return std::nullopt;
    auto folder = getExtensionPath(filePath);
    if (!folder || folder->size() < 32) return std::nullopt;
    folder->resize(folder->size() - 32);
    return *folder + *name;
}

}  // namespace qm
