#pragma once
// QR code symbols: the module matrix of a text, and its raster for print.

#include <string>
#include <string_view>
#include <vector>

namespace temdix::qr {

// The modules of one symbol, row by row; true is dark.
struct Matrix {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// One segment in the most compact mode for the whole text, UTF-8 without an
// ECI header, the smallest version that holds it at error correction M, the
// level raised as far as that version allows.
Matrix encode(std::string_view text);

// PNG bytes: module_px pixels a module, a quiet zone of quiet modules, black
// on white.
std::string png(const Matrix& m, int module_px = 6, int quiet = 2);

}  // namespace temdix::qr
