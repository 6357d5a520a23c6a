/*
 * Turns PNG, JPEG, GIF, WebP and BMP bytes held in memory into a size with an orientation or into
 * a Raster of pixels, and writes 8-bit RGB or RGBA rasters as PNG or WebP. The public functions at
 * the end switch on the kind and pass the bytes to the helpers of that format. For PNG and JPEG
 * one routine serves both probing and decoding, and a null Raster stops it after the header. Those
 * two libraries leave a failed call by longjmp, and thin wrappers turn the message saved on the
 * way into an error Result.
 */
#include "images/codecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "images/bmp.h"
#include "images/exif.h"

namespace vellox::images {

namespace {

// Shared by the PNG, JPEG, GIF and WebP decoders, so that an oversized image fails with the same
// text in each.
const std::string kTooLarge = "decoded image would exceed the memory limit";

// ---- PNG ----

struct PngRead {
  // Borrows the caller's bytes. The position never passes bytes.size(), so the subtraction in
  // png_read_bytes cannot wrap.
  std::string_view bytes;
  std::size_t at = 0;
  std::jmp_buf jump;
  // Stays empty until an error or the limit check fills it, which tells png_probe whether to use
  // its own text.
  char message[200] = {};
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  // png_error does not return: it ends in png_fail, which jumps back to png_run. The copy is
  // reached only when all n bytes are there.
  if (state->bytes.size() - state->at < n) png_error(png, "unexpected end of file");
  std::memcpy(out, state->bytes.data() + state->at, n);
  state->at += n;
}

// libpng requires that its error handler does not return. The text is copied first, cut to 199
// characters if longer, because the jump abandons the frames that may hold it.
void png_fail(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text);
  std::longjmp(state->jump, 1);
}

// Warnings are dropped and the work goes on; only errors end a read or a write.
void png_quiet(png_structp, png_const_charp) {}

// Reads the header, and with raster the pixels: palette and low bit depths
// expanded, transparency made an alpha channel, 16-bit samples kept.
// Everything that has a destructor lives in the caller.
bool png_run(PngRead& state, ImageInfo& info, Raster* raster, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
  if (!png) return false;
  png_infop pinfo = png_create_info_struct(png);
  // setjmp returns 0 at first and 1 when png_fail jumps back, so this branch cleans up after an
  // error in any libpng call below. png and pinfo are not assigned in between, so they still hold
  // their values after the jump.
  if (!pinfo || setjmp(state.jump)) {
    png_destroy_read_struct(&png, pinfo ? &pinfo : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, png_read_bytes);
  // Raises libpng's default cap of a million pixels per side to the largest size the format
  // allows, which leaves the judgement to fits_decode_limit.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, pinfo);
  info.width = png_get_image_width(png, pinfo);
  info.height = png_get_image_height(png, pinfo);
  png_bytep exif = nullptr;
  png_uint_32 exif_size = 0;
  if (png_get_eXIf_1(png, pinfo, &exif_size, &exif) && exif)
    info.orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_size));
  if (raster) {
    const int color = png_get_color_type(png, pinfo);
    const int depth = png_get_bit_depth(png, pinfo);
    // The transformations are chosen from the stored format and must be set before
    // png_read_update_info. A palette image with a tRNS chunk comes out with four channels, a
    // 2-bit grey one without it as one 8-bit channel.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, pinfo, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_swap(png);  // native order on little-endian machines
    png_set_interlace_handling(png);
    png_read_update_info(png, pinfo);
    // Asked again after the update, because the transformations change both values. The limit is
    // then judged on the pixels as they will be allocated.
    const unsigned channels = png_get_channels(png, pinfo);
    const unsigned out_depth = png_get_bit_depth(png, pinfo);
    if (!fits_decode_limit(info.width, info.height, channels, out_depth)) {
      std::snprintf(state.message, sizeof state.message, "%s", kTooLarge.c_str());
      // This exit does not pass through the setjmp branch, so it has to free the libpng structs
      // itself.
      png_destroy_read_struct(&png, &pinfo, nullptr);
      return false;
    }
    // These four fields come first because row_bytes() is used right after them to size the buffer
    // and place the rows.
    raster->width = info.width;
    raster->height = info.height;
    raster->channels = static_cast<std::uint8_t>(channels);
    raster->depth = static_cast<std::uint8_t>(out_depth);
    raster->data.resize(raster->row_bytes() * info.height);
    rows.resize(info.height);
    // The pointers lead into raster->data, which must not be resized again until png_read_image is
    // done.
    for (std::uint32_t y = 0; y < info.height; ++y) rows[y] = raster->data.data() + raster->row_bytes() * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &pinfo, nullptr);
  return true;
}

Result<ImageInfo, std::string> png_probe(std::string_view bytes, Raster* raster) {
  PngRead state;
  state.bytes = bytes;
  ImageInfo info;
  std::vector<png_bytep> rows;
  if (!png_run(state, info, raster, rows)) return err(std::string(state.message[0] ? state.message : "invalid PNG"));
  return info;
}

struct PngWrite {
  std::string out;
  std::jmp_buf jump;
  char message[200] = {};
};

// Collects the encoded file in memory piece by piece. Nothing is held back elsewhere, so the flush
// callback has no work.
void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush_nothing(png_structp) {}
void png_write_fail(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text);
  std::longjmp(state->jump, 1);
}

bool png_write_run(PngWrite& state, const Raster& raster, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_write_fail, png_quiet);
  if (!png) return false;
  png_infop pinfo = png_create_info_struct(png);
  // The same scheme as in png_run: an error in a later libpng call comes back here with 1, and the
  // structs are freed once.
  if (!pinfo || setjmp(state.jump)) {
    png_destroy_write_struct(&png, pinfo ? &pinfo : nullptr);
    return false;
  }
  png_set_write_fn(png, &state, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, pinfo, raster.width, raster.height, 8,
               raster.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pinfo);
  // rows must already have raster.height entries, which encode_png sees to. The cast only
  // satisfies libpng's parameter type; writing does not change the pixels.
  for (std::uint32_t y = 0; y < raster.height; ++y)
    rows[y] = const_cast<png_bytep>(raster.data.data() + raster.row_bytes() * y);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pinfo);
  return true;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: jpeg_fail gets a pointer to this manager and casts it to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
// Takes libjpeg's warnings about damaged data as well as its traces. Ignoring them lets decoding
// go on with whatever libjpeg makes of the data.
void jpeg_quiet(j_common_ptr, int) {}

int jpeg_orientation(jpeg_decompress_struct& cinfo) {
  using namespace std::string_view_literals;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    // APP1 segments can also hold XMP, which the prefix rules out. The sv suffix keeps the two
    // zero bytes in the comparison. The first Exif segment decides, even when it yields 1.
    if (data.substr(0, 6) == "Exif\0\0"sv) return exif_orientation(data);
  }
  return 1;
}

bool jpeg_run(std::string_view bytes, JpegError& error, ImageInfo& info, Raster* raster) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&error.mgr);
  // The handlers are replaced after jpeg_std_error, which fills in the whole manager and would
  // overwrite them.
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_quiet;
  // Armed before the first libjpeg call that can fail. As in png_run, nothing in this function may
  // need a destructor, since the jump would skip it.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeLimitBytes);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Has to come before jpeg_read_header, which reads the markers. The length 0xFFFF keeps an APP1
  // segment whole, so exif_orientation sees all of it.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  info.width = cinfo.image_width;
  info.height = cinfo.image_height;
  info.orientation = jpeg_orientation(cinfo);
  if (raster) {
    // libjpeg converts YCCK to CMYK but neither of them to RGB, so both are decoded as four
    // channels and reduced to RGB below. The output space has to be set between jpeg_read_header
    // and jpeg_start_decompress.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    const unsigned in_channels = cmyk ? 4 : grey ? 1 : 3;
    // For CMYK this counts the four channels that are allocated first, not the three that remain
    // at the end.
    if (!fits_decode_limit(info.width, info.height, in_channels, 8)) {
      std::snprintf(error.message, sizeof error.message, "%s", kTooLarge.c_str());
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    jpeg_start_decompress(&cinfo);
    raster->width = cinfo.output_width;
    raster->height = cinfo.output_height;
    raster->channels = static_cast<std::uint8_t>(cinfo.output_components);
    raster->depth = 8;
    raster->data.resize(raster->row_bytes() * raster->height);
    while (cinfo.output_scanline < cinfo.output_height) {
      // jpeg_read_scanlines advances output_scanline, so the target row is worked out anew before
      // each call.
      JSAMPROW row = raster->data.data() + raster->row_bytes() * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    if (cmyk) {
      // Adobe writes CMYK inverted; the ink-free value is the colour.
      std::uint8_t* p = raster->data.data();
      const std::size_t pixels = std::size_t(raster->width) * raster->height;
      // Runs in place: a pixel's four bytes are read before its three are written, and 3 * i never
      // passes 4 * i. With stored values c = 200 and k = 128, red becomes 200 * 128 / 255 = 100.
      for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
        p[3 * i] = static_cast<std::uint8_t>(c * k / 255);
        p[3 * i + 1] = static_cast<std::uint8_t>(m * k / 255);
        p[3 * i + 2] = static_cast<std::uint8_t>(y * k / 255);
      }
      raster->channels = 3;
      raster->data.resize(pixels * 3);
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Result<ImageInfo, std::string> jpeg_probe(std::string_view bytes, Raster* raster) {
  JpegError error;
  ImageInfo info;
  if (!jpeg_run(bytes, error, info, raster)) return err(std::string(error.message[0] ? error.message : "invalid JPEG"));
  return info;
}

// ---- GIF ----

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Near the end fewer than n bytes are handed over. giflib takes a short count as a read error,
  // so a truncated file fails instead of being read past its end.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    DGifCloseFile(g, &e);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the address of src, so src must outlive the handle. The callers declare it before
// the handle, and it is therefore destroyed after it.
Result<GifHandle, std::string> gif_open(GifSource& src) {
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (!gif) return err(std::string(GifErrorString(error) ? GifErrorString(error) : "invalid GIF"));
  return GifHandle(gif);
}

std::string gif_error(const GifFileType* gif) {
  const char* text = GifErrorString(gif->Error);
  return text ? text : "invalid GIF";
}

// Skips the data of the image whose descriptor was just read.
bool gif_skip_image(GifFileType* gif) {
  int code_size = 0;
  GifByteType* block = nullptr;
  // Walks the compressed blocks without unpacking them; a null block marks the end of the image
  // data.
  if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
  while (block)
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  return true;
}

bool gif_skip_extension(GifFileType* gif, int* code, GifByteType** block) {
  if (DGifGetExtension(gif, code, block) == GIF_ERROR) return false;
  // Reads on to the null block that ends the extension, so that the next DGifGetRecordType starts
  // at a record.
  GifByteType* next = *block;
  while (next)
    if (DGifGetExtensionNext(gif, &next) == GIF_ERROR) return false;
  return true;
}

// The first frame drawn on the transparent canvas, RGBA.
Result<Raster, std::string> gif_decode(std::string_view bytes) {
  GifSource src{bytes};
  auto opened = VELLOX_TRY(gif_open(src));
  GifFileType* gif = opened.get();
  if (!fits_decode_limit(gif->SWidth, gif->SHeight, 4, 8)) return err(kTooLarge);
  Raster out;
  out.width = static_cast<std::uint32_t>(gif->SWidth);
  out.height = static_cast<std::uint32_t>(gif->SHeight);
  out.channels = 4;
  // Zero in all four channels is full transparency, which is what remains wherever the frame draws
  // nothing.
  out.data.assign(out.row_bytes() * out.height, 0);
  // No pixel index equals -1, so nothing is transparent until a graphics extension names an index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return err(gif_error(gif));
    if (type == TERMINATE_RECORD_TYPE) return err(std::string("GIF without an image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return err(gif_error(gif));
      // block[0] is the length, bit 0 of block[1] the transparency flag and block[4] the index. A
      // block of 4, 1, 0, 0, 7 makes index 7 transparent.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return err(gif_error(gif));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return err(gif_error(gif));
    const GifImageDesc& d = gif->Image;
    // The frame's own colour table goes before the global one. With neither, draw skips every
    // pixel.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (d.Width <= 0 || d.Height <= 0) return err(std::string("GIF frame without pixels"));
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    // Puts the line just read on the canvas at the given frame row. Rows and columns off the
    // canvas, the transparent index and indexes past the colour table are skipped.
    auto draw = [&](int row) {
      const long y = d.Top + row;
      if (y < 0 || y >= gif->SHeight) return;
      for (int x = 0; x < d.Width; ++x) {
        const long cx = d.Left + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (cx < 0 || cx >= gif->SWidth || index == transparent || !map || index >= map->ColorCount) continue;
        std::uint8_t* p = out.data.data() + (std::size_t(y) * out.width + std::size_t(cx)) * 4;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Lines arrive in stored order and are placed by pass. For a height of 10 the passes fill
      // rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = start[pass]; row < d.Height; row += step[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return err(gif_error(gif));
          draw(row);
        }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return err(gif_error(gif));
        draw(row);
      }
    }
    return out;
  }
}

Result<bool, std::string> gif_animated(std::string_view bytes) {
  GifSource src{bytes};
  auto opened = VELLOX_TRY(gif_open(src));
  GifFileType* gif = opened.get();
  // A frame that cannot be read still counts as an entry of the sequence,
  // which ends there.
  int frames = 0;
  for (;;) {
    GifRecordType type;
    // Damage after one complete frame counts as the second entry, so the answer is true; before
    // any frame it is false.
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return frames >= 1;
    if (type == TERMINATE_RECORD_TYPE) return false;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (!gif_skip_extension(gif, &code, &block)) return frames >= 1;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (++frames >= 2) return true;
    // If the first frame itself is damaged, the sequence ends with that single entry and the image
    // does not move.
    if (DGifGetImageDesc(gif) == GIF_ERROR || !gif_skip_image(gif)) return false;
  }
}

// ---- WebP ----

int webp_orientation(std::string_view bytes) {
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  // A container the demuxer does not accept costs only the orientation, because webp_probe has
  // already read the size.
  if (!demux) return 1;
  int orientation = 1;
  WebPChunkIterator it;
  if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) && WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

Result<ImageInfo, std::string> webp_probe(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK)
    return err(std::string("invalid WebP"));
  return ImageInfo{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                   webp_orientation(bytes)};
}

Result<Raster, std::string> webp_decode(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return err(std::string("invalid WebP"));
  Raster out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  out.channels = features.has_alpha ? 4 : 3;
  if (!fits_decode_limit(out.width, out.height, out.channels, 8)) return err(kTooLarge);
  // The decoder writes straight into this buffer, so it gets the full size and the row length as
  // its stride.
  out.data.resize(out.row_bytes() * out.height);
  const int stride = static_cast<int>(out.row_bytes());
  const uint8_t* done = features.has_alpha
                            ? WebPDecodeRGBAInto(data, bytes.size(), out.data.data(), out.data.size(), stride)
                            : WebPDecodeRGBInto(data, bytes.size(), out.data.data(), out.data.size(), stride);
  if (!done) return err(std::string("WebP data could not be decoded"));
  return out;
}

}  // namespace

Result<ImageInfo, std::string> probe_image(ImageKind kind, std::string_view bytes) {
  switch (kind) {
    case ImageKind::Png: return png_probe(bytes, nullptr);
    case ImageKind::Jpeg: return jpeg_probe(bytes, nullptr);
    case ImageKind::Gif: {
      GifSource src{bytes};
      auto opened = VELLOX_TRY(gif_open(src));
      // This is the logical screen, the same canvas that gif_decode allocates, so probing and
      // decoding give the same size.
      return ImageInfo{static_cast<std::uint32_t>(opened.get()->SWidth),
                       static_cast<std::uint32_t>(opened.get()->SHeight), 1};
    }
    case ImageKind::WebP: return webp_probe(bytes);
    case ImageKind::Bmp: {
      // The bitmap reader has no separate header pass; it is cheap enough.
      auto raster = decode_bmp(bytes);
      if (!raster) return err(std::string("invalid or unsupported bitmap"));
      return ImageInfo{raster->width, raster->height, 1};
    }
  }
  return err(std::string("unknown image kind"));
}

Result<Raster, std::string> decode_image(ImageKind kind, std::string_view bytes) {
  Raster raster;
  switch (kind) {
    case ImageKind::Png: {
      // The pixels arrive through the pointer. The ImageInfo and its orientation are dropped here,
      // so the raster comes back as stored, not turned.
      VELLOX_TRY(png_probe(bytes, &raster));
      return raster;
    }
    case ImageKind::Jpeg: {
      VELLOX_TRY(jpeg_probe(bytes, &raster));
      return raster;
    }
    case ImageKind::Gif: return gif_decode(bytes);
    case ImageKind::WebP: return webp_decode(bytes);
    case ImageKind::Bmp: {
      auto decoded = decode_bmp(bytes);
      if (!decoded) return err(std::string("invalid or unsupported bitmap"));
      return std::move(*decoded);
    }
  }
  return err(std::string("unknown image kind"));
}

Result<bool, std::string> is_animated_image(ImageKind kind, std::string_view bytes) {
  switch (kind) {
    case ImageKind::WebP:
      // The flags byte is at offset 20, after 12 bytes of RIFF header, the chunk name and its
      // 4-byte size. The length test must come first, since substr throws when fewer than 12 bytes
      // are there.
      return bytes.size() >= 21 && bytes.substr(12, 4) == "VP8X" && (static_cast<unsigned char>(bytes[20]) & 2) != 0;
    case ImageKind::Gif: return gif_animated(bytes);
    case ImageKind::Png:
    case ImageKind::Jpeg:
    case ImageKind::Bmp: return false;
  }
  return false;
}

Result<std::string, std::string> encode_png(const Raster& raster) {
  // png_write_run relies on these checks: it declares a depth of 8 and treats whatever is not four
  // channels as RGB.
  if (raster.depth != 8 || (raster.channels != 3 && raster.channels != 4) || raster.width == 0 || raster.height == 0)
    return err(std::string("only 8-bit RGB or RGBA pixels can be written as PNG"));
  PngWrite state;
  std::vector<png_bytep> rows(raster.height);
  if (!png_write_run(state, raster, rows)) return err(std::string(state.message[0] ? state.message : "PNG encoder failed"));
  return std::move(state.out);
}

Result<std::string, std::string> encode_webp_lossless(const Raster& raster) {
  if (raster.depth != 8 || (raster.channels != 3 && raster.channels != 4))
    return err(std::string("only 8-bit RGB or RGBA pixels can be written as WebP"));
  // Also keeps the casts to int below in range: the widest RGBA row has 16383 * 4 = 65532 bytes.
  if (raster.width == 0 || raster.height == 0 || raster.width > WEBP_MAX_DIMENSION || raster.height > WEBP_MAX_DIMENSION)
    return err(std::string("image dimensions exceed the WebP limit of 16383 pixels"));
  uint8_t* out = nullptr;
  const int stride = static_cast<int>(raster.row_bytes());
  const size_t size = raster.channels == 4
                          ? WebPEncodeLosslessRGBA(raster.data.data(), static_cast<int>(raster.width),
                                                   static_cast<int>(raster.height), stride, &out)
                          : WebPEncodeLosslessRGB(raster.data.data(), static_cast<int>(raster.width),
                                                  static_cast<int>(raster.height), stride, &out);
  if (size == 0 || !out) {
    WebPFree(out);
    return err(std::string("WebP encoder failed"));
  }
  // The output belongs to libwebp, so it is copied before WebPFree releases it.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

}  // namespace vellox::images
