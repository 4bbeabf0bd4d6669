#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Chromium-family extensions live in <profile>/Extensions/<32-letter id>/...;
// these find an extension's folder, identifier, manifest and display name.
struct QMChromiumExtensionUtils {
    // True when the extension-folder expression ".+/Extensions/([a-z]{32})/"
    // matches anywhere in the path.
    static bool isFileInChromiumExtension(std::string_view filePath);
    // The extension folder: .../Extensions/<id>.
    static std::optional<std::string> getExtensionPath(std::string_view filePath);
    static std::optional<std::string> getExtensionID(std::string_view filePath);
    // The nearest "manifest.json" at or above the path, stopping before a
    // folder ending with "/Extensions" and before the root.
    static std::optional<std::string> getExtensionManifestPath(const std::string& filePath);
    // The display name in the manifest, its "__MSG_key__" form resolved from
    // the default locale's messages.
    static std::optional<std::string> getExtensionName(const std::string& manifestPath);
    static std::optional<std::string> getExtensionNameForFile(const std::string& filePath);
    // .../Extensions/<display name>: where the extension is reported.
    static std::optional<std::string> getBundlePath(const std::string& filePath);
};

}  // namespace qm
