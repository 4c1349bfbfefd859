/*
 * Compares a one-page PDF built around a JPEG with complete expected files, byte for byte. The
 * page is a chain of five objects: catalog, page list, page, image, and a short content stream
 * that scales the image to the page. The cross-reference table holds the byte offset of each
 * object, so a longer or shorter text early in the file changes numbers further down. write hands
 * the same bytes to a callback in pieces.
 */
#include <gtest/gtest.h>

#include <string>

#include "tazu/kit/export/PDFWrap.hpp"

using namespace tazu;

namespace {

using namespace std::string_literals;

// Written out by hand from the file layout: offsets, lengths and the cross-reference table.
const std::string a4Golden =
    "%PDF-1.4\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2 841.92] /Resources << /XObject << /Im0 4 0 R >> "
    ">> /Contents 5 0 R >>\nendobj\n"
    "4 0 obj\n<< /Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
    "/Filter /DCTDecode /Length 8 >>\nstream\n\xFF\xD8JPEG\xFF\xD9\nendstream\nendobj\n"
    "5 0 obj\n<< /Length 35 >>\nstream\nq 595.2 0 0 841.92 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
    "xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n"
    "0000000250 00000 n \n0000000425 00000 n \n"
    "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n510\n%%EOF\n"s;

// An image without data still gives a whole file, with /Length 0. At 300 pixels per inch, 3000 x
// 2000 pixels make 720 x 480 points. The shorter numbers and the empty image move object 5 from
// 425 to 412 and the table from 510 to 492.
const std::string emptyJpegGolden =
    "%PDF-1.4\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 720 480] /Resources << /XObject << /Im0 4 0 R >> >> "
    "/Contents 5 0 R >>\nendobj\n"
    "4 0 obj\n<< /Type /XObject /Subtype /Image /Width 3000 /Height 2000 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
    "/Filter /DCTDecode /Length 0 >>\nstream\n\nendstream\nendobj\n"
    "5 0 obj\n<< /Length 30 >>\nstream\nq 720 0 0 480 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
    "xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n"
    "0000000245 00000 n \n0000000412 00000 n \n"
    "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n492\n%%EOF\n"s;

TEST(PDFWrap, WritesTheGoldenFiles)
{
    EXPECT_EQ(PDFWrap::jpeg("\xFF\xD8JPEG\xFF\xD9", 2480, 3508, 595.2, 841.92), a4Golden);
    EXPECT_EQ(PDFWrap::jpeg("", 3000, 2000, 3000.0 / 300 * 72, 2000.0 / 300 * 72), emptyJpegGolden);
}

TEST(PDFWrap, StreamsTheSameBytesAndStopsAtARefusedPiece)
{
    std::string streamed;
    int pieces = 0;
    EXPECT_TRUE(PDFWrap::write("\xFF\xD8JPEG\xFF\xD9", 2480, 3508, 595.2, 841.92, [&](std::string_view piece) {
        streamed += piece;
        ++pieces;
        return true;
    }));
    EXPECT_EQ(streamed, a4Golden);

    int calls = 0;
    // The callback accepts two pieces and refuses the third. A count of exactly 3 shows that
    // nothing more is offered after a refusal.
    EXPECT_FALSE(PDFWrap::write("x", 1, 1, 1, 1, [&](std::string_view) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
}

TEST(PDFWrap, NumberText)
{
    // A number gets no more digits than it needs to read back as the same double: 595.2 stays
    // short, while 0.1 + 0.2 needs 17 digits to differ from 0.3.
    const std::pair<double, std::string> cases[] = {
        {720.0, "720"},   {1000.0, "1000"},           {595.2, "595.2"},           {841.92, "841.92"},
        {460.8, "460.8"}, {0.00001, "1e-05"},         {0.0001, "0.0001"},         {-2.5, "-2.5"},
        {0.0, "0"},       {1e15, "1000000000000000"}, {2400.0 / 300 * 72, "576"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(PDFWrap::number(value), text) << text;
    }
}

} // namespace
