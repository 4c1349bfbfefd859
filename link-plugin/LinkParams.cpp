#include "link-plugin/LinkParams.hpp"

namespace tazu {

int stepOf(double v, int count)
{
    if (!(v > 0.0)) { // negative, zero or not a number
        return 0;
    }
    const double scaled = v * count + 0.5;
    if (scaled >= count) {
        return count;
    }
    return static_cast<int>(scaled);
}

} // namespace tazu
