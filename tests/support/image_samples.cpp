/*
 * Makes whole image files in memory as byte strings, and for bitmaps also the raster a decoder
 * should give back. PNG, JPEG, GIF and WebP pixels go through encoders, while PNG chunks, the EXIF
 * block and the bitmaps are put together byte by byte with two integer writers. The JPEG and WebP
 * builders draw on the same gradient that tests can ask for. One EXIF block serves both PNG, as an
 * eXIf chunk, and JPEG, as an APP1 segment.
 */
#include "support/image_samples.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "images/codecs.h"

namespace vellox::testing {

namespace {

// Lowest byte first, and bits above the given count are dropped: 0x0112 in 2 bytes gives 12 01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The length counts the data alone, while the CRC covers type and data, so an empty chunk still
// takes 12 bytes.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put_be(out, data.size(), 4);
  out += type + data;
  put_be(out, crc32(type + data), 4);
  return out;
}

}  // namespace

images::Raster gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
  images::Raster r;
  r.width = w;
  r.height = h;
  r.channels = channels;
  r.data.resize(r.row_bytes() * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = r.data.data() + (std::size_t(y) * w + x) * channels;
      // Dividing by w - 1 makes the last column reach 255: a width of 3 gives 0, 127, 255. A width
      // or height of 1 divides by 1 instead of zero.
      const std::uint8_t v[4] = {static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1)),
                                 static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1)),
                                 static_cast<std::uint8_t>((x + y) % 256), 200};
      // Grey with alpha takes the constant 200 as its second channel; three or four channels are a
      // prefix of v, so channels must not exceed 4.
      if (channels == 1) p[0] = v[0];
      else if (channels == 2) p[0] = v[0], p[1] = v[3];
      else std::memcpy(p, v, channels);
    }
  return r;
}

std::vector<std::uint8_t> pixel(const images::Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.data.data() + (std::size_t(y) * r.width + x) * r.channels;
  return std::vector<std::uint8_t>(p, p + r.channels);
}

// Comes to 26 bytes: an 8-byte header, a 2-byte count, one 12-byte entry and the 4-byte offset of
// the next directory.
std::string exif_block(int orientation) {
  std::string t = "II*";
  t.push_back('\0');
  put_le(t, 8, 4);       // first directory
  put_le(t, 1, 2);       // one entry
  put_le(t, 0x0112, 2);  // Orientation
  put_le(t, 3, 2);       // SHORT
  put_le(t, 1, 4);       // one value
  put_le(t, static_cast<std::uint64_t>(orientation), 2);
  // A SHORT fills only half of the 4-byte value field; this pads the rest.
  put_le(t, 0, 2);
  put_le(t, 0, 4);  // no next directory
  return t;
}

// The orientation is spliced into the finished file, since the encoder is given only pixels; 0
// leaves the file as encoded.
std::string png_bytes(const images::Raster& raster, int exif_orientation) {
  images::Raster rgb = raster;
  if (rgb.channels == 1 || rgb.channels == 2) {
    // The encoder takes RGB(A): widen grey.
    images::Raster wide;
    wide.width = rgb.width;
    wide.height = rgb.height;
    wide.channels = rgb.channels == 1 ? 3 : 4;
    for (std::size_t i = 0; i < std::size_t(rgb.width) * rgb.height; ++i) {
      const std::uint8_t g = rgb.data[i * rgb.channels];
      wide.data.insert(wide.data.end(), {g, g, g});
      if (rgb.channels == 2) wide.data.push_back(rgb.data[i * 2 + 1]);
    }
    rgb = std::move(wide);
  }
  auto png = images::encode_png(rgb);
  if (!png) throw std::runtime_error(png.error());
  if (exif_orientation == 0) return *png;
  // eXIf goes before the image data: after the 8-byte signature and IHDR.
  const std::size_t after_ihdr = 8 + 8 + 13 + 4;
  // after_ihdr is 33. A whole chunk inserted between two others leaves their CRCs valid.
  return png->substr(0, after_ihdr) + png_chunk("eXIf", exif_block(exif_orientation)) + png->substr(after_ihdr);
}

std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be(ihdr, w, 4);
  put_be(ihdr, h, 4);
  // The length is given because the bytes include zeros, where a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  out += png_chunk("IHDR", ihdr);
  out += png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  out += png_chunk("IEND", "");
  return out;
}

std::string jpeg_bytes(std::uint32_t w, std::uint32_t h, int exif_orientation) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // Set before jpeg_create_compress, which already reports through it. The standard handler ends
  // the process on a fatal error.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates one itself; out and size are final only after
  // jpeg_finish_compress, and freeing the buffer is left to this function.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space already set, as the defaults follow from it; the quality comes after, or
  // the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers may only be written between jpeg_start_compress and the first scanline.
  if (exif_orientation != 0) {
    const std::string app1 = std::string("Exif\0\0", 6) + exif_block(exif_orientation);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  const images::Raster g = gradient(w, h, 3);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(g.data.data() + g.row_bytes() * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  free(out);
  return bytes;
}

namespace {
// UserData is the string given to EGifOpen; giflib takes a returned count other than n as a failed
// write.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}
}  // namespace

// Each frame moves the diagonal stripes on by one colour: the top left pixel is index 0 in the
// first frame and 1 in the second.
std::string gif_bytes(std::uint32_t w, std::uint32_t h, int frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 2, 0, map);
  std::vector<GifPixelType> line(w);
  for (int f = 0; f < frames; ++f) {
    const GifByteType gce[4] = {0, 10, 0, 0};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x + y + f) % 4);
      EGifPutLine(gif, line.data(), static_cast<int>(w));
    }
  }
  // Closing writes the trailer, so out is complete only after this.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

std::string webp_bytes(std::uint32_t w, std::uint32_t h, bool animated) {
  const images::Raster g = gradient(w, h, 4);
  if (!animated) {
    auto bytes = images::encode_webp_lossless(g);
    if (!bytes) throw std::runtime_error(bytes.error());
    return *bytes;
  }
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(w), static_cast<int>(h), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.method = 0;
  for (int f = 0; f < 2; ++f) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Makes the import fill pic.argb, which the change to the second frame writes to.
    pic.use_argb = 1;
    pic.width = static_cast<int>(w);
    pic.height = static_cast<int>(h);
    WebPPictureImportRGBA(&pic, g.data.data(), static_cast<int>(g.row_bytes()));
    if (f == 1) WebPPictureImportRGBA(&pic, gradient(w, h, 4).data.data(), static_cast<int>(g.row_bytes()));
    // The mask leaves the alpha byte alone: the first pixel goes from 0xC8000000 to 0xC8FFFFFF.
    if (f == 1) pic.argb[0] ^= 0x00FFFFFF;  // a visible change, so the frame is kept
    WebPAnimEncoderAdd(enc, &pic, f * 100, &config);
    WebPPictureFree(&pic);
  }
  // A null frame marks the end time, so the second frame runs from 100 to 200 ms.
  WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

// ---- bitmaps ----

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Both the file's colour table and the expected pixels come from here, so they agree; index 1 is
// 17, 40, 246.
Rgb palette_colour(unsigned i) {
  return Rgb{static_cast<std::uint8_t>(i * 17 % 256), static_cast<std::uint8_t>(i * 40 % 256),
             static_cast<std::uint8_t>(255 - i * 9 % 256)};
}

// Widens a value of the given number of bits to 8, rounding to nearest: 17 of 5 bits is (4335 +
// 15) / 31 = 140, and 31 is 255.
std::uint8_t scale(std::uint32_t v, int bits) { return static_cast<std::uint8_t>((v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1)); }

}  // namespace

// The expected raster and the pixel bytes are filled in the same loops from the same values. The
// pixels are built before the headers, which record their size. Run-length data is written
// bottom-up from palette indices, so it needs a positive height and at most 8 bits per pixel.
BmpSample bmp_sample(const BmpSpec& spec) {
  const std::uint32_t w = static_cast<std::uint32_t>(spec.width);
  const std::uint32_t h = static_cast<std::uint32_t>(spec.height < 0 ? -spec.height : spec.height);
  const bool top_down = spec.height < 0;
  const bool palette = spec.bits <= 8;
  const unsigned colours = palette ? (1u << spec.bits) : 0;
  const bool rle = spec.compression == 1 || spec.compression == 2;
  const bool masks = spec.compression == 3;

  BmpSample sample;
  images::Raster& ex = sample.expected;
  ex.width = w;
  ex.height = h;
  ex.channels = spec.alpha_mask ? 4 : 3;
  ex.data.assign(ex.row_bytes() * h, 0);

  // What each pixel holds: its palette index, or the colour a direct pixel
  // stores, with the value the decoder must give back.
  auto index_at = [&](std::uint32_t x, std::uint32_t y) { return (x + 2 * y) % colours; };
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = ex.data.data() + (std::size_t(y) * w + x) * ex.channels;
    p[0] = r, p[1] = g, p[2] = b;
    if (ex.channels == 4) p[3] = a;
  };

  std::string pixels;
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which gives 12 bytes, 3 of them
  // padding.
  const std::uint32_t stride = (w * spec.bits + 31) / 32 * 4;
  if (rle) {
    const bool four = spec.compression == 2;
    for (std::uint32_t row = 0; row < h; ++row) {  // bottom-up
      const std::uint32_t y = h - 1 - row;
      // An absolute run needs at least 3 pixels, as 0 to 2 after a zero byte are escape codes; the
      // count is one byte, so w must not exceed 255.
      if (row == 0 && w >= 3) {
        // Absolute mode for one row, padded to a word.
        pixels.push_back(0);
        pixels.push_back(static_cast<char>(w));
        std::string run;
        for (std::uint32_t x = 0; x < w; ++x) {
          const unsigned i = index_at(x, y);
          if (four) {
            if (x % 2 == 0) run.push_back(static_cast<char>(i << 4));
            else run.back() = static_cast<char>(run.back() | i);
          } else {
            run.push_back(static_cast<char>(i));
          }
        }
        if (run.size() % 2) run.push_back(0);
        pixels += run;
      } else {
        for (std::uint32_t x = 0; x < w; ++x) {
          const unsigned i = index_at(x, y);
          pixels.push_back(1);
          pixels.push_back(static_cast<char>(four ? (i << 4 | i) : i));
        }
      }
      for (std::uint32_t x = 0; x < w; ++x) {
        const Rgb c = palette_colour(index_at(x, y));
        put(x, y, c.r, c.g, c.b, 255);
      }
      // Ends the row; the 0, 1 after the last row ends the bitmap.
      pixels += std::string("\0\0", 2);
    }
    pixels += std::string("\0\1", 2);
  } else {
    for (std::uint32_t row = 0; row < h; ++row) {
      const std::uint32_t y = top_down ? row : h - 1 - row;
      std::string line(stride, '\0');
      for (std::uint32_t x = 0; x < w; ++x) {
        if (palette) {
          const unsigned i = index_at(x, y);
          const std::size_t bit = std::size_t(x) * spec.bits;
          // Leftmost pixels take the highest bits: with 4 bits, x = 1 gives bit 4 and a shift of
          // 0, the low half of byte 0.
          line[bit / 8] = static_cast<char>(line[bit / 8] | (i << (8 - spec.bits - bit % 8)));
          const Rgb c = palette_colour(i);
          put(x, y, c.r, c.g, c.b, 255);
        } else if (spec.bits == 24) {
          const std::uint8_t r = static_cast<std::uint8_t>(x * 50), g = static_cast<std::uint8_t>(y * 60), b = 100;
          line[x * 3] = static_cast<char>(b), line[x * 3 + 1] = static_cast<char>(g), line[x * 3 + 2] = static_cast<char>(r);
          put(x, y, r, g, b, 255);
        } else if (spec.bits == 16) {
          // 5-5-5 without masks, 5-6-5 with them.
          const std::uint32_t r = (x * 7) % 32, g = (y * 9) % (masks ? 64 : 32), b = 17;
          // At x = 1, y = 1 with masks, r = 7, g = 9 and b = 17 pack to 0x3931, stored as 31 39.
          const std::uint32_t v = masks ? (r << 11 | g << 5 | b) : (r << 10 | g << 5 | b);
          line[x * 2] = static_cast<char>(v & 0xFF), line[x * 2 + 1] = static_cast<char>(v >> 8);
          put(x, y, scale(r, 5), scale(g, masks ? 6 : 5), scale(b, 5), 255);
        } else {  // 32
          const std::uint8_t r = static_cast<std::uint8_t>(x * 50), g = static_cast<std::uint8_t>(y * 60), b = 7,
                             a = static_cast<std::uint8_t>(128 + x);
          line[x * 4] = static_cast<char>(b), line[x * 4 + 1] = static_cast<char>(g), line[x * 4 + 2] = static_cast<char>(r),
          line[x * 4 + 3] = static_cast<char>(a);
          // Without an alpha mask the raster has three channels and put drops a.
          put(x, y, r, g, b, a);
        }
      }
      pixels += line;
    }
  }

  std::string header;
  put_le(header, spec.header, 4);
  // This header has 16-bit sizes and no sign for top-down rows, so it needs a positive height.
  if (spec.header == 12) {
    put_le(header, w, 2);
    put_le(header, h, 2);
    put_le(header, 1, 2);
    put_le(header, spec.bits, 2);
  } else {
    put_le(header, static_cast<std::uint32_t>(spec.width), 4);
    // A negative height marks top-down rows; the cast keeps its bits, so -2 is written as FE FF FF
    // FF.
    put_le(header, static_cast<std::uint32_t>(spec.height), 4);
    put_le(header, 1, 2);
    put_le(header, spec.bits, 2);
    put_le(header, spec.compression, 4);
    put_le(header, pixels.size(), 4);
    put_le(header, 2835, 4);
    put_le(header, 2835, 4);
    put_le(header, 0, 4);  // colours used: all
    put_le(header, 0, 4);
    if (spec.header >= 52) {
      const bool five65 = masks && spec.bits == 16;
      put_le(header, masks ? (five65 ? 0xF800 : 0xFF0000) : 0, 4);
      put_le(header, masks ? (five65 ? 0x07E0 : 0xFF00) : 0, 4);
      put_le(header, masks ? (five65 ? 0x001F : 0xFF) : 0, 4);
    }
    if (spec.header >= 56) put_le(header, spec.alpha_mask ? 0xFF000000u : 0, 4);
    header.resize(spec.header, '\0');
  }
  std::string extra;
  // A 40-byte header has no room for masks, so they follow it, ahead of the pixels.
  if (masks && spec.header == 40) {
    const bool five65 = spec.bits == 16;
    put_le(extra, five65 ? 0xF800 : 0xFF0000, 4);
    put_le(extra, five65 ? 0x07E0 : 0xFF00, 4);
    put_le(extra, five65 ? 0x001F : 0xFF, 4);
  }
  for (unsigned i = 0; i < colours; ++i) {
    const Rgb c = palette_colour(i);
    extra.push_back(static_cast<char>(c.b));
    extra.push_back(static_cast<char>(c.g));
    extra.push_back(static_cast<char>(c.r));
    if (spec.header != 12) extra.push_back(0);
  }
  // The file header takes 14 bytes: the default spec puts its pixels at 14 + 40 = 54, and its 24
  // pixel bytes make a file of 78.
  const std::uint32_t offset = 14 + static_cast<std::uint32_t>(header.size() + extra.size());
  std::string file = "BM";
  put_le(file, offset + pixels.size(), 4);
  put_le(file, 0, 4);
  put_le(file, offset, 4);
  sample.bytes = file + header + extra + pixels;
  return sample;
}

}  // namespace vellox::testing
