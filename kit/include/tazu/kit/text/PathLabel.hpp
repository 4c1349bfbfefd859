#pragma once
// Paths as the interface shows them to the user, shorter where that stays unambiguous. Pure
// functions; any thread.
#include <string>
#include <string_view>

namespace tazu::PathLabel {

// The path for display with the home folder written as "~": "/home/ann/rec" under home "/home/ann"
// gives "~/rec", the home folder itself gives "~". Only a whole folder name counts, so
// "/home/anna/rec" stays as it is. Any other path, or an empty or relative home, is returned unchanged.
std::string homeAsTilde(std::string_view path, std::string_view home);

} // namespace tazu::PathLabel
