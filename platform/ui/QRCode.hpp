#pragma once
// QR codes (libqrencode, error correction level M) and their drawing: dark modules on white with
// a four-module quiet zone, whole pixels per module so the edges stay hard at any text length.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu::QRCode {

struct Matrix {
    int size = 0;                   // modules per side
    std::vector<std::uint8_t> dark; // size × size, row by row, 1 for a dark module
    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)] != 0; }
};

// The code of the text's UTF-8 bytes; nothing when no code can hold it.
std::optional<Matrix> encode(const std::string& text);

// A widget of side × side pixels that draws the code.
GtkWidget* widget(Matrix matrix, int side);

} // namespace tazu::QRCode
