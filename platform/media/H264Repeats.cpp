#include "platform/media/H264Repeats.hpp"

#include <utility>

namespace tazu {
namespace {

constexpr int sliceNal = 1;
constexpr int idrNal = 5;
constexpr int spsNal = 7;
constexpr int ppsNal = 8;

// The NAL units of an Annex B stream, start codes and trailing zero bytes removed.
std::vector<std::string_view> nalUnits(std::string_view stream)
{
    std::vector<std::string_view> units;
    std::size_t begin = std::string_view::npos;
    auto close = [&](std::size_t end) {
        if (begin == std::string_view::npos) {
            return;
        }
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            units.push_back(stream.substr(begin, end - begin));
        }
    };
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            begin = i + 3;
            i += 2;
        }
    }
    close(stream.size());
    return units;
}

std::vector<std::uint8_t> unescape(std::string_view nal)
{
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (char c : nal) {
        auto byte = static_cast<std::uint8_t>(c);
        if (zeros >= 2 && byte == 3) {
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
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& bytes, std::size_t firstByte = 1)
        : bytes_(bytes), position_(firstByte * 8)
    {
    }

    bool ok() const { return ok_; }
    std::size_t position() const { return position_; }

    std::uint32_t bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    std::uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ok_ ? (std::uint32_t{1} << zeros) - 1 + bits(zeros) : 0;
    }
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
        std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit(static_cast<std::uint32_t>((code >> i) & 1));
        }
    }
    std::vector<std::uint8_t> finish() // rbsp_trailing_bits
    {
        bit(1);
        while (used_ != 0) {
            bit(0);
        }
        return std::move(bytes_);
    }

private:
    void bit(std::uint32_t value)
    {
        if (used_ == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>(value << (7 - used_));
        used_ = (used_ + 1) % 8;
    }

    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

bool hasChromaFormat(std::uint32_t profile)
{
    for (std::uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == high) {
            return true;
        }
    }
    return false;
}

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
    sequence.log2MaxFrameNum = static_cast<int>(in.ue()) + 4;
    auto pocType = in.ue();
    auto referenceFrames = in.ue();
    in.bits(1); // gaps_in_frame_num_value_allowed_flag
    std::int64_t widthInMbs = in.ue() + 1;
    std::int64_t heightInMbs = in.ue() + 1;
    auto framesOnly = in.bits(1);
    if (!in.ok() || pocType != 2 || referenceFrames != 1 || framesOnly != 1 || sequence.log2MaxFrameNum > 16) {
        return std::nullopt;
    }
    sequence.macroblocks = widthInMbs * heightInMbs;
    return sequence;
}

} // namespace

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
            auto cabac = in.bits(1);
            in.bits(1); // bottom_field_pic_order_in_frame_present_flag
            auto sliceGroups = in.ue() + 1;
            in.ue();
            in.ue(); // default reference counts
            p.weightedPrediction = in.bits(1) == 1;
            in.bits(2); // weighted_bipred_idc
            in.se();
            in.se();
            in.se(); // initial QP, QS, chroma offset
            p.deblockingControl = in.bits(1) == 1;
            in.bits(1); // constrained_intra_pred_flag
            auto redundantPictures = in.bits(1);
            if (!in.ok() || cabac != 0 || sliceGroups != 1 || redundantPictures != 0) {
                return std::nullopt;
            }
            picture = p;
        }
    }
    if (!sequence || !picture || sequence->macroblocks < 1) {
        return std::nullopt;
    }
    picture->log2MaxFrameNum = sequence->log2MaxFrameNum;
    picture->chromaArrayType = sequence->chromaArrayType;
    picture->macroblocks = sequence->macroblocks;
    return H264Repeats(*picture);
}

std::vector<std::uint8_t> H264Repeats::pass(std::string_view accessUnit)
{
    std::vector<std::uint8_t> out;
    out.reserve(accessUnit.size() + 16);
    const std::int64_t maxFrameNum = std::int64_t{1} << parameters_.log2MaxFrameNum;
    for (auto nal : nalUnits(accessUnit)) {
        int type = nal[0] & 0x1f;
        int refIdc = (nal[0] >> 5) & 3;
        if (type == idrNal) {
            copies_ = 0;
            lastFrameNum_ = 0;
        }
        if (type != sliceNal && type != idrNal) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
            continue;
        }
        auto rbsp = unescape(nal);
        BitReader in(rbsp);
        in.ue();
        in.ue();
        in.ue(); // first_mb_in_slice, slice_type, pic_parameter_set_id
        auto at = in.position();
        auto frameNum = static_cast<std::int64_t>(in.bits(parameters_.log2MaxFrameNum));
        if (in.ok() && copies_ != 0) {
            frameNum = (frameNum + copies_) % maxFrameNum;
            for (int i = 0; i < parameters_.log2MaxFrameNum; ++i, ++at) {
                auto bit = static_cast<std::uint8_t>(1u << (7 - at % 8));
                bool set = ((frameNum >> (parameters_.log2MaxFrameNum - 1 - i)) & 1) != 0;
                rbsp[at / 8] = set ? (rbsp[at / 8] | bit) : (rbsp[at / 8] & ~bit);
            }
        }
        if (refIdc != 0) {
            lastFrameNum_ = frameNum;
            lastRefIdc_ = refIdc;
        }
        appendEscaped(out, rbsp);
    }
    return out;
}

std::vector<std::uint8_t> H264Repeats::repeat()
{
    const std::int64_t maxFrameNum = std::int64_t{1} << parameters_.log2MaxFrameNum;
    auto frameNum = (lastFrameNum_ + 1) % maxFrameNum;
    BitWriter slice;
    slice.bits(static_cast<std::uint32_t>(lastRefIdc_ << 5 | sliceNal), 8);
    slice.ue(0); // first_mb_in_slice
    slice.ue(5); // P, as every slice of the picture
    slice.ue(static_cast<std::uint32_t>(parameters_.ppsId));
    slice.bits(static_cast<std::uint32_t>(frameNum), parameters_.log2MaxFrameNum);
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
    slice.bits(0, 1); // adaptive_ref_pic_marking_mode_flag: the sliding window
    slice.ue(0);      // slice_qp_delta (se 0 is ue 0)
    if (parameters_.deblockingControl) {
        slice.ue(1); // disable_deblocking_filter_idc: nothing to filter in a copy
    }
    slice.ue(static_cast<std::uint32_t>(parameters_.macroblocks)); // mb_skip_run: every macroblock
    std::vector<std::uint8_t> out;
    appendEscaped(out, slice.finish());
    lastFrameNum_ = frameNum;
    ++copies_;
    return out;
}

} // namespace tazu
