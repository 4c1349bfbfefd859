#include "tazu/kit/text/TokenCompare.hpp"

#include <algorithm>

namespace tazu {

bool tokensEqual(std::string_view a, std::string_view b)
{
    const std::size_t longer = std::max(a.size(), b.size());
    unsigned difference = a.size() != b.size() ? 1u : 0u;
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        difference |= x ^ y;
        // Keep the compiler from turning the loop into one that stops at the first difference.
        asm volatile("" : "+r"(difference));
    }
    return difference == 0;
}

} // namespace tazu
