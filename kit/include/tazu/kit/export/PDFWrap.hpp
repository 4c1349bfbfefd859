#pragma once
// A one-page PDF 1.4 whose page is filled by one JPEG image, embedded unchanged (DCTDecode). The page
// size in points carries the print resolution. The JPEG is not inspected.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tazu::PDFWrap {

// The whole file. wPt and hPt must be finite and below 2^63 in magnitude (the caller's guarantee).
std::string jpeg(std::string_view jpeg, std::int64_t w, std::int64_t h, double wPt, double hPt);

// The same bytes handed to `sink` piece by piece (the JPEG in one piece, never copied), so a large
// image goes straight to a file. Stops at the first piece the sink refuses and returns false.
bool write(std::string_view jpeg, std::int64_t w, std::int64_t h, double wPt, double hPt,
           const std::function<bool(std::string_view)>& sink);

// A page measure as the file writes it: whole values without a point, others as the shortest text
// that reads back the same (exponential below 0.0001).
std::string number(double value);

} // namespace tazu::PDFWrap
