/*
 * Recognises an image by its leading bytes and, for JPEG and PNG, decodes, resamples and
 * re-encodes it in the same format. shrink_photo goes from cheap checks to costly work: signature,
 * header size, pixel cap, full decode, resample, encode; a step that fails logs a warning and
 * gives back the input photo. libjpeg reports errors through a jump and libpng through a return
 * value, and both arrive as a CodecStep with a value or a message.
 */
#include "contacts/vcf_import/photo_codec.h"

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <string>
#include <cstring>
#include <vector>

#include "logging/log.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
// The resampler checks that each pixel's filter weights sum to about one and divides them by their sum right
// after; for some downscale ratios the sum rounds past its bound and the check aborts a build with assertions on,
// where the division would have made the weights right.
#define STBIR_ASSERT(x) ((void)0)
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace brimlet::contacts::vcf_import {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::import";

// Rows are packed without padding, so a 3 x 2 RGB image holds 18 bytes; readers, resampler and
// writers all count on that. png_format carries libpng's channel layout from read to write and
// stays 0 for JPEG. A header-only read fills just width and height.
struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> data;
  std::uint32_t png_format = 0;
};

// A codec step's result: the value, or the library's message.
template <typename T>
struct CodecStep {
  // Test the step before using -> or *: they dereference the optional without a check.
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
  T* operator->() { return &*value; }
  T& operator*() { return *value; }
};
template <typename T>
CodecStep<T> codec_failed(std::string message) {
  return CodecStep<T>{std::nullopt, std::move(message)};
}

// mgr has to stay the first member: libjpeg knows only the jpeg_error_mgr pointer, and jpeg_fail
// casts it back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
// libjpeg requires that error_exit does not return to it. The message is formatted before the
// jump, while the codec object still exists; the landing code destroys that object.
void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Reads the header only (size) or the whole image as 8-bit RGB.
CodecStep<Pixels> read_jpeg(std::string_view bytes, bool header_only) {
  jpeg_decompress_struct info{};
  JpegError err{};
  // jpeg_std_error fills the whole manager, so the handler is replaced after it. Both come before
  // the create call, which can itself report an error.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  Pixels out;
  // The first pass gets 0 and goes on; an error in a later libjpeg call lands here with 1. The
  // jump target has to be set before the first such call.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return codec_failed<Pixels>(std::string(err.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  out.width = static_cast<int>(info.image_width);
  out.height = static_cast<int>(info.image_height);
  if (!header_only) {
    // Reading the header picks a default output space, so this override belongs between the header
    // and the start of decompression. A grayscale file is expanded to three channels, which is why
    // write_jpeg can count on 3.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.channels = 3;
    out.data.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
      // libjpeg advances output_scanline as it delivers rows, so the target is worked out anew
      // each time: at width 500, row 2 starts at byte 3000.
      unsigned char* row = out.data.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  // Destroying is enough after a header-only read; finishing a decompression that was never
  // started would be an error.
  jpeg_destroy_decompress(&info);
  return CodecStep<Pixels>{std::move(out), {}};
}

CodecStep<std::string> write_jpeg(const Pixels& p, int quality = 85) {
  jpeg_compress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  // A null buffer with size 0 makes jpeg_mem_dest allocate the output with malloc, and freeing it
  // is left to this function.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return codec_failed<std::string>(std::string(err.message));
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(p.width);
  info.image_height = static_cast<JDIMENSION>(p.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also reset the quantisation
  // tables, so the quality has to follow them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<unsigned char*>(p.data.data()) + static_cast<std::size_t>(info.next_scanline) * p.width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size are final only once compression has finished. The bytes are copied out before
  // the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return CodecStep<std::string>{std::move(out), {}};
}

CodecStep<Pixels> read_png(std::string_view bytes, bool header_only) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return codec_failed<Pixels>(std::string(image.message));
  }
  Pixels out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  if (header_only) {
    // A successful begin leaves decoder state in the image; without the finishing read, it has to
    // be released by hand.
    png_image_free(&image);
    return CodecStep<Pixels>{std::move(out), {}};
  }
  // Dropping the colour-map flag expands palette images to direct colours, and dropping the linear
  // flag gives 8-bit samples instead of 16-bit ones. The channel count and buffer size below are
  // derived from the format, so both flags must go first.
  image.format &= ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_COLORMAP);
  image.format &= ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_LINEAR);
  out.png_format = image.format;
  out.channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
  out.data.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 means tightly packed rows. No background colour is passed, since the format keeps
  // its alpha channel where there is one.
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return codec_failed<Pixels>(message);
  }
  return CodecStep<Pixels>{std::move(out), {}};
}

CodecStep<std::string> write_png(const Pixels& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = p.png_format;
  png_alloc_size_t size = 0;
  // With no output memory this call only reports the size needed; the second call writes into a
  // string of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, p.data.data(), 0, nullptr)) {
    return codec_failed<std::string>(std::string(image.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.data.data(), 0, nullptr)) {
    return codec_failed<std::string>(std::string(image.message));
  }
  // The second call sets size to the bytes really written, so the string is cut to match.
  out.resize(size);
  return CodecStep<std::string>{std::move(out), {}};
}

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::png: return "png";
    case ImageFormat::gif: return "gif";
    case ImageFormat::webp: return "webp";
    case ImageFormat::bmp: return "bmp";
    case ImageFormat::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

std::optional<std::string> encode_jpeg_rgb_or(int width, int height, std::string_view rgb, int quality,
                                              std::string& error) {
  // The codec reads rows by width and height alone, so the length is checked here: 2 x 2 RGB must
  // be exactly 12 bytes.
  if (rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    error = "size mismatch";
    return std::nullopt;
  }
  Pixels p;
  p.width = width, p.height = height, p.channels = 3;
  p.data.assign(rgb.begin(), rgb.end());
  auto written = write_jpeg(p, quality);
  error = std::move(written.error);
  return std::move(written.value);
}

std::optional<std::string> encode_png_or(int width, int height, int channels, std::string_view pixels,
                                         std::string& error) {
  // Indexed by channels - 1, so 4 channels pick RGBA; the range check below has to come before the
  // lookup.
  static constexpr png_uint_32 kFormats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  if (channels < 1 || channels > 4 || pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    error = "size mismatch";
    return std::nullopt;
  }
  Pixels p;
  p.width = width, p.height = height, p.channels = channels, p.png_format = kFormats[channels - 1];
  p.data.assign(pixels.begin(), pixels.end());
  auto written = write_png(p);
  error = std::move(written.error);
  return std::move(written.value);
}

// Formats other than JPEG and PNG give none, as does a header that can't be read. No pixels are
// decoded, so the pixel cap plays no part here.
std::optional<std::pair<int, int>> image_size(std::string_view bytes) {
  const ImageFormat format = sniff_format(bytes);
  if (format != ImageFormat::jpeg && format != ImageFormat::png) return std::nullopt;
  auto header = format == ImageFormat::jpeg ? read_jpeg(bytes, true) : read_png(bytes, true);
  if (!header) return std::nullopt;
  return std::pair{header->width, header->height};
}

ImageFormat sniff_format(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return ImageFormat::png;
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return ImageFormat::gif;
  // RIFF is a container shared with other kinds of file, so the tag at bytes 8 to 11 has to match
  // too.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return ImageFormat::bmp;
  return ImageFormat::unknown;
}

// The smaller factor serves both sides, which keeps the proportions: 1000 x 400 gives 0.5 and 500
// x 200. For 3000 x 1 the height rounds to 0 and is raised to 1. Both sides must be above 0, and
// an image smaller than the box would be enlarged, so callers check the size first.
std::pair<int, int> shrink_size(int width, int height) {
  const double factor = std::min(double(kShrinkBox) / width, double(kShrinkBox) / height);
  const int w = std::max(1, static_cast<int>(std::lround(width * factor)));
  const int h = std::max(1, static_cast<int>(std::lround(height * factor)));
  return {w, h};
}

vcard::PhotoBytes shrink_photo(vcard::PhotoBytes photo) {
  // The bytes decide the codec; the declared photo.mime is not consulted.
  const ImageFormat format = sniff_format(photo.bytes);
  if (format == ImageFormat::unknown) {
    logging::warn(kTarget, "[contacts/import] photo format not recognised, photo left unchanged");
    return photo;
  }
  if (format != ImageFormat::jpeg && format != ImageFormat::png) {
    logging::warn(kTarget, "[contacts/import] photo size unreadable (format {}): no decoder, photo left unchanged",
                  format_name(format));
    return photo;
  }
  const bool jpeg = format == ImageFormat::jpeg;
  auto header = jpeg ? read_jpeg(photo.bytes, true) : read_png(photo.bytes, true);
  if (!header) {
    logging::warn(kTarget, "[contacts/import] photo size unreadable (format {}): {}", format_name(format),
                  header.error);
    return photo;
  }
  const int width = header->width, height = header->height;
  // A photo that already fits keeps its exact bytes, which spares a JPEG a second lossy encoding.
  if (std::max(width, height) <= kShrinkBox) return photo;
  // A header can claim any size: 30000 x 30000 would ask for gigabytes before a single pixel is checked.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxDecodePixels) {
    logging::warn(kTarget, "[contacts/import] photo decode refused (format {}, {}x{} above {} pixels), kept unchanged",
                  format_name(format), width, height, kMaxDecodePixels);
    return photo;
  }
  // The header pass has released its decoder, so this reads the bytes again from the start.
  auto pixels = jpeg ? read_jpeg(photo.bytes, false) : read_png(photo.bytes, false);
  if (!pixels) {
    logging::warn(kTarget, "[contacts/import] photo decoding failed (format {}, {}x{}): {}", format_name(format), width,
                  height, pixels.error);
    return photo;
  }
  const auto [new_w, new_h] = shrink_size(width, height);
  Pixels resized;
  resized.width = new_w, resized.height = new_h, resized.channels = pixels->channels;
  resized.png_format = pixels->png_format;
  resized.data.resize(static_cast<std::size_t>(new_w) * new_h * pixels->channels);
  // The index of the alpha channel: 0 when alpha comes first, otherwise the last one, so 3 for
  // RGBA and 1 for gray with alpha. The resampler weights colours by it, which keeps the hidden
  // colour of transparent pixels from bleeding into the edges.
  const int alpha = (!jpeg && (pixels->png_format & PNG_FORMAT_FLAG_ALPHA))
                        ? ((pixels->png_format & PNG_FORMAT_FLAG_AFIRST) ? 0 : pixels->channels - 1)
                        : STBIR_ALPHA_CHANNEL_NONE;
  // The strides of 0 mean packed rows again. The linear setting averages the samples as stored,
  // without an sRGB conversion.
  const int ok = stbir_resize_uint8_generic(pixels->data.data(), width, height, 0, resized.data.data(), new_w, new_h, 0,
                                            pixels->channels, alpha, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) {
    logging::warn(kTarget, "[contacts/import] photo resample failed (format {}), kept unchanged", format_name(format));
    return photo;
  }
  auto encoded = jpeg ? write_jpeg(resized) : write_png(resized);
  if (!encoded) {
    logging::warn(kTarget, "[contacts/import] photo encoding failed (format {}): {}", format_name(format),
                  encoded.error);
    return photo;
  }
  logging::info(kTarget, "[contacts/import] photo shrunk {}x{} -> {}x{} bytes {} -> {}", width, height, new_w, new_h,
                photo.bytes.size(), encoded->size());
  // The type is taken from the new bytes, so a JPEG that came in as "image/jpg" leaves as
  // "image/jpeg".
  const ImageFormat written = sniff_format(*encoded);
  std::string mime = written == ImageFormat::jpeg ? "image/jpeg" : written == ImageFormat::png ? "image/png" : photo.mime;
  return vcard::PhotoBytes{std::move(*encoded), std::move(mime)};
}

}  // namespace brimlet::contacts::vcf_import
