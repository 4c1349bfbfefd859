#include "tazu/kit/text/PathLabel.hpp"

namespace tazu::PathLabel {

std::string homeAsTilde(std::string_view path, std::string_view home)
{
    while (home.size() > 1 && home.back() == '/') {
        home.remove_suffix(1);
    }
    if (home.empty() || home.front() != '/' || home == "/" || !path.starts_with(home)) {
        return std::string(path);
    }
    auto rest = path.substr(home.size());
    if (!rest.empty() && rest.front() != '/') {
        return std::string(path); // a sibling whose name merely begins like the home folder's
    }
    return "~" + std::string(rest);
}

} // namespace tazu::PathLabel
