#pragma once
// Repeating the last picture of an H.264 stream without encoding it again: a P picture whose every
// macroblock is skipped (zero motion, no residual) decodes to an exact copy of its reference. Such a
// picture costs a few bytes and no encoder time.
//
// The copies are reference pictures, so each takes a frame_num: the encoder's later slices are
// renumbered (frame_num is a fixed-width field, so a slice keeps its length) until its next IDR
// picture. This is sound only for streams the copies cannot confuse: frames only, one reference frame
// (so the copy replaces its original in the decoder's buffer) and picture order from frame_num (no
// B-frames). `make` refuses any other stream. Both entropy coders are written: CAVLC codes the skips
// as one run, CABAC as a skip flag and an end-of-slice flag per macroblock.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tazu {

class H264Repeats {
public:
    // From the encoder's parameter sets (Annex B: start codes before each NAL unit).
    static std::optional<H264Repeats> make(std::string_view parameterSets);

    // An encoded access unit (Annex B) on its way to the file: slices renumbered after the copies
    // written so far; an IDR picture starts the count again.
    std::vector<std::uint8_t> pass(std::string_view accessUnit);
    // An access unit (Annex B) that repeats the last picture passed.
    std::vector<std::uint8_t> repeat();

    // Whether an access unit (Annex B) is an IDR picture.
    static bool isIdrPicture(std::string_view accessUnit);

    struct Parameters {
        int ppsId = 0;
        bool cabac = false;
        int initialQp = 26; // pic_init_qp: a copy's slice keeps it
        int log2MaxFrameNum = 4;
        int chromaArrayType = 1;
        bool weightedPrediction = false;
        bool deblockingControl = false;
        std::int64_t macroblocks = 0;
    };

private:
    explicit H264Repeats(Parameters parameters) : parameters_(parameters) {}

    Parameters parameters_;
    std::int64_t copies_ = 0;       // since the last IDR picture
    std::int64_t lastFrameNum_ = 0; // as written
    int lastRefIdc_ = 2;
};

} // namespace tazu
