/*
 * Wraps one JPEG image in a single-page PDF whose page the image fills. The write function sends
 * the pieces in file order through Output, which counts bytes so that object offsets can be noted
 * for the cross-reference table at the end; jpeg does the same into a string. The image bytes pass
 * through without being decoded or re-encoded.
 */
#include "tazu/kit/export/PDFWrap.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tazu::PDFWrap {
namespace {

std::string integer(std::int64_t value)
{
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    std::array<char, 24> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return std::string(digits.data(), end);
}

// Each entry must be exactly 20 bytes, which is why a space precedes the newline. Offset 9 gives
// "0000000009 00000 n ".
std::string xrefEntry(std::uint64_t offset)
{
    std::string digits = integer(static_cast<std::int64_t>(offset));
    return std::string(10 - std::min<std::size_t>(digits.size(), 10), '0') + digits + " 00000 n \n";
}

// Counts what went out, so every object's offset is the file's length before it.
class Output {
public:
    explicit Output(const std::function<bool(std::string_view)>& sink) : sink_(sink) {}

    Output& operator<<(std::string_view piece)
    {
        // After the sink first returns false nothing more is sent, so write needs to check the
        // outcome only once, at the end.
        if (ok_ && !piece.empty()) {
            ok_ = sink_(piece);
            length_ += piece.size();
        }
        return *this;
    }
    std::uint64_t length() const { return length_; }
    bool ok() const { return ok_; }

private:
    // A reference, so the sink must outlive this object; write uses it only within its own call.
    const std::function<bool(std::string_view)>& sink_;
    std::uint64_t length_ = 0;
    bool ok_ = true;
};

} // namespace

// Whole values lose the decimal point, so 595.0 becomes "595"; others get the shortest text that
// reads back as the same double, such as "595.28". The result does not depend on the locale.
std::string number(double value)
{
    const double whole = std::round(value);
    if (value == whole) {
        return integer(static_cast<std::int64_t>(whole));
    }
    std::array<char, 64> text{};
    const auto format = std::fabs(value) < 0.0001 ? std::chars_format::scientific : std::chars_format::fixed;
    auto end = std::to_chars(text.data(), text.data() + text.size(), value, format).ptr;
    return std::string(text.data(), end);
}

// w and h are the image's pixel size and must match the JPEG, while wPt and hPt are the page size
// in points. Returns false once the sink refuses a piece; what was already sent is not taken back.
bool write(std::string_view jpeg, std::int64_t w, std::int64_t h, double wPt, double hPt,
           const std::function<bool(std::string_view)>& sink)
{
    Output out(sink);
    std::vector<std::uint64_t> offsets;
    const std::string width = number(wPt);
    const std::string height = number(hPt);

    out << "%PDF-1.4\n";
    const std::array<std::string, 3> dictionaries = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
            "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
    };
    for (std::size_t i = 0; i < dictionaries.size(); ++i) {
        // Noted before the object is written, and in object-number order, because the table lists
        // offsets by position. The first is 9, the length of the version line.
        offsets.push_back(out.length());
        out << integer(static_cast<std::int64_t>(i + 1)) << " 0 obj\n" << dictionaries[i] << "\nendobj\n";
    }

    offsets.push_back(out.length());
    out << "4 0 obj\n<< /Type /XObject /Subtype /Image /Width " << integer(w) << " /Height " << integer(h)
        << " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length "
        << integer(static_cast<std::int64_t>(jpeg.size())) << " >>\nstream\n"
        << jpeg << "\nendstream\nendobj\n";

    // An image is drawn into a unit square, so this matrix stretches it to the page's width and
    // height; proportions are kept only if the caller's sizes agree.
    const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q";
    offsets.push_back(out.length());
    out << "5 0 obj\n<< /Length " << integer(static_cast<std::int64_t>(content.size())) << " >>\nstream\n"
        << content << "\nendstream\nendobj\n";

    const std::uint64_t xref = out.length();
    // Six entries: the fixed free entry 0 and objects 1 to 5. Another object would change this
    // count and /Size in the trailer.
    out << "xref\n0 6\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        out << xrefEntry(offset);
    }
    out << "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" << integer(static_cast<std::int64_t>(xref)) << "\n%%EOF\n";
    return out.ok();
}

std::string jpeg(std::string_view jpeg, std::int64_t w, std::int64_t h, double wPt, double hPt)
{
    std::string file;
    // Leaves 1024 bytes for the text around the image, so the string seldom has to grow.
    file.reserve(jpeg.size() + 1024);
    write(jpeg, w, h, wPt, hPt, [&file](std::string_view piece) {
        file.append(piece);
        return true;
    });
    return file;
}

} // namespace tazu::PDFWrap
