#pragma once

#include <string>
#include <string_view>
#include <vector>

// Path reading shared by the file helpers of this library; not part of any
// public type.
namespace qm::pathcomponents {

// The parts between "/" separators; the root and empty parts are not
// components, so repeated and trailing separators do not count.
std::vector<std::string_view> components(std::string_view path);

// The text after the last "." of a component, or empty when the component has
// no "." other than a leading one (Foo.app gives app; .app and Foo give none).
std::string_view componentExtension(std::string_view component);

// The extension of the last component of a path (trailing separators ignored).
std::string_view pathExtension(std::string_view path);

// The path without its last component: /a/b gives /a, /a gives /, a gives "".
std::string deletingLastComponent(std::string_view path);

// Whether a file or folder exists at the path (a final symbolic link followed).
bool itemExists(const std::string& path);

}  // namespace qm::pathcomponents
