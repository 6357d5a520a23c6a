/*
 * Decodes a BMP held in memory into a raster of three channels, or four when an alpha mask is
 * present. The header is read and checked first, then channel masks, size limit and palette are
 * settled, and only then is the pixel buffer allocated. Run-length data and plain rows take
 * separate paths, but both write through the same output object, which stores rows top-down. A
 * failed check yields no image rather than a partial one.
 */
#include "images/bmp.h"

#include <array>
#include <bit>
#include <cstdint>

namespace vellox::images {

namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Reader {
  std::string_view b;
  // Subtracts instead of adding at + n, which could wrap for huge values. The read methods below
  // check nothing themselves, so callers must ask here first.
  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(b[at]); }
  // Multi-byte values are little-endian: bytes 34 12 read as 0x1234.
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u8(at) | u8(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
};

// One colour channel of a mask: where it sits and how wide it is.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // Splits a mask into shift and width: 0x7C00 gives shift 10 and 5 bits. A zero mask is a valid,
  // absent channel with 0 bits; a mask with gaps yields nothing.
  static std::optional<Channel> of(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    const std::uint32_t run = mask >> c.shift;
    // One run of ones plus 1 shares no bit with itself: 0x1F & 0x20 is 0, while 5 & 6 is 4 and is
    // refused. A full 32-bit run wraps to 0 and passes.
    if ((run & (run + 1)) != 0) return std::nullopt;  // not one run of bits
    c.bits = std::popcount(run);
    return c;
  }

  // Scales the channel to 0..255, rounding to nearest: 16 of 31 gives (4080 + 15) / 31 = 132, and
  // 31 gives 255. An absent channel reads as 0.
  std::uint8_t value(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Shifting a 32-bit 1 by 32 is undefined, so a full-width mask gets its maximum directly.
    const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // The product needs 64 bits, since a wide channel times 255 overflows 32.
    return static_cast<std::uint8_t>((std::uint64_t(v) * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top-down
  std::uint16_t bit_count = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colors_used = 0;
  std::optional<std::array<std::uint32_t, 4>> masks;  // r, g, b, a
};

// Reads the header that starts at byte 14, after the file header. Checks structure only;
// decode_bmp judges size, depth and compression.
std::optional<Header> read_header(const Reader& r) {
  Header h;
  if (!r.has(14, 4)) return std::nullopt;
  h.size = r.u32(14);
  // Covers the whole declared header, so the fixed offsets read below need no further checks once
  // the size is known.
  if (!r.has(14, h.size)) return std::nullopt;
  // The 12-byte header has unsigned 16-bit dimensions, hence no top-down form, and no compression
  // field, so the default kRgb stays.
  if (h.size == 12) {
    h.width = r.u16(18);
    h.height = r.u16(20);
    if (r.u16(22) != 1) return std::nullopt;
    h.bit_count = r.u16(24);
    return h;
  }
  if (h.size != 40 && h.size != 52 && h.size != 56 && h.size != 108 && h.size != 124) return std::nullopt;
  // The cast to signed keeps a negative height, which marks top-down rows.
  h.width = static_cast<std::int32_t>(r.u32(18));
  h.height = static_cast<std::int32_t>(r.u32(22));
  if (r.u16(26) != 1) return std::nullopt;
  h.bit_count = r.u16(28);
  h.compression = r.u32(30);
  h.colors_used = r.u32(46);
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    std::array<std::uint32_t, 4> m{};
    // Larger headers hold the masks inside, at the same offset 54 (14 + 40) where they follow a
    // 40-byte header; only the latter case needs its own bounds check.
    if (h.size >= 52) {
      for (int i = 0; i < 3; ++i) m[i] = r.u32(54 + 4 * i);
      if (h.size >= 56) m[3] = r.u32(66);
    } else {
      // An info header keeps its masks right after it.
      const std::size_t n = h.compression == kAlphaBitfields ? 4 : 3;
      if (!r.has(54, 4 * n)) return std::nullopt;
      for (std::size_t i = 0; i < n; ++i) m[i] = r.u32(54 + 4 * i);
    }
    h.masks = m;
  } else if (h.size >= 56 && h.compression == kRgb && (h.bit_count == 16 || h.bit_count == 32)) {
    // A v3+ header's alpha mask counts for uncompressed pixels too, as
    // writers of such files expect; the colour masks are the defaults then.
    if (const std::uint32_t a = r.u32(66); a != 0) {
      if (h.bit_count == 32) h.masks = std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, a};
    }
  }
  return h;
}

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

class Out {
 public:
  Out(std::uint32_t w, std::uint32_t h, bool alpha) {
    raster_.width = w;
    raster_.height = h;
    raster_.channels = alpha ? 4 : 3;
    raster_.data.assign(std::size_t(w) * h * raster_.channels, 0);
    if (alpha)
      for (std::size_t i = 3; i < raster_.data.size(); i += 4) raster_.data[i] = 255;
  }
  void put(std::uint32_t x, std::uint32_t y, Rgba c) {
    // No bounds check here: x and y must lie inside the raster.
    std::uint8_t* p = raster_.data.data() + (std::size_t(y) * raster_.width + x) * raster_.channels;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    if (raster_.channels == 4) p[3] = c.a;
  }
  Raster take() { return std::move(raster_); }

 private:
  Raster raster_;
};

// Run-length coded rows, always bottom-up. Pixels a delta or an early end
// skips stay black.
bool decode_rle(const Reader& r, std::size_t at, const Header& h, const std::vector<Rgba>& palette, Out& out) {
  const auto w = static_cast<std::uint32_t>(h.width);
  const auto height = static_cast<std::uint32_t>(h.height);
  const bool four = h.compression == kRle4;
  std::uint32_t x = 0, row = 0;  // row counted from the bottom
  // An index beyond the palette gives opaque black.
  auto colour = [&](std::uint32_t index) { return index < palette.size() ? palette[index] : Rgba{}; };
  auto put = [&](std::uint32_t index) {
    // Pixels outside the image are dropped, but x still advances, so an overlong run cannot write
    // into the next row.
    if (x < w && row < height) out.put(x, height - 1 - row, colour(index));
    ++x;
  };
  while (row < height) {
    if (!r.has(at, 2)) return false;
    const std::uint8_t count = r.u8(at), value = r.u8(at + 1);
    at += 2;
    if (count > 0) {
      // In 4-bit mode the two nibbles alternate, high first: count 5 with value 0x12 gives 1, 2,
      // 1, 2, 1.
      for (std::uint32_t i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      // The two offset bytes move right and up from the current position; x is not reset. A jump
      // past the top row ends the loop.
      if (!r.has(at, 2)) return false;
      x += r.u8(at);
      row += r.u8(at + 1);
      at += 2;
    } else {  // a literal run of `value` pixels, padded to a whole word
      // Five 4-bit pixels take 3 bytes, and the padding below advances by 4.
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      if (!r.has(at, bytes)) return false;
      for (std::uint32_t i = 0; i < value; ++i) {
        const std::uint8_t byte = r.u8(at + (four ? i / 2 : i));
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
      }
      at += bytes + (bytes % 2);
    }
  }
  return true;
}

}  // namespace

std::optional<Raster> decode_bmp(std::string_view bytes) {
  const Reader r{bytes};
  if (!r.has(0, 18) || bytes.substr(0, 2) != "BM") return std::nullopt;
  auto header = read_header(r);
  if (!header) return std::nullopt;
  Header& h = *header;

  const bool top_down = h.height < 0;
  // Negated in 64 bits, where even the lowest 32-bit height has a positive counterpart; the limit
  // below then refuses it.
  const std::int64_t rows = top_down ? -h.height : h.height;
  if (h.width <= 0 || rows <= 0 || rows > 0x7FFFFFFF) return std::nullopt;

  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  const bool masked = h.compression == kBitfields || h.compression == kAlphaBitfields;
  if (h.compression != kRgb && !rle && !masked) return std::nullopt;  // JPEG, PNG, CMYK, unknown
  if (rle && (top_down || h.bit_count != (h.compression == kRle8 ? 8 : 4))) return std::nullopt;
  if (masked && h.bit_count != 16 && h.bit_count != 32) return std::nullopt;
  switch (h.bit_count) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return std::nullopt;
  }

  std::array<std::optional<Channel>, 4> channels;
  if (h.masks) {
    // Explicit masks replace the defaults; one with gaps refuses the file. Without masks, 16-bit
    // pixels are read as 5-5-5 and 32-bit ones as 8-8-8 with the top byte ignored.
    for (int i = 0; i < 4; ++i) channels[i] = Channel::of((*h.masks)[i]);
    for (const auto& c : channels)
      if (!c) return std::nullopt;
  } else if (h.bit_count == 16) {
    channels = {Channel::of(0x7C00), Channel::of(0x03E0), Channel::of(0x001F), Channel::of(0)};
  } else if (h.bit_count == 32) {
    channels = {Channel::of(0xFF0000), Channel::of(0xFF00), Channel::of(0xFF), Channel::of(0)};
  }
  const bool alpha = h.bit_count >= 16 && channels[3] && channels[3]->bits > 0;
  // Must come before Out, which allocates the full pixel buffer from these dimensions.
  if (!fits_decode_limit(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(rows), alpha ? 4 : 3, 8))
    return std::nullopt;

  // The palette follows the header (and an info header's masks).
  std::vector<Rgba> palette;
  if (h.bit_count <= 8) {
    const std::size_t entry = h.size == 12 ? 3 : 4;
    // Zero colours used means the full palette for the depth, e.g. 16 entries at 4 bits.
    std::size_t count = h.colors_used ? h.colors_used : (std::size_t(1) << h.bit_count);
    if (count > 256) return std::nullopt;
    std::size_t at = 14 + h.size;
    if (h.size == 40 && masked) at += h.compression == kAlphaBitfields ? 16 : 12;
    if (!r.has(at, count * entry)) return std::nullopt;
    // Entries are stored blue, green, red; the fourth byte of the longer form is skipped.
    for (std::size_t i = 0; i < count; ++i, at += entry)
      palette.push_back(Rgba{r.u8(at + 2), r.u8(at + 1), r.u8(at), 255});
  }

  const std::size_t offset = r.u32(10);
  // Also keeps bytes.size() - offset below from wrapping.
  if (offset >= bytes.size()) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(h.width);
  const auto height = static_cast<std::uint32_t>(rows);
  Out out(w, height, alpha);
  if (rle) {
    if (!decode_rle(r, offset, h, palette, out)) return std::nullopt;
    return out.take();
  }

  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes.
  const std::uint64_t stride = (std::uint64_t(w) * h.bit_count + 31) / 32 * 4;
  // This one check covers every pixel read in the loop below, which has none of its own.
  if (stride * height > bytes.size() - offset) return std::nullopt;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::size_t base = offset + std::size_t(row * stride);
    const std::uint32_t y = top_down ? row : height - 1 - row;
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgba c;
      if (h.bit_count <= 8) {
        const std::size_t bit = std::size_t(x) * h.bit_count;
        const std::uint8_t byte = r.u8(base + bit / 8);
        // Leftmost pixels sit in the high bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0.
        const unsigned index = (byte >> (8 - h.bit_count - bit % 8)) & ((1u << h.bit_count) - 1);
        c = index < palette.size() ? palette[index] : Rgba{};
      } else if (h.bit_count == 24) {
        const std::size_t p = base + std::size_t(x) * 3;
        c = Rgba{r.u8(p + 2), r.u8(p + 1), r.u8(p), 255};
      } else {
        const std::uint32_t pixel = h.bit_count == 16 ? r.u16(base + std::size_t(x) * 2) : r.u32(base + std::size_t(x) * 4);
        c = Rgba{channels[0]->value(pixel), channels[1]->value(pixel), channels[2]->value(pixel),
                 alpha ? channels[3]->value(pixel) : std::uint8_t(255)};
      }
      out.put(x, y, c);
    }
  }
  return out.take();
}

}  // namespace vellox::images
