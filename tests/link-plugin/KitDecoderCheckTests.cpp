// The check that TAZU's OSC decoder reads the sender's datagrams as the tests' own splitter does:
// it must refuse datagrams that only the splitter would accept.
#include <gtest/gtest.h>

#include "tests/link-plugin/LinkTestSupport.hpp"

namespace tazu {
namespace {

using test::Bytes;
using test::osc;

// The length 16 is passed because the header contains zero bytes, at which a plain C string would
// end. The last eight bytes are the time tag 1, which means "immediately".
Bytes bundleOf(const std::vector<Bytes>& messages)
{
    Bytes out("#bundle\0\0\0\0\0\0\0\0\x01", 16);
    for (const auto& m : messages) {
        // Each message follows its size. The unknown-tag message has 8 + 4 + 4 = 16 bytes, so its
        // size is written 00 00 00 10.
        out += test::bigEndian32(static_cast<std::uint32_t>(m.size())) + m;
    }
    return out;
}

TEST(KitDecoderCheck, AgreesOnWellFormedBundlesAndRefusesWhatOnlyTheSplitterAccepts)
{
    struct Case {
        const char* name;
        Bytes datagram;
        bool agrees;
    };
    // These three are padded to multiples of four, so the splitter takes them. Only a decoder that
    // looks at the type tags can refuse them.
    const Bytes unknownTag = test::oscPadded("/tazu/x") + test::oscPadded(",x") + test::bigEndian32(1);
    const Bytes missingArgument = test::oscPadded("/tazu/intensity") + test::oscPadded(",f");
    const Bytes noTypeTags = test::oscPadded("/tazu/intensity");
    const std::vector<Case> cases = {
        {"empty bundle", bundleOf({}), true},
        {"messages of every kind the sender writes",
         bundleOf({osc("/tazu/intensity", {test::oscFloat(0.5f)}), osc("/tazu/transport", {test::oscInt(1)}),
                   osc("/tazu/mode", {test::oscString("Geode")}), osc("/tazu/preset/3")}),
         true},
        {"an argument kind the relay does not know", bundleOf({unknownTag}), false},
        {"a type tag without its argument", bundleOf({missingArgument}), false},
        {"a message without type tags", bundleOf({noTypeTags}), false},
        {"not a bundle", osc("/tazu/intensity", {test::oscFloat(0.5f)}), false},
    };
    for (const auto& c : cases) {
        // The conversion to bool makes a refusal an ordinary value to compare, where EXPECT_TRUE
        // would fail on it. The last row is already refused by the splitter, before the decoder
        // runs.
        EXPECT_EQ(bool(test::kitDecoderAgrees(c.datagram)), c.agrees) << c.name;
    }
}

} // namespace
} // namespace tazu
