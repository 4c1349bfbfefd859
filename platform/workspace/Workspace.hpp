#pragma once
// Handing things to the desktop: web addresses to the user's browser, files to their default
// application, folders to the file manager.
#include <filesystem>
#include <string>

namespace tazu::Workspace {

// True when the address's scheme is written exactly "http" or "https": only those are ever given
// to the browser (a file:, custom scheme or program must never be launched from a page).
bool isWebAddress(const std::string& url);

// Opens a web address in the default browser; anything but http and https is refused. Returns
// whether the desktop took it.
bool openWebAddress(const std::string& url);

// Opens a file with the default application for it.
bool openFile(const std::filesystem::path& path);

// Shows the item selected in the file manager (org.freedesktop.FileManager1), else opens its folder.
bool reveal(const std::filesystem::path& path);

// Moves a file or folder to the user's Trash (the freedesktop Trash of its volume). Nothing is
// deleted when that fails: the caller gets false and the reason in `error`.
bool moveToTrash(const std::filesystem::path& path, std::string* error = nullptr);

} // namespace tazu::Workspace
