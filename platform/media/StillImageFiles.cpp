/*
 * Turns tightly packed four-byte pixels, top row first, into PNG and TIFF files or a JPEG held in
 * memory, leaving out the fourth byte. The public functions check the size before narrowing it to
 * 32 bits and hand failures back as values. libpng and libjpeg run inside helpers that catch their
 * long jumps, while the callers of those helpers own the file and the buffer.
 */
#include "platform/media/StillImageFiles.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace tazu::StillImageFiles {
namespace {

// encodeJPEG checks sides against maxJPEGSide alone, so the build stops if that limit and
// libjpeg's own drift apart.
static_assert(maxJPEGSide == JPEG_MAX_DIMENSION);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// Where a PNG goes and what went wrong on the way: the system's error of a failed write, else
// libpng's own message.
struct PNGOutput {
    std::FILE* file = nullptr;
    int writeErrno = 0;
    char message[200] = {};
};

void writePNGBytes(png_structp png, png_bytep data, png_size_t size)
{
    auto* output = static_cast<PNGOutput*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, size, output->file) != size) {
        // Saved at once, because later calls, closing the file included, may overwrite errno
        // before writePNG reads it.
        output->writeErrno = errno;
        png_error(png, "write failed");
    }
}

// Must be passed although it does nothing: given a null flush function, libpng installs its
// default, which would take the PNGOutput pointer for a FILE. Buffered bytes go out when writePNG
// closes the file.
void flushPNG(png_structp) {}

// libpng requires that an error handler never returns. The text is copied into the caller's
// PNGOutput, cut to 199 characters, so it outlives the encoder that the jump target destroys.
void failPNG(png_structp png, png_const_charp message)
{
    auto* output = static_cast<PNGOutput*>(png_get_error_ptr(png));
    std::snprintf(output->message, sizeof output->message, "%s", message);
    png_longjmp(png, 1);
}

void warnPNG(png_structp, png_const_charp) {}

// libpng reports errors by long jump; nothing with a destructor may live between the jump points.
bool writePNGRows(PNGOutput& out, const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, double dpi)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, failPNG, warnPNG);
    if (png == nullptr) {
        std::snprintf(out.message, sizeof out.message, "cannot make a PNG encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // info is assigned before setjmp and not changed by this function until cleanup, so its value
    // is still defined after a jump back here.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, writePNGBytes, flushPNG);
    // libpng refuses sides over 1,000,000 unless told otherwise; the format allows 2^31 - 1.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // One fixed filter for all rows spares libpng from trying several on each.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // PNG stores pixels per metre: 72 dpi gives 2834.65, plus 0.5 and truncated 2835. Zero,
    // negative, NaN or too large a dpi fails the range test, which also keeps the cast defined,
    // and the file then carries no resolution.
    const double perMetre = dpi / 0.0254 + 0.5;
    if (perMetre >= 1.0 && perMetre < 4294967296.0) {
        const auto ppm = static_cast<png_uint_32>(perMetre);
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER); // the canvas's fourth byte is not written
    for (std::uint32_t row = 0; row < h; ++row) {
        // The offset is computed in size_t because 32 bits would wrap: row 30,000 of a picture
        // 40,000 wide starts at byte 4,800,000,000.
        png_write_row(png, pixels + static_cast<std::size_t>(row) * w * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct JPEGFailure {
    // Must stay the first member: jumpOut casts the manager's address back to the whole struct to
    // reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jumpOut(j_common_ptr codec)
{
    std::longjmp(reinterpret_cast<JPEGFailure*>(codec->err)->jump, 1);
}

// libjpeg reports errors by long jump, as libpng does.
bool compressJPEG(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, int quality, unsigned char** out,
                  unsigned long* size)
{
    jpeg_compress_struct codec{};
    JPEGFailure failure{};
    codec.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jumpOut;
    // Set before jpeg_create_compress, which can itself report an error. The zeroed codec lets
    // jpeg_destroy_compress run even then.
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&codec);
        return false;
    }
    jpeg_create_compress(&codec);
    jpeg_mem_dest(&codec, out, size);
    codec.image_width = w;
    codec.image_height = h;
    codec.input_components = 4;
    // A libjpeg-turbo colour space that skips the fourth byte, so rows go in without repacking. It
    // has to be set before jpeg_set_defaults, which derives the file's colour space from it.
    codec.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&codec);
    // libjpeg clamps quality to 1 to 100; TRUE keeps the quantisation tables within baseline
    // JPEG's 8-bit range.
    jpeg_set_quality(&codec, quality, TRUE);
    jpeg_start_compress(&codec, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (codec.next_scanline < codec.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(codec.next_scanline) * w * 4);
        jpeg_write_scanlines(&codec, &row, 1);
    }
    jpeg_finish_compress(&codec);
    jpeg_destroy_compress(&codec);
    return true;
}

bool fitsImage(std::int64_t w, std::int64_t h)
{
    // The upper bound is 2^31 - 1, so the later casts to uint32_t lose nothing; unchecked, a width
    // of 4,294,967,297 would become 1.
    return w > 0 && h > 0 && w <= 0x7fffffff && h <= 0x7fffffff;
}

} // namespace

bool writePNG(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h, double dpi,
              std::string* error)
{
    if (!fitsImage(w, h)) {
        setError(error, "no PNG of " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
        return false;
    }
    File out(std::fopen(file.c_str(), "wb"));
    if (!out) {
        setError(error, std::strerror(errno));
        return false;
    }
    PNGOutput output;
    output.file = out.get();
    if (!writePNGRows(output, pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), dpi)) {
        // The system's reason wins over libpng's text, which for a failed write is just "write
        // failed".
        setError(error, output.writeErrno != 0 ? std::strerror(output.writeErrno) : output.message);
        return false;
    }
    // Closing writes out what stdio still buffers, so a full disk may show only here. release()
    // keeps FileCloser from closing the file a second time.
    if (std::fclose(out.release()) != 0) {
        setError(error, std::strerror(errno));
        return false;
    }
    return true;
}

bool writeTIFF(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h,
               double dpi, std::string* error)
{
    if (!fitsImage(w, h)) {
        setError(error, "no TIFF of " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
        return false;
    }
    // These handlers are global to libtiff, so the change also holds for other users of it in the
    // process.
    TIFFSetErrorHandler(nullptr); // failures come back as values; nothing on the terminal
    TIFFSetWarningHandler(nullptr);
    // Classic TIFF has 32-bit offsets, so BigTIFF is chosen when the uncompressed pixels come
    // within 1 MiB of 4 GiB: 30,000 x 30,000 (2.7 GB) stays classic, 40,000 x 40,000 (4.8 GB) does
    // not. The largest product fitsImage allows still fits 64 bits.
    const bool big =
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3 > (std::uint64_t{1} << 32) - (1 << 20);
    // Cleared so that an open that fails without a system error does not report an older one.
    errno = 0;
    TIFF* tiff = TIFFOpen(file.c_str(), big ? "w8" : "w");
    if (tiff == nullptr) {
        setError(error, errno != 0 ? std::strerror(errno) : "cannot open the TIFF");
        return false;
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Zero, negative and NaN fail here, as does a value beyond float's range; the resolution tags
    // are then left out.
    if (dpi > 0 && dpi <= std::numeric_limits<float>::max()) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    }
    // Follows the size and sample tags because libtiff works out the default strip from the bytes
    // in a row.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * 3);
    bool ok = true;
    errno = 0; // a failed write leaves the system's reason here
    for (std::uint32_t row = 0; ok && row < static_cast<std::uint32_t>(h); ++row) {
        const std::uint8_t* source = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 4;
        for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
            rgb[x * 3] = source[x * 4];
            rgb[x * 3 + 1] = source[x * 4 + 1];
            rgb[x * 3 + 2] = source[x * 4 + 2];
        }
        // Rows have to go in order, since libtiff cannot write compressed scanlines at random.
        ok = TIFFWriteScanline(tiff, rgb.data(), row, 0) == 1;
    }
    // TIFFClose returns nothing, so the last strip and the directory are flushed here, where a
    // failure can still be seen.
    ok = ok && TIFFFlush(tiff) == 1;
    // Read before TIFFClose, which may change errno.
    const int writeErrno = errno;
    TIFFClose(tiff);
    if (!ok) {
        setError(error, writeErrno != 0 ? std::strerror(writeErrno) : "cannot write the TIFF");
    }
    return ok;
}

std::optional<std::string> encodeJPEG(const std::uint8_t* pixels, std::int64_t w, std::int64_t h, int quality)
{
    if (w <= 0 || h <= 0 || w > maxJPEGSide || h > maxJPEGSide) {
        return std::nullopt;
    }
    // Starting from null makes jpeg_mem_dest allocate the buffer itself.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok =
        compressJPEG(pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), quality, &buffer, &size);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
    if (!ok || buffer == nullptr) {
        return std::nullopt;
    }
    // size is the length libjpeg set on finishing; it is passed along because JPEG data contains
    // zero bytes.
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

} // namespace tazu::StillImageFiles
