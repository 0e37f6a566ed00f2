/*
 * Turns PNG bytes held in memory into a tightly packed RGBA buffer through libpng. The library
 * pulls its input through a read callback and reports failure through an error callback, which
 * jumps back into the decoding function, where the decoder is freed and the saved text becomes the
 * error result.
 */
#include "common/png.hpp"

#include <png.h>

#include <cstring>
#include <memory>
#include <string>

namespace vmr {

namespace {
struct PngReader {
  std::span<const unsigned char> data;
  size_t pos = 0;
};

// Copies the next len bytes and advances. pos never passes the end, so the subtraction cannot
// wrap, and png_error does not return.
void png_read_from_span(png_structp png, png_bytep out, png_size_t len) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (len > r->data.size() - r->pos) png_error(png, "unexpected end of the image data");
  std::memcpy(out, r->data.data() + r->pos, len);
  r->pos += len;
}

// libpng requires that an error handler does not return. The message is saved first, as the jump
// abandons the frames between here and setjmp.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = msg ? msg : "PNG error";
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
}  // namespace

Result<RgbaImage> decode_png_rgba(std::span<const unsigned char> bytes) {
  // The length test comes first because the signature check reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return fail_text("not a PNG image");
  // Everything the decoder writes lives on the heap behind a pointer that is set before the
  // error jump point and never changed after it.
  struct Decode {
    std::string error;
    PngReader reader;
    RgbaImage out;
    std::vector<png_bytep> rows;
  };
  const auto ctx = std::make_unique<Decode>();
  ctx->reader = PngReader{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx->error, png_on_error, png_on_warning);
  if (!png) return fail_text("the PNG decoder could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail_text("the PNG decoder could not start");
  }
  // setjmp gives 0 when first called; a later png_error arrives here with 1.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail_text("PNG decoding failed: " + ctx->error);
  }
  png_set_read_fn(png, &ctx->reader, png_read_from_span);
  // Set before the header is read, so an oversized image fails before its pixel buffer is
  // allocated.
  png_set_user_limits(png, 4096, 4096);
  png_read_info(png, info);
  // Whatever the stored form: 8 bits per channel, RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Opaque alpha is added only where the image has none after expansion.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  ctx->out.width = png_get_image_width(png, info);
  ctx->out.height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(ctx->out.width) * 4) png_error(png, "unexpected row layout");
  // A 3 by 2 image takes 24 bytes, with row 1 at offset 12. The buffer must not be resized once
  // the row pointers are taken.
  ctx->out.rgba.resize(static_cast<size_t>(ctx->out.width) * ctx->out.height * 4);
  ctx->rows.resize(ctx->out.height);
  for (uint32_t y = 0; y < ctx->out.height; ++y)
    ctx->rows[y] = ctx->out.rgba.data() + static_cast<size_t>(y) * ctx->out.width * 4;
  png_read_image(png, ctx->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(ctx->out);
}

}  // namespace vmr
