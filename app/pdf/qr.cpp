/*
 * Turns a text into a QR module matrix with the qrcodegen library, then paints that matrix into
 * PNG bytes through a cairo image surface. encode copies the modules row by row, so Matrix::at(x,
 * y) reads index y*size+x. png paints a white square of (size + 2*quiet)*module_px pixels and
 * fills one black square for each dark module, shifted inward by the quiet zone.
 */
#include "app/pdf/qr.hpp"

#include <cairo.h>
#include <qrcodegen.hpp>

#include <stdexcept>

namespace temdix::qr {

Matrix encode(std::string_view text) {
    const qrcodegen::QrCode code =
        qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    Matrix m;
    m.size = code.getSize();
    m.dark.reserve(static_cast<std::size_t>(m.size * m.size));
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x) m.dark.push_back(code.getModule(x, y));
    return m;
}

namespace {

// cairo calls this once per chunk of encoded PNG; each chunk is appended to the string passed as
// closure.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string png(const Matrix& m, int module_px, int quiet) {
    // Example: a 25-module symbol with the defaults is (25 + 2*2) * 6 = 174 px square.
    const int side = (m.size + 2 * quiet) * module_px;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x)
            if (m.at(x, y))
                cairo_rectangle(cr, (x + quiet) * module_px, (y + quiet) * module_px, module_px, module_px);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string out;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &out);
    cairo_surface_destroy(surface);
    // The surface is destroyed before this check, so a failed encoding throws without leaking it.
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("QR raster could not be encoded");
    return out;
}

}  // namespace temdix::qr
