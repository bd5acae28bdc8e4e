#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Path texts as stored by the system (Windows form, '\' separators) and as found on this machine.
// Every function accepts both '\' and '/' as separators.
namespace platform::path {

bool IsSeparator(char c);

// `folder` and `name` with one separator between them (the folder's own kind, '/' when it has none).
std::string Join(std::string_view folder, std::string_view name);
// The text after the last separator.
std::string BaseName(std::string_view path);
// The text before the last separator ("" when there is none).
std::string Folder(std::string_view path);
// The base name without its extension.
std::string Stem(std::string_view path);
// The extension of the base name with its dot (".csv"), or "" when it has none.
std::string Extension(std::string_view path);
// The path with every '\' turned into '/'.
std::string ToNative(std::string_view path);

// A name rooted at a separator or at a drive ("C:" with or without a separator after it).
bool IsAbsoluteName(std::string_view name);
// A stored relative name that stays inside its folder: not empty, no root, no drive ("C:"), no "..".
// Names from outside (partition tables) must pass it before they are looked up.
bool IsContainedName(std::string_view name);

// Finds a stored relative or Windows-style name on disk. An absolute name is taken as it is; a relative
// one is taken under `folder`. When the exact name does not exist, each component is looked up
// case-insensitively (files written on Windows keep their stored letter case). Returns the path found,
// or the exact (not existing) path when nothing matches, so that the caller's error names it.
std::filesystem::path Resolve(const std::filesystem::path& folder, std::string_view stored);

// A name given on this machine (a file the operator chose, kept in the settings, where it may also
// have been stored in Windows form): the file of that name as it is, under `folder` when relative, when
// there is one; else the name read as a stored one (Resolve). A folder of this machine may hold a '\'.
std::filesystem::path ResolveGiven(const std::filesystem::path& folder, std::string_view name);

} // namespace platform::path
