/*
 * Rewrites and writes H.264 slices at bit level, without an encoder. make reads the parameter sets
 * into Parameters, and pass and repeat then depend on these for the width of frame_num and for
 * which optional header fields exist. Input is split into NAL units and unescaped before BitReader
 * sees it; output is built unescaped and escaped last, so bit positions count payload only. pass
 * and repeat share copies_, lastFrameNum_ and lastRefIdc_, so they must be called in the order in
 * which their results go to the file.
 */
#include "platform/media/H264Repeats.hpp"

#include <algorithm>
#include <utility>

namespace tazu {
namespace {

// nal_unit_type values, the low five bits of a NAL unit's first byte: 0x65 & 0x1f is 5, an IDR
// slice.
constexpr int sliceNal = 1;
constexpr int idrNal = 5;
constexpr int spsNal = 7;
constexpr int ppsNal = 8;

// The NAL units of an Annex B stream, start codes and trailing zero bytes removed.
std::vector<std::string_view> nalUnits(std::string_view stream)
{
    std::vector<std::string_view> units;
    std::size_t begin = std::string_view::npos;
    // Ends the unit that starts at begin. Until the first start code begin is npos, so bytes ahead
    // of it are dropped.
    auto close = [&](std::size_t end) {
        if (begin == std::string_view::npos) {
            return;
        }
        // The first zero of a four-byte start code lands at the end of the unit before it and goes
        // here too. A NAL unit itself never ends in a zero byte, so nothing of it is lost.
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        // Empty units are left out, so callers may read nal[0] without a check.
        if (end > begin) {
            units.push_back(stream.substr(begin, end - begin));
        }
    };
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            begin = i + 3;
            // With the loop's own ++i the scan resumes at begin: a match at 4 sets begin to 7 and
            // the next i to 7.
            i += 2;
        }
    }
    // The last unit has no start code after it; the end of the stream closes it.
    close(stream.size());
    return units;
}

// Drops the 3 that follows two zeros: 00 00 03 01 becomes 00 00 01. The NAL header byte stays at
// index 0, which is why BitReader starts at byte 1 by default.
std::vector<std::uint8_t> unescape(std::string_view nal)
{
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (char c : nal) {
        auto byte = static_cast<std::uint8_t>(c);
        if (zeros >= 2 && byte == 3) {
            // Counting starts anew after a dropped byte, so 00 00 03 00 00 03 loses both of its
            // 3s.
            zeros = 0;
            continue;
        }
        rbsp.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// Appends a start code and the NAL unit with emulation prevention bytes put back.
void appendEscaped(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& rbsp)
{
    out.insert(out.end(), {0, 0, 0, 1});
    int zeros = 0;
    for (auto byte : rbsp) {
        // After two zeros a byte of 0 to 3 could be taken for a start code or for an escape, so a
        // 3 goes before it. Four zeros are written as 00 00 03 00 00.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

// Reads bits, most significant first, from a vector it only refers to, which must outlive it. A
// failed read clears ok_ for good instead of stopping, so a caller can read a run of fields and
// ask ok() once at the end.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& bytes, std::size_t firstByte = 1)
        : bytes_(bytes), position_(firstByte * 8)
    {
    }

    bool ok() const { return ok_; }
    // In bits from the start of the vector, header byte included, so that pass can write back at
    // the same place.
    std::size_t position() const { return position_; }

    std::uint32_t bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            // Position 10, for example, is in byte 1, shifted right by 5.
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    // Exp-Golomb: counts the zeros before the first 1, then reads as many bits again. 00101 has
    // two zeros, so (1 << 2) - 1 + 1 gives 4.
    std::uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            // 32 zeros or more would shift past a 32-bit value, so such a code counts as a failed
            // read.
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ok_ ? (std::uint32_t{1} << zeros) - 1 + bits(zeros) : 0;
    }
    // Codes 0, 1, 2, 3, 4 stand for 0, 1, -1, 2, -2.
    std::int32_t se()
    {
        auto code = ue();
        return code % 2 == 1 ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t position_;
    bool ok_ = true;
};

// Packs bits, most significant first, into bytes of its own. finish and finishAfterStopBit move
// those bytes out, so either one ends the writer's use.
class BitWriter {
public:
    void bits(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bit((value >> i) & 1);
        }
    }
    void ue(std::uint32_t value)
    {
        // 64 bits wide, so that adding 1 to the largest 32-bit value does not wrap to 0.
        std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        // length becomes the index of the highest set bit. Value 5 has code 6 (binary 110) and
        // length 2, so 00110 is written.
        while ((code >> length) > 1) {
            ++length;
        }
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit(static_cast<std::uint32_t>((code >> i) & 1));
        }
    }
    // Writes nothing when the last byte is already full.
    void alignWith(std::uint32_t value)
    {
        while (used_ != 0) {
            bit(value);
        }
    }
    // The stop bit is written even on a byte boundary, where it adds a whole byte 0x80.
    std::vector<std::uint8_t> finish() // rbsp_trailing_bits
    {
        bit(1);
        return finishAfterStopBit();
    }
    // For CABAC data, where terminate(true) has already written the stop bit and only the zeros up
    // to the byte's end remain.
    std::vector<std::uint8_t> finishAfterStopBit()
    {
        alignWith(0);
        return std::move(bytes_);
    }
    // used_ counts the bits taken in the last byte; 0 means a new byte must be opened. value must
    // be 0 or 1, as a larger one would set bits beside its own.
    void bit(std::uint32_t value)
    {
        if (used_ == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>(value << (7 - used_));
        used_ = (used_ + 1) % 8;
    }

private:
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

// H.264's binary arithmetic coder, for the bins a copy needs: regular bins of one context and the
// end-of-slice bins.
class CabacWriter {
public:
    struct Context {
        int state = 0;
        std::uint32_t mostProbable = 0;
    };

    // A context from its (m, n) initialisation pair at a slice QP.
    static Context context(int m, int n, int sliceQp)
    {
        // For m 23, n 33 and QP 26: 598 >> 4 is 37, plus 33 is 70, so state 6 with 1 as the
        // expected bin. The clamp to 1..126 keeps the state within 0..62.
        int pre = std::clamp(((m * std::clamp(sliceQp, 0, 51)) >> 4) + n, 1, 126);
        return pre <= 63 ? Context{63 - pre, 0} : Context{pre - 64, 1};
    }

    explicit CabacWriter(BitWriter& out) : out_(out) {}

    // Codes one bin by splitting range_: the expected bin keeps the lower part, the other takes
    // the upper part of size lps. The context then adapts, so its bins must be coded in stream
    // order.
    void decision(Context& context, std::uint32_t bin)
    {
        // range_ is 256 to 510 between calls, so these two bits pick its quarter. At 510 that is
        // column 3, which in state 6 gives 175.
        std::uint32_t lps = rangeOfLeastProbable[context.state][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != context.mostProbable) {
            low_ += range_;
            range_ = lps;
            // In state 0 neither bin is favoured, so a surprise swaps the expected one while the
            // table keeps the state at 0.
            if (context.state == 0) {
                context.mostProbable = 1 - context.mostProbable;
            }
            context.state = nextAfterLeastProbable[context.state];
        } else if (context.state < 62) {
            ++context.state;
        }
        renormalise();
    }

    // end_of_slice_flag; the last one flushes the coder, whose final bit is the stop bit.
    void terminate(bool last)
    {
        // The end-of-slice bin takes a fixed 2 from the range and uses no context.
        range_ -= 2;
        if (!last) {
            renormalise();
            return;
        }
        // The flag is 1: the coder moves to the top 2 of the range, and growing that back to 256
        // takes seven doublings, which push out the bits that matter before the last three are
        // written.
        low_ += range_;
        range_ = 2;
        renormalise();
        put((low_ >> 9) & 1);
        out_.bits(((low_ >> 7) & 3) | 1, 2);
    }

private:
    // Doubles range_ until it is at least 256, with one output bit per doubling. A low_ under 256
    // settles the bit as 0 and one of 512 or more as 1; in between a later carry decides, so the
    // bit is only counted in outstanding_.
    void renormalise()
    {
        while (range_ < 256) {
            if (low_ < 256) {
                put(0);
            } else if (low_ >= 512) {
                low_ -= 512;
                put(1);
            } else {
                low_ -= 256;
                ++outstanding_;
            }
            range_ <<= 1;
            low_ <<= 1;
        }
    }

    void put(std::uint32_t value)
    {
        // low_ + range_ starts at 510, below 512, so the first bit could only be 0; the standard
        // leaves it out of the stream.
        if (first_) {
            first_ = false;
        } else {
            out_.bit(value);
        }
        // The held-back bits are the opposite of the one that settles them: a 1 with two
        // outstanding goes out as 100.
        for (; outstanding_ > 0; --outstanding_) {
            out_.bit(1 - value);
        }
    }

    // The standard's tables: the range of the less probable symbol by state and range quarter, and
    // the state after coding it.
    static constexpr std::uint8_t rangeOfLeastProbable[64][4] = {
        {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
        {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
        {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
        {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
        {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
        {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
        {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
        {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
        {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
        {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
        {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
        {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
        {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
    };
    // One unexpected bin undoes many expected ones: state 62 falls back to 38, state 6 to 4.
    static constexpr std::uint8_t nextAfterLeastProbable[64] = {
        0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
        18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
        31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
    };

    // The same writer that holds the slice header, so the coded bins follow it directly.
    BitWriter& out_;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 510;
    int outstanding_ = 0;
    bool first_ = true;
};

// Profiles (profile_idc) whose SPS carries chroma format, bit depths and scaling fields. Reading
// these for another profile, or missing them here, would shift every later field.
bool hasChromaFormat(std::uint32_t profile)
{
    for (std::uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == high) {
            return true;
        }
    }
    return false;
}

// What slices need from the SPS. chromaArrayType stays 1, which is 4:2:0, for profiles that do not
// state a format.
struct Sequence {
    int log2MaxFrameNum = 4;
    int chromaArrayType = 1;
    std::int64_t macroblocks = 0;
};

std::optional<Sequence> readSequence(const std::vector<std::uint8_t>& rbsp)
{
    BitReader in(rbsp);
    Sequence sequence;
    auto profile = in.bits(8);
    in.bits(16); // constraint flags, level
    in.ue();     // seq_parameter_set_id
    if (hasChromaFormat(profile)) {
        auto chromaFormat = in.ue();
        // The plane flag is in the stream only for format 3; the short circuit keeps its bit
        // unread otherwise.
        if (chromaFormat == 3 && in.bits(1) == 1) {
            return std::nullopt; // separate colour planes: a slice per plane
        }
        sequence.chromaArrayType = static_cast<int>(chromaFormat);
        in.ue();
        in.ue();    // bit depths
        in.bits(1); // qpprime_y_zero_transform_bypass_flag
        if (in.bits(1) == 1) {
            return std::nullopt; // scaling matrices: not worth parsing for a copy
        }
    }
    // Stored less 4: a stored 0 means a frame_num of 4 bits.
    sequence.log2MaxFrameNum = static_cast<int>(in.ue()) + 4;
    // Types 0 and 1 have more fields before the reference count, so what follows is misread for
    // them. That does no harm, as the check below refuses every type but 2.
    auto pocType = in.ue();
    auto referenceFrames = in.ue();
    in.bits(1); // gaps_in_frame_num_value_allowed_flag
    std::int64_t widthInMbs = in.ue() + 1;
    std::int64_t heightInMbs = in.ue() + 1;
    auto framesOnly = in.bits(1);
    if (!in.ok() || pocType != 2 || referenceFrames != 1 || framesOnly != 1 || sequence.log2MaxFrameNum > 16) {
        return std::nullopt;
    }
    // With frames only, the height counts macroblock rows: 1920x1080 is 120 by 68, which makes
    // 8160.
    sequence.macroblocks = widthInMbs * heightInMbs;
    return sequence;
}

std::vector<std::uint8_t> skipEveryMacroblockCavlc(BitWriter& slice, const H264Repeats::Parameters& parameters)
{
    // One run covers the picture and no macroblock data follows it: for 8160 skips it is a single
    // code of 25 bits.
    slice.ue(static_cast<std::uint32_t>(parameters.macroblocks)); // mb_skip_run
    return slice.finish();
}

std::vector<std::uint8_t> skipEveryMacroblockCabac(BitWriter& slice, const H264Repeats::Parameters& parameters)
{
    // The arithmetic coder's data must begin on a byte boundary, so the header is filled up with
    // ones.
    slice.alignWith(1); // cabac_alignment_one_bit
    // mb_skip_flag of a P slice (cabac_init_idc 0): every neighbour is skipped too, so one context.
    auto skipped = CabacWriter::context(23, 33, parameters.initialQp);
    CabacWriter coder(slice);
    // make refuses a count below 1, so the last macroblock is reached and the coder is flushed
    // exactly once.
    for (std::int64_t mb = 0; mb < parameters.macroblocks; ++mb) {
        coder.decision(skipped, 1);
        coder.terminate(mb + 1 == parameters.macroblocks);
    }
    return slice.finishAfterStopBit();
}

} // namespace

// Takes the last SPS and the last PPS found and passes over other NAL units. The result is empty
// when either is missing, cut short or of a kind the copies do not support.
std::optional<H264Repeats> H264Repeats::make(std::string_view parameterSets)
{
    std::optional<Sequence> sequence;
    std::optional<Parameters> picture;
    for (auto nal : nalUnits(parameterSets)) {
        int type = nal[0] & 0x1f;
        auto rbsp = unescape(nal);
        if (type == spsNal) {
            sequence = readSequence(rbsp);
            if (!sequence) {
                return std::nullopt;
            }
        } else if (type == ppsNal) {
            BitReader in(rbsp);
            Parameters p;
            p.ppsId = static_cast<int>(in.ue());
            in.ue(); // seq_parameter_set_id
            p.cabac = in.bits(1) == 1;
            in.bits(1); // bottom_field_pic_order_in_frame_present_flag
            // With more than one slice group a map would follow here and the later fields would be
            // misread; such a PPS is refused below.
            auto sliceGroups = in.ue() + 1;
            in.ue();
            in.ue(); // default reference counts
            p.weightedPrediction = in.bits(1) == 1;
            in.bits(2); // weighted_bipred_idc
            // Stored as a distance from 26: -3 means QP 23. The CABAC context of a copy starts
            // from this value.
            p.initialQp = 26 + in.se();
            in.se();
            in.se(); // initial QS, chroma offset
            p.deblockingControl = in.bits(1) == 1;
            in.bits(1); // constrained_intra_pred_flag
            // Redundant pictures would add a field to each slice header that repeat does not
            // write.
            auto redundantPictures = in.bits(1);
            if (!in.ok() || sliceGroups != 1 || redundantPictures != 0) {
                return std::nullopt;
            }
            picture = p;
        }
    }
    if (!sequence || !picture || sequence->macroblocks < 1) {
        return std::nullopt;
    }
    // Joined only after the loop, so the two parameter sets may come in either order.
    picture->log2MaxFrameNum = sequence->log2MaxFrameNum;
    picture->chromaArrayType = sequence->chromaArrayType;
    picture->macroblocks = sequence->macroblocks;
    return H264Repeats(*picture);
}

// Looks at every unit, because parameter sets or other units may come before the slice.
bool H264Repeats::isIdrPicture(std::string_view accessUnit)
{
    auto units = nalUnits(accessUnit);
    return std::any_of(units.begin(), units.end(), [](std::string_view nal) { return (nal[0] & 0x1f) == idrNal; });
}

std::vector<std::uint8_t> H264Repeats::pass(std::string_view accessUnit)
{
    std::vector<std::uint8_t> out;
    out.reserve(accessUnit.size() + 16);
    const std::int64_t maxFrameNum = std::int64_t{1} << parameters_.log2MaxFrameNum;
    for (auto nal : nalUnits(accessUnit)) {
        int type = nal[0] & 0x1f;
        int refIdc = (nal[0] >> 5) & 3;
        // An IDR picture has frame_num 0 and leaves earlier references behind. The reset comes
        // before the renumbering, so its own slices keep their number, and repeating it for each
        // slice of the picture changes nothing.
        if (type == idrNal) {
            copies_ = 0;
            lastFrameNum_ = 0;
        }
        if (type != sliceNal && type != idrNal) {
            // Copied as it came, still escaped, so appendEscaped must not touch it.
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
            continue;
        }
        auto rbsp = unescape(nal);
        BitReader in(rbsp);
        // These codes vary in length and must be read to find frame_num. It follows them directly
        // because readSequence refuses separate colour planes, whose plane id would stand in
        // between.
        in.ue();
        in.ue();
        in.ue(); // first_mb_in_slice, slice_type, pic_parameter_set_id
        auto at = in.position();
        auto frameNum = static_cast<std::int64_t>(in.bits(parameters_.log2MaxFrameNum));
        if (in.ok() && copies_ != 0) {
            // With a 4-bit field, number 14 after three copies becomes 17 % 16, which is 1.
            frameNum = (frameNum + copies_) % maxFrameNum;
            // Overwrites the field in place, highest bit first, leaving the neighbouring bits of
            // shared bytes alone.
            for (int i = 0; i < parameters_.log2MaxFrameNum; ++i, ++at) {
                auto bit = static_cast<std::uint8_t>(1u << (7 - at % 8));
                bool set = ((frameNum >> (parameters_.log2MaxFrameNum - 1 - i)) & 1) != 0;
                rbsp[at / 8] = set ? (rbsp[at / 8] | bit) : (rbsp[at / 8] & ~bit);
            }
        }
        // Only reference pictures move the number from which repeat counts on.
        if (refIdc != 0) {
            lastFrameNum_ = frameNum;
            lastRefIdc_ = refIdc;
        }
        // New bits can make or break a run of zeros, so escaping is done afresh and the unit may
        // change in length although the field does not.
        appendEscaped(out, rbsp);
    }
    return out;
}

// Writes the header fields in the order the standard sets, each optional one just when the
// parameter sets call for it, or a decoder would misread all that follows. Each call takes a
// frame_num and shifts the slices after it, so its result must be written.
std::vector<std::uint8_t> H264Repeats::repeat()
{
    const std::int64_t maxFrameNum = std::int64_t{1} << parameters_.log2MaxFrameNum;
    // In a 4-bit field 15 is followed by 0.
    auto frameNum = (lastFrameNum_ + 1) % maxFrameNum;
    BitWriter slice;
    // The NAL header byte: with a lastRefIdc_ of 2 it is 0x41. Taking over a non-zero value makes
    // the copy a reference picture too.
    slice.bits(static_cast<std::uint32_t>(lastRefIdc_ << 5 | sliceNal), 8);
    slice.ue(0); // first_mb_in_slice
    slice.ue(5); // P, as every slice of the picture
    slice.ue(static_cast<std::uint32_t>(parameters_.ppsId));
    slice.bits(static_cast<std::uint32_t>(frameNum), parameters_.log2MaxFrameNum);
    // Set, so that the count written next replaces the default in the PPS, which make reads past
    // without keeping.
    slice.bits(1, 1); // num_ref_idx_active_override_flag
    slice.ue(0);      // one reference: the picture repeated
    slice.bits(0, 1); // ref_pic_list_modification_flag_l0
    if (parameters_.weightedPrediction) {
        slice.ue(0); // luma_log2_weight_denom
        if (parameters_.chromaArrayType != 0) {
            slice.ue(0); // chroma_log2_weight_denom
        }
        slice.bits(0, 1); // luma_weight_l0_flag: the default weight
        if (parameters_.chromaArrayType != 0) {
            slice.bits(0, 1); // chroma_weight_l0_flag
        }
    }
    // Present only when nal_ref_idc is not 0, which holds because lastRefIdc_ never becomes 0. The
    // window then lets the copy push out the one older reference.
    slice.bits(0, 1); // adaptive_ref_pic_marking_mode_flag: the sliding window
    if (parameters_.cabac) {
        // Must stay 0: the pair (23, 33) in skipEveryMacroblockCabac belongs to this table.
        slice.ue(0); // cabac_init_idc
    }
    // No change of QP, so the decoder sets up its context from the same initialQp as the writer.
    slice.ue(0); // slice_qp_delta (se 0 is ue 0)
    if (parameters_.deblockingControl) {
        // With the value 1 no filter offsets follow in the header.
        slice.ue(1); // disable_deblocking_filter_idc: nothing to filter in a copy
    }
    std::vector<std::uint8_t> out;
    // Either function completes the slice and moves its bytes out, so slice is not used again.
    appendEscaped(out, parameters_.cabac ? skipEveryMacroblockCabac(slice, parameters_)
                                         : skipEveryMacroblockCavlc(slice, parameters_));
    lastFrameNum_ = frameNum;
    ++copies_;
    return out;
}

} // namespace tazu
