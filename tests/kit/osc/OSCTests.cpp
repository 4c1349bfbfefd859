/*
 * Checks the OSC decoder, the encoder and the JSON form against packets written out byte by byte.
 * Packet, message, bundle and nested build the input from the inside out, and they neither check
 * nor correct it, so malformed packets come from the same helpers as good ones. decodeOutcome
 * turns a thrown OSCError into a value, which lets one table hold successes and failures and
 * compare both with ==. The PrintTo overloads make GoogleTest show such values readably when a
 * comparison fails.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tazu/kit/osc/OSC.hpp"

namespace tazu {

// Readable failure output.
void PrintTo(const OSCArg& arg, std::ostream* os)
{
    // Indexed by the variant's alternative number, so the names must stand in the order in which
    // OSCArg declares its alternatives. An alternative added there without a name here would read
    // past the end of the array.
    static const char* kinds[] = {"int", "float", "double", "int64", "string", "blob", "bool", "uint", "null"};
    *os << kinds[arg.value.index()] << ":";
    // Blobs are tested first because jsonValue() is empty for them; without this branch a failure
    // would show nothing after "blob:".
    if (auto* blob = std::get_if<OSCBlob>(&arg.value)) {
        *os << blob->bytes.size() << " bytes";
    } else if (auto v = arg.jsonValue()) {
        *os << v->dump();
    }
}
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads have to stay in the
// namespace of the types they print.
void PrintTo(const OSCMessage& m, std::ostream* os)
{
    *os << m.address << "(";
    for (const auto& a : m.args) {
        PrintTo(a, os);
        *os << " ";
    }
    *os << ")";
}
// The tag is added for the unsupported kind, the one whose expected errors in the tables below are
// built with a tag.
void PrintTo(const OSCError& e, std::ostream* os)
{
    *os << e.what();
    if (e.kind() == OSCError::Kind::unsupported) {
        *os << " '" << e.tag() << "'";
    }
}

} // namespace tazu

using namespace tazu;
using Kind = OSCError::Kind;

namespace {

// Packet bytes, built field by field.
struct Packet {
    // Grows by appending, so the order of the calls is the order of the fields in the packet.
    std::string bytes;

    // Text, its NUL and NULs up to a multiple of 4.
    Packet& padded(std::string_view text)
    {
        bytes.append(text);
        // Appends 1 to 4 NULs, never 0, so the text is terminated even when its length is already
        // a multiple of 4: "/ab" gets 1 and ends at 4 bytes, "/abc" gets 4 and ends at 8, and an
        // empty text becomes 4 NULs.
        bytes.append(4 - text.size() % 4, '\0');
        return *this;
    }
    // Nothing is padded or terminated here. Blob data therefore has to bring its own padding, and
    // tests that need short or stray bytes can add them as they are.
    Packet& raw(std::string_view data)
    {
        bytes.append(data);
        return *this;
    }
    Packet& be32(std::uint32_t v)
    {
        // Most significant byte first: the shifts are 24, 16, 8 and 0, and the cast keeps the low
        // 8 bits of each result, so 0x12345678 becomes 12 34 56 78.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>(v >> shift));
        }
        return *this;
    }
    Packet& be64(std::uint64_t v)
    {
        // The high word goes first, which keeps all eight bytes in big-endian order.
        return be32(static_cast<std::uint32_t>(v >> 32)).be32(static_cast<std::uint32_t>(v));
    }
    operator std::string() const { return bytes; }
    // The view points into this Packet. Passing a temporary Packet to message() works because the
    // temporary lives until the end of the full expression; a view kept longer would dangle.
    operator std::string_view() const { return bytes; }
};

// The caller writes the comma in tags, and it is not checked, so a test can leave it out to
// provoke missingTypeTag. The data is appended unpadded.
std::string message(std::string_view address, std::string_view tags, std::string_view data = {})
{
    return Packet().padded(address).padded(tags).raw(data);
}

// The head takes 16 bytes: "#bundle" with its NUL is 8 and the time tag 8. Each element then adds
// a 4-byte size and its own bytes, so bundle({}) is exactly 16 bytes long.
std::string bundle(const std::vector<std::string>& elements)
{
    Packet p;
    p.padded("#bundle").be64(1); // the time tag "immediately"
    for (const auto& e : elements) {
        p.be32(static_cast<std::uint32_t>(e.size())).raw(e);
    }
    return p;
}

// A message inside `levels` bundles.
std::string nested(int levels, const std::string& inner)
{
    // Wraps from the inside outwards, 20 bytes per level. With 0 levels the packet comes back
    // unchanged; with n levels the inner packet is decoded at depth n when the outermost bundle is
    // at depth 0.
    std::string packet = inner;
    for (int i = 0; i < levels; ++i) {
        packet = bundle({packet});
    }
    return packet;
}

using Outcome = std::variant<std::vector<OSCMessage>, OSCError>;

Outcome decodeOutcome(std::string_view packet, int depth = 0)
{
    // Only OSCError becomes an outcome. Another exception type passes through and fails the test,
    // so a decoder that throws, say, std::out_of_range cannot be mistaken for one that reports an
    // error.
    try {
        return OSC::decode(packet, depth);
    } catch (const OSCError& e) {
        return e;
    }
}

OSCMessage msg(std::string address, std::vector<OSCArg> args = {})
{
    return {std::move(address), std::move(args)};
}

// Spares the tables a nested brace list when a packet decodes to a single message.
std::vector<OSCMessage> one(OSCMessage m)
{
    return {std::move(m)};
}

// Pastes both parts in as they are: args must already be comma-separated JSON, and an address with
// quotes or backslashes must be passed in its escaped form.
std::string relay(std::string_view address, std::string_view args)
{
    return "{\"type\":\"osc\",\"data\":{\"address\":\"" + std::string(address) + "\",\"args\":[" + std::string(args) +
           "]}}";
}

const float floatNaN = std::numeric_limits<float>::quiet_NaN();
const float floatInf = std::numeric_limits<float>::infinity();
const double doubleInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Every type tag: the bytes read, the argument decoded and its JSON form for the displays.

struct TagCase {
    const char* name;
    // Includes the leading comma.
    std::string tags;
    std::string data;
    std::vector<OSCArg> args;
    // The expected contents of the JSON "args" array without its brackets; empty when the argument
    // has no JSON form.
    std::string jsonArgs;
};

TEST(OSCDecode, EveryTypeTag)
{
    // Each row states the value twice, decoded and as JSON, because the two can differ. A float is
    // widened to double before printing, so 0.1f shows as 0.10000000149011612, and 2^53 + 1 is
    // exact as an int64 but prints as 2^53. Blobs are decoded yet missing from the JSON. Some
    // literals are split after a hex escape because the escape would otherwise swallow the "b"
    // that follows, itself a hex digit.
    const TagCase cases[] = {
        {"int", ",i", Packet().be32(0xFFFFFFFE), {{std::int32_t{-2}}}, "-2"},
        {"int max", ",i", Packet().be32(0x7FFFFFFF), {{std::int32_t{2147483647}}}, "2147483647"},
        {"float", ",f", Packet().be32(0x3F000000), {{0.5f}}, "0.5"},
        {"float widened to double", ",f", Packet().be32(0x3DCCCCCD), {{0.1f}}, "0.10000000149011612"},
        {"float whole", ",f", Packet().be32(0x42F00000), {{120.0f}}, "120"},
        {"double", ",d", Packet().be64(0x3FF8000000000000), {{1.5}}, "1.5"},
        {"double negative", ",d", Packet().be64(0xC059000000000000), {{-100.0}}, "-100"},
        {"int64", ",h", Packet().be64(0x0000000100000000), {{std::int64_t{4294967296}}}, "4294967296"},
        {"int64 negative", ",h", Packet().be64(0xFFFFFFFFFFFFFFFF), {{std::int64_t{-1}}}, "-1"},
        {"int64 beyond 2^53 loses precision",
         ",h",
         Packet().be64(9007199254740993),
         {{std::int64_t{9007199254740993}}},
         "9007199254740992"},
        {"string", ",s", Packet().padded("h\xC3\xA9llo"), {{std::string("h\xC3\xA9llo")}}, "\"h\xC3\xA9llo\""},
        {"string with slash and quote", ",s", Packet().padded("a/\"b"), {{std::string("a/\"b")}}, "\"a/\\\"b\""},
        {"empty string", ",s", Packet().padded(""), {{std::string()}}, "\"\""},
        {"string invalid UTF-8 replaced",
         ",s",
         Packet().padded("a\xFF"
                         "b"),
         {{std::string("a\xEF\xBF\xBD"
                       "b")}},
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"symbol", ",S", Packet().padded("sym"), {{std::string("sym")}}, "\"sym\""},
        {"blob is left out of JSON",
         ",b",
         Packet().be32(3).raw(std::string("\x01\x00\x02\x00", 4)),
         {{OSCBlob{{1, 0, 2}}}},
         ""},
        {"empty blob", ",b", Packet().be32(0), {{OSCBlob{}}}, ""},
        {"char", ",c", Packet().be32(233), {{std::string("\xC3\xA9")}}, "\"\xC3\xA9\""},
        {"char keeps the low 8 bits", ",c", Packet().be32(0xFFFFFF41), {{std::string("A")}}, "\"A\""},
        {"char NUL", ",c", Packet().be32(0), {{std::string(1, '\0')}}, "\"\\u0000\""},
        {"unsigned (r)", ",r", Packet().be32(0xFFFFFFFF), {{std::uint32_t{4294967295}}}, "4294967295"},
        {"unsigned (m)", ",m", Packet().be32(0x90403C00), {{std::uint32_t{0x90403C00}}}, "2420128768"},
        {"true", ",T", "", {{true}}, "true"},
        {"false", ",F", "", {{false}}, "false"},
        {"nil", ",N", "", {{OSCNull{}}}, "null"},
        {"impulse", ",I", "", {{OSCNull{}}}, "null"},
        {"time tag is read and dropped", ",t", Packet().be64(0x0123456789ABCDEF), {{OSCNull{}}}, "null"},
        {"several, in order",
         ",iTsbf",
         Packet().be32(1).padded("a").be32(1).raw(std::string("\x09\0\0\0", 4)).be32(0x40400000),
         {{std::int32_t{1}}, {true}, {std::string("a")}, {OSCBlob{{9}}}, {3.0f}},
         "1,true,\"a\",3"},
    };
    for (const auto& c : cases) {
        std::string packet = message("/tazu/x", c.tags, c.data);
        Outcome got = decodeOutcome(packet);
        // Has to stop the test here: std::get below would throw on an error outcome, and the name
        // of the failing row would be lost.
        ASSERT_TRUE(std::holds_alternative<std::vector<OSCMessage>>(got)) << c.name;
        const auto& messages = std::get<std::vector<OSCMessage>>(got);
        ASSERT_EQ(messages.size(), 1u) << c.name;
        // Compares kind as well as value, so a decoder that returned an int64 for an "i" tag would
        // fail even though the JSON text were the same.
        EXPECT_EQ(messages[0], msg("/tazu/x", c.args)) << c.name;
        EXPECT_EQ(messages[0].relayJSON(), relay("/tazu/x", c.jsonArgs)) << c.name;
    }
}

// Looks only at the JSON and not at the decoded arguments, since NaN is unequal to itself and an
// expected OSCArg could never match.
TEST(OSCDecode, NonFiniteNumbersAreNullInJSON)
{
    struct Case {
        const char* name;
        std::string tags;
        std::string data;
    };
    // IEEE 754 patterns with every exponent bit set: a zero fraction is an infinity (0x7F800000),
    // any other fraction a NaN (0x7FC00000), and the top bit is the sign (0xFF800000).
    const Case cases[] = {
        {"float NaN", ",f", Packet().be32(0x7FC00000)},
        {"float +inf", ",f", Packet().be32(0x7F800000)},
        {"float -inf", ",f", Packet().be32(0xFF800000)},
        {"double NaN", ",d", Packet().be64(0x7FF8000000000000)},
        {"double -inf", ",d", Packet().be64(0xFFF0000000000000)},
    };
    for (const auto& c : cases) {
        auto messages = OSC::decode(message("/n", c.tags, c.data));
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0].relayJSON(), relay("/n", "null")) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Message structure: addresses, type tag strings, truncations and padding.

struct StructureCase {
    const char* name;
    std::string packet;
    // Holds either the messages or the error. Errors are written with their tag where the kind is
    // unsupported, so the row also pins down which tag was refused.
    Outcome expected;
};

// Goes on after a mismatch, so one run lists all the rows that fail.
void expectOutcomes(const std::vector<StructureCase>& cases)
{
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOutcome(c.packet), c.expected) << c.name;
    }
}

TEST(OSCDecode, MessageStructure)
{
    using S = std::string;
    // Literals with embedded NULs carry an explicit length, because a std::string made from the
    // bare literal would stop at the first NUL. The errors follow one rule: no NUL before the end
    // is unterminatedString, while a NUL whose padding is cut off, or a fixed-size field without
    // enough bytes, is truncated. Thus ",s" with "abcd" is unterminated but with "ab" and one NUL
    // is truncated. A blob of size 2 followed by only 2 bytes is truncated too, since its padding
    // up to 4 is required.
    expectOutcomes({
        {"address and two NULs, no type tags", S("/a\0\0", 4), one(msg("/a"))},
        {"address filling 4 bytes with its NUL", S("/ab\0", 4), one(msg("/ab"))},
        {"type tag string only a comma", message("/a", ","), one(msg("/a"))},
        {"bytes after the last argument ignored", message("/a", ",i", Packet().be32(7).raw("junk")),
         one(msg("/a", {{std::int32_t{7}}}))},
        {"address invalid UTF-8 replaced", S("/\xFF\0\0", 4), one(msg("/\xEF\xBF\xBD"))},
        {"padding bytes are not inspected", S("/a\0X,T\0\0", 8), one(msg("/a", {{true}}))},
        {"empty packet", S(), OSCError(Kind::unterminatedString)},
        {"no NUL at all", S("/abc"), OSCError(Kind::unterminatedString)},
        {"address without slash", S("a\0\0\0", 4), OSCError(Kind::badAddress)},
        {"empty address", S("\0\0\0\0", 4), OSCError(Kind::badAddress)},
        {"type tags without comma", message("/a", "i", Packet().be32(1)), OSCError(Kind::missingTypeTag)},
        {"empty type tag string", S("/a\0\0\0\0\0\0", 8), OSCError(Kind::missingTypeTag)},
        {"type tag string without NUL", S("/a\0\0,iii", 8), OSCError(Kind::unterminatedString)},
        {",iii with 8 bytes of data", message("/a", ",iii", Packet().be32(1).be32(2)), OSCError(Kind::truncated)},
        {"tag outside the table", message("/a", ",[i]", Packet().be32(1)), OSCError(Kind::unsupported, '[')},
        {"unknown tag after good ones", message("/a", ",Tx"), OSCError(Kind::unsupported, 'x')},
        {"non-ASCII tag", message("/a", ",\xC3\xA9"), OSCError(Kind::unsupported, '\xC3')},
        {"double with 4 bytes", message("/a", ",d", Packet().be32(1)), OSCError(Kind::truncated)},
        {"int64 with 7 bytes", message("/a", ",h", S(7, '\1')), OSCError(Kind::truncated)},
        {"time tag with 4 bytes", message("/a", ",t", Packet().be32(1)), OSCError(Kind::truncated)},
        {"char with 3 bytes", message("/a", ",c", S(3, 'A')), OSCError(Kind::truncated)},
        {"string without NUL", message("/a", ",s", "abcd"), OSCError(Kind::unterminatedString)},
        {"string with no bytes left", message("/a", ",s"), OSCError(Kind::unterminatedString)},
        {"string missing its padding", message("/a", ",s", S("ab\0", 3)), OSCError(Kind::truncated)},
        {"blob size cut short", message("/a", ",b", S("\0\0", 2)), OSCError(Kind::truncated)},
        {"blob size negative", message("/a", ",b", Packet().be32(0xFFFFFFFF).raw("abcd")), OSCError(Kind::truncated)},
        {"blob data past the end", message("/a", ",b", Packet().be32(5).raw("abcd")), OSCError(Kind::truncated)},
        {"blob missing its padding", message("/a", ",b", Packet().be32(2).raw("ab")), OSCError(Kind::truncated)},
        {"blob size near 2^31", message("/a", ",b", Packet().be32(0x7FFFFFFF).raw("abcd")), OSCError(Kind::truncated)},
        // The tag string ",T" and its NUL without padding: the argument data would begin past the end.
        {"type tags missing their padding", S("/a\0\0,T\0", 7), OSCError(Kind::truncated)},
    });
}

TEST(OSCDecode, PacketsStartingWithHashThatAreNotBundles)
{
    using S = std::string;
    // A packet counts as a bundle only if it begins with "#bundle" and a NUL and has at least 16
    // bytes. Otherwise it is read as a message, and the error comes from there: the address lacks
    // its leading slash, or, in the row without a NUL, it never ends.
    expectOutcomes({
        {"#bundX and NUL, 16 bytes", S("#bundX\0\0", 8) + S(8, '\0'), OSCError(Kind::badAddress)},
        {"#bundle without NUL", S("#bundlexxxxxxxxx"), OSCError(Kind::unterminatedString)},
        {"#bundle and NUL, only 12 bytes", S("#bundle\0", 8) + S(4, '\0'), OSCError(Kind::badAddress)},
        {"#bundles", S("#bundles") + S(8, '\0'), OSCError(Kind::badAddress)},
    });
}

// Every prefix of a message with every kind of argument: the result is decided by where the cut
// falls, and a cut inside the argument data is never accepted.
TEST(OSCDecode, TruncatedAtEveryByte)
{
    std::string tags = ",ifdhsSbcrmTFNIt";
    std::string data = Packet()
                           .be32(1)
                           .be32(0x3F800000)
                           .be64(0x4000000000000000)
                           .be64(3)
                           .padded("four")
                           .padded("s")
                           .be32(5)
                           .raw(std::string("\1\2\3\4\5\0\0\0", 8))
                           .be32(65)
                           .be32(7)
                           .be32(8)
                           .be64(0);
    std::string full = message("/every/tag", tags, data);
    // The uncut packet must decode first; otherwise the errors expected below could come from a
    // mistake in the test data and not from the cut.
    ASSERT_EQ(OSC::decode(full).at(0).args.size(), tags.size() - 1);

    // "/every/tag" has 10 characters, so its NUL is at index 10 and the tag string starts at 12
    // after one more padding byte. The 16 tag characters put the NUL of the tag string at index
    // 28, and the argument data starts at 32.
    std::size_t addressNul = std::string("/every/tag").size();
    std::size_t tagsBegin = 12;
    std::size_t tagsNul = tagsBegin + tags.size();
    for (std::size_t length = 0; length < full.size(); ++length) {
        Outcome got = decodeOutcome(std::string_view(full).substr(0, length));
        // The NUL at index 10 is present only from length 11 on, so lengths 0 to 10 lack the end
        // of the address. Likewise 13 to 28 lack the end of the tag string.
        if (length <= addressNul || (length > tagsBegin && length <= tagsNul)) {
            EXPECT_EQ(got, Outcome(OSCError(Kind::unterminatedString))) << "length " << length;
        } else if (length <= tagsBegin) {
            // Lengths 11 and 12: the address is complete and nothing follows, which is a valid
            // message without arguments. At 11 its second NUL is missing, and that is accepted
            // too.
            EXPECT_EQ(got, Outcome(one(msg("/every/tag")))) << "length " << length;
        } else {
            auto* error = std::get_if<OSCError>(&got);
            ASSERT_NE(error, nullptr) << "length " << length;
            // Lengths 29 to 99. Which of the two errors appears depends on whether the cut falls
            // before the NUL of a string argument or in a field of known size, so both are
            // allowed.
            EXPECT_TRUE(error->kind() == Kind::truncated || error->kind() == Kind::unterminatedString)
                << "length " << length << ": " << error->what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bundles.

TEST(OSCDecode, Bundles)
{
    using S = std::string;
    std::string a = message("/a", ",i", Packet().be32(1));
    std::string b = message("/b", ",T");
    std::string c = message("/c", ",s", Packet().padded("x"));
    auto expect3 =
        std::vector<OSCMessage>{msg("/a", {{std::int32_t{1}}}), msg("/b", {{true}}), msg("/c", {{std::string("x")}})};
    // Builds a bundle whose size field need not agree with the element after it, which bundle()
    // cannot do because it writes the true size.
    auto withSize = [](std::uint32_t size, const std::string& tail) {
        return bundle({}) + S(Packet().be32(size)) + tail;
    };
    // Nested bundles are flattened into one list in packet order, and one bad element discards the
    // good ones before it. Sizes are judged as signed numbers, so 0xFFFFFFFC is -4 and refused.
    // Element a is 12 bytes long, so a size of 13 runs past the end. In the last row a tag string
    // of just a comma passes without padding because no argument is read after it, whereas ",T"
    // cut the same way is truncated.
    expectOutcomes({
        {"two messages and a nested bundle of one, in packet order", bundle({a, bundle({b}), c}), expect3},
        {"nested first", bundle({bundle({a, b}), c}), expect3},
        {"empty bundle", bundle({}), std::vector<OSCMessage>{}},
        {"bundle of empty bundles", bundle({bundle({}), bundle({})}), std::vector<OSCMessage>{}},
        {"1 to 3 bytes left over are ignored", bundle({a}) + S("\0\0\0", 3), one(msg("/a", {{std::int32_t{1}}}))},
        {"time tag plays no part", S("#bundle\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16), std::vector<OSCMessage>{}},
        {"element size 0", withSize(0, a), OSCError(Kind::badBundle)},
        {"element size negative", withSize(0xFFFFFFFC, a), OSCError(Kind::badBundle)},
        {"element size past the end", withSize(static_cast<std::uint32_t>(a.size() + 1), a), OSCError(Kind::badBundle)},
        {"element size 2^31-1", withSize(0x7FFFFFFF, a), OSCError(Kind::badBundle)},
        {"bad element ends the whole packet", bundle({a, S("nope\0\0\0\0", 8)}), OSCError(Kind::badAddress)},
        {"bad element in a nested bundle", bundle({a, bundle({b, message("/z", ",q")})}),
         OSCError(Kind::unsupported, 'q')},
        {"element sizes need not be multiples of 4", bundle({S("/a\0", 3), S("/b\0\0,\0", 6)}),
         std::vector<OSCMessage>{msg("/a"), msg("/b")}},
    });
}

// A full-size datagram of small sibling bundles, the most elements one packet can carry.
TEST(OSCDecode, ManySiblingBundlesKeepPacketOrder)
{
    std::vector<std::string> elements;
    for (std::int32_t i = 0; i < 1800; ++i) {
        // Each element is 32 bytes: 16 of bundle head, a 4-byte size and a 12-byte message. With
        // its own size field it takes 36, so the packet has 16 + 1800 * 36 = 64816 bytes.
        elements.push_back(bundle({message("/n", ",i", Packet().be32(static_cast<std::uint32_t>(i)))}));
    }
    std::string packet = bundle(elements);
    // 65507 bytes is the largest UDP payload over IPv4; a larger packet could not arrive as one
    // datagram.
    ASSERT_LE(packet.size(), 65507u);
    auto messages = OSC::decode(packet);
    ASSERT_EQ(messages.size(), 1800u);
    for (std::int32_t i = 0; i < 1800; ++i) {
        EXPECT_EQ(messages[static_cast<std::size_t>(i)], msg("/n", {{i}})) << i;
    }
}

// The same bundle cut at every byte: a cut inside an element is a bad bundle; a cut leaving 1 to 3
// bytes of the next element's size keeps the whole elements before it.
TEST(OSCDecode, BundleTruncatedAtEveryByte)
{
    std::string a = message("/a", ",i", Packet().be32(1));
    std::string b = message("/b", ",f", Packet().be32(0));
    std::string full = bundle({a, b});
    // The head is 16 bytes, the size field 4 and the message 12, so the first element ends at 32
    // and the whole bundle at 48.
    std::size_t endA = 16 + 4 + a.size();
    // Starts at 16 because anything shorter is not taken for a bundle and would test the message
    // path instead.
    for (std::size_t length = 16; length < full.size(); ++length) {
        Outcome got = decodeOutcome(std::string_view(full).substr(0, length));
        // Holds for lengths 16 to 19, where the head is whole but the first size field is not: an
        // empty bundle with up to 3 bytes ignored. The branches cover 20 to 31, 32 to 35 and 36 to
        // 47.
        Outcome expected = std::vector<OSCMessage>{};
        if (length >= 20 && length < endA) {
            expected = OSCError(Kind::badBundle);
        } else if (length >= endA && length < endA + 4) {
            expected = one(msg("/a", {{std::int32_t{1}}}));
        } else if (length >= endA + 4) {
            expected = OSCError(Kind::badBundle);
        }
        EXPECT_EQ(got, expected) << "length " << length;
    }
}

TEST(OSCDecode, NestingDepth)
{
    std::string m = message("/deep", ",i", Packet().be32(8));
    auto decoded = one(msg("/deep", {{std::int32_t{8}}}));
    struct Case {
        const char* name;
        std::string packet;
        int depth;
        Outcome expected;
    };
    // The outermost packet has depth 0 and each bundle adds 1; depth 8 is the last one allowed,
    // for messages and bundles alike. nested(8, bundle({})) is nine bundles with the innermost at
    // 8 and passes, while one more level fails. The third row shows that a message at an allowed
    // depth is lost along with the one that lies too deep. The last row passes an empty packet,
    // which at a lower depth would give unterminatedString.
    const Case cases[] = {
        {"message inside eight bundles", nested(8, m), 0, decoded},
        {"message inside nine bundles", nested(9, m), 0, OSCError(Kind::tooDeep)},
        {"nine bundles with a message beside the deep one", bundle({m, nested(8, m)}), 0, OSCError(Kind::tooDeep)},
        {"nine empty bundles (the innermost at depth 8)", nested(8, bundle({})), 0, std::vector<OSCMessage>{}},
        {"ten empty bundles", nested(9, bundle({})), 0, OSCError(Kind::tooDeep)},
        {"message at depth 8", m, 8, decoded},
        {"message at depth 9", m, 9, OSCError(Kind::tooDeep)},
        {"depth is checked before anything else", "", 9, OSCError(Kind::tooDeep)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOutcome(c.packet, c.depth), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// JSON form, encoder and helpers.

TEST(OSCRelayJSON, ArgumentsAndAddress)
{
    struct Case {
        const char* name;
        OSCMessage message;
        std::string expected;
    };
    // A blob leaves no gap or null behind: int, blob, string gives two elements, not three.
    // Quotes, backslashes and control characters are escaped, while UTF-8 beyond ASCII stays as
    // raw bytes.
    const Case cases[] = {
        {"blob left out", msg("/m", {{std::int32_t{1}}, {OSCBlob{{1, 2}}}, {std::string("a")}}),
         relay("/m", "1,\"a\"")},
        {"float NaN is null", msg("/m", {{floatNaN}, {floatInf}, {doubleInf}}), relay("/m", "null,null,null")},
        {"no arguments", msg("/tazu/bpm"), relay("/tazu/bpm", "")},
        {"address escaped as JSON", msg("/a\"b\\c\n"), relay("/a\\\"b\\\\c\\n", "")},
        {"non-ASCII raw", msg("/caf\xC3\xA9", {{std::string("\xE2\x82\xAC")}}),
         relay("/caf\xC3\xA9", "\"\xE2\x82\xAC\"")},
        {"integers of every width",
         msg("/n", {{std::int32_t{-2147483647 - 1}}, {std::uint32_t{4294967295}}, {std::int64_t{-5}}}),
         relay("/n", "-2147483648,4294967295,-5")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.relayJSON(), c.expected) << c.name;
    }
}

// Kinds are compared before values, so 1.0f and 1.0 differ although they are numerically equal.
// Within a kind, floats follow the usual ==: NaN differs from itself and 0.0 equals -0.0. Tables
// that compare OSCArg values therefore cannot contain NaN.
TEST(OSCArgValue, EqualityComparesKindAndValue)
{
    EXPECT_EQ(OSCArg{1.5f}, OSCArg{1.5f});
    EXPECT_NE(OSCArg{floatNaN}, OSCArg{floatNaN});
    EXPECT_NE(OSCArg{1.0f}, OSCArg{1.0});
    EXPECT_NE(OSCArg{std::int32_t{1}}, OSCArg{std::uint32_t{1}});
    EXPECT_EQ(OSCArg{0.0f}, OSCArg{-0.0f});
    EXPECT_FALSE(OSCArg{OSCBlob{{1}}}.jsonValue().has_value());
}

TEST(OSCEncode, ExactBytes)
{
    using S = std::string;
    struct Case {
        const char* name;
        OSCMessage message;
        std::string expected;
    };
    // A message without arguments still gets a tag string, a comma padded to 4 bytes. Kinds the
    // encoder does not write lose their tag together with their data, so the last row keeps only
    // ",i" and the 4; a tag without its data would shift all the arguments after it.
    const Case cases[] = {
        {"address only", msg("/ab"), S("/ab\0,\0\0\0", 8)},
        {"address of 4 bytes gets 4 NULs", msg("/abc"), S("/abc\0\0\0\0,\0\0\0", 12)},
        {"int, float, string, bool", msg("/x", {{std::int32_t{-1}}, {0.5f}, {std::string("hey")}, {true}, {false}}),
         S("/x\0\0,ifsTF\0\0", 12) + S("\xFF\xFF\xFF\xFF\x3F\0\0\0hey\0", 12)},
        {"double, int64, blob, uint and null write nothing",
         msg("/x", {{1.5}, {std::int64_t{2}}, {OSCBlob{{1}}}, {std::uint32_t{3}}, {OSCNull{}}, {std::int32_t{4}}}),
         S("/x\0\0,i\0\0\0\0\0\4", 12)},
    };
    for (const auto& c : cases) {
        auto bytes = OSC::encode(c.message);
        EXPECT_EQ(S(bytes.begin(), bytes.end()), c.expected) << c.name;
    }
}

// Uses only kinds the encoder writes, since the others would not come back. The strings sit at
// both edges of the padding: the empty one takes 4 bytes and "abcd" takes 8.
TEST(OSCEncode, WhatIsWrittenDecodesBack)
{
    OSCMessage m =
        msg("/tazu/link", {{std::int32_t{-7}}, {123.25f}, {std::string("")}, {std::string("abcd")}, {false}});
    auto bytes = OSC::encode(m);
    EXPECT_EQ(OSC::decode(bytes), one(m));
}

TEST(OSCBE32, ReadsBigEndianOrThrowsTruncated)
{
    std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(OSC::be32(bytes, 0), 0x12345678u);
    EXPECT_EQ(OSC::be32(bytes, 1), 0x3456789Au);
    // The buffer has 5 bytes. Offset 2 leaves only 3 of the 4 needed, 5 is exactly the end, and 6
    // lies beyond it, where an unsigned "size minus offset" would wrap to a huge number and let
    // the read through.
    for (std::size_t offset : {2u, 5u, 6u}) {
        EXPECT_THROW(
            {
                try {
                    OSC::be32(bytes, offset);
                } catch (const OSCError& e) {
                    EXPECT_EQ(e, OSCError(Kind::truncated));
                    // EXPECT_THROW sees only the type of the exception, so the kind is checked
                    // here and the exception thrown on for the outer check.
                    throw;
                }
            },
            OSCError)
            << "offset " << offset;
    }
}

} // namespace
