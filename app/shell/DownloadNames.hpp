#pragma once
// Names for downloaded files: the page's suggested name reduced to a safe base name, and the free
// name in the export folder when downloads are saved without asking.
#include <functional>
#include <optional>
#include <string>

namespace tazu::DownloadNames {

// The last path component with NUL and control characters removed and leading dots stripped;
// "download" when nothing is left. Never "", "." or "..", never holds "/".
std::string safeBaseName(const std::string& suggested);

// `name` when it is free, else "<stem>-<n>.<extension>" for n = 2, 3, …, the first free one (a
// name without an extension gives "<name>-2."). Nothing when no name up to n = 9999 is free.
std::optional<std::string> firstFree(const std::string& name, const std::function<bool(const std::string&)>& exists);

} // namespace tazu::DownloadNames
