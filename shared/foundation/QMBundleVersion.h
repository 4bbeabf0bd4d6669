#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// The running program's version texts from its main bundle's information
// list: "CFBundleShortVersionString" and "CFBundleVersion", each only when it
// is a text. The main bundle is the one whose Contents/MacOS folder holds the
// running program; a program outside a bundle has neither.
std::optional<std::string> getCurrentVersion();
std::optional<std::string> getCurrentBuild();

// The main bundle's folder: the one whose Contents/MacOS folder holds the
// running program; none for a program outside a bundle.
std::optional<std::filesystem::path> mainBundlePath();

// The same keys read from a given information list.
std::optional<std::string> getCurrentVersion(const std::filesystem::path& infoPlist);
std::optional<std::string> getCurrentBuild(const std::filesystem::path& infoPlist);

}  // namespace qm
