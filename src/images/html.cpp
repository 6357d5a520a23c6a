/*
 * Turns the lines of a memo into HTML, with stored images embedded as data URLs, and derives a
 * plain-text title from the same lines. render_memo_html goes line by line: image lines become
 * figures, and other lines go through render_line_html, which settles the block tag and leaves
 * bold text and links to render_inline. Addresses and bold runs are passed around as half-open
 * byte ranges into the text. Content is escaped one character at a time as it is written. Export
 * mode turns on links and figures that point at web images.
 */
#include "images/html.h"

#include <algorithm>
#include <cctype>

#include "images/kind.h"
#include "storage/image_links.h"
#include "memo/format.h"
#include "platform/fs.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoImageIcon = R"svg(<svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="1.5"/><path d="M21 16l-5-5-9 9"/><path d="M3 3l18 18"/></svg>)svg";

constexpr std::string_view kStampPrefix = "<!-- vellox created: ";
constexpr std::string_view kStampSuffix = " -->";

// One UTF-8 character at byte i: its code point and length. A byte that
// starts no valid sequence counts as one character of its own.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // The mask strips the length bits from the first byte. For EA B0 80, 0xEA & 0x0F gives 0x0A, and
  // the two shifts by six bits make 0x2B0 and then 0xAC00.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = c << 6 | (b & 0x3F);
  }
  return {c, len};
}

// The character that ends at byte end.
std::pair<char32_t, std::size_t> char_before(std::string_view s, std::size_t end) {
  // end must be above 0. The search steps back over at most three continuation bytes. If the
  // sequence found there does not reach exactly to end, the last byte stands for itself.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [c, len] = char_at(s, start);
  if (start + len != end) return {static_cast<unsigned char>(s[end - 1]), 1};
  return {c, len};
}

// Characters that are cut from the end of an address. The asterisk is among them so that the
// closing ** of a bold run around an address stays outside the link.
bool is_trailing_punctuation(char32_t c) {
  switch (c) {
    case '.': case ',': case ':': case ';': case '!': case '?': case ')': case ']': case '}': case '>':
    case '"': case '\'': case '*': case 0x2019: case 0x201D: case 0x3001: case 0x3002: case 0x300D: case 0x300F:
      return true;
    default:
      return false;
  }
}

bool is_stamp_line(std::string_view line) {
  // The prefix ends and the suffix begins with a space, and the two may share it, hence the minus
  // 1. The shortest stamp line has 21 + 4 - 1 = 24 bytes.
  return line.size() >= kStampPrefix.size() + kStampSuffix.size() - 1 && line.starts_with(kStampPrefix) &&
         line.ends_with(kStampSuffix);
}

using Range = std::pair<std::size_t, std::size_t>;

// Both ranges exclude their end, so ranges that merely touch do not overlap.
bool overlaps(Range a, Range b) { return a.first < b.second && b.first < a.second; }

const Range* range_holding(const std::vector<Range>& ranges, std::size_t at) {
  for (const auto& r : ranges)
    if (at >= r.first && at < r.second) return &r;
  return nullptr;
}

std::string render_inline(std::string_view content, bool links) {
  // Looked up even when links is false, so that the same asterisks count as bold with and without
  // links.
  const std::vector<Range> addresses = find_web_addresses(content);
  std::vector<Range> bold;
  for (const Range& run : split_bold_runs(content)) {
    const Range open{run.first, run.first + 2}, close{run.second - 2, run.second};
    const bool clash = std::any_of(addresses.begin(), addresses.end(),
                                   [&](const Range& a) { return overlaps(open, a) || overlaps(close, a); });
    if (!clash) bold.push_back(run);
  }

  std::string out;
  bool bold_open = false;
  const Range* link_open = nullptr;
  for (std::size_t i = 0; i < content.size();) {
    const auto [c, len] = char_at(content, i);
    const std::size_t at = i;
    i += len;
    bool in_marker = false, wants_bold = false;
    for (const Range& run : bold) {
      if ((at >= run.first && at < run.first + 2) || (at >= run.second - 2 && at < run.second)) in_marker = true;
      else if (at >= run.first + 2 && at < run.second - 2) wants_bold = true;
    }
    // Marker characters produce no output and change no tag; the next visible character or the end
    // of the text does that.
    if (in_marker) continue;
    const Range* link = links ? range_holding(addresses, at) : nullptr;
    if (link != link_open) {
      if (bold_open) out += "</strong>";
      if (link_open) out += "</a>";
      bold_open = false;
      link_open = link;
      if (link) out += "<a href=\"" + escape_html(content.substr(link->first, link->second - link->first)) + "\">";
      if (wants_bold) {
        out += "<strong>";
        bold_open = true;
      }
    } else if (wants_bold && !bold_open) {
      out += "<strong>";
      bold_open = true;
    } else if (!wants_bold && bold_open) {
      out += "</strong>";
      bold_open = false;
    }
    push_escaped_html(out, c);
  }
  if (bold_open) out += "</strong>";
  if (link_open) out += "</a>";
  return out;
}

// Writes the code point in one to four bytes, the reverse of char_at: 0xAC00 becomes EA B0 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string_view image_failure_message(ImageLoadFailure failure) {
  switch (failure) {
    case ImageLoadFailure::ImageMissing: return "이미지를 찾을 수 없습니다";
    case ImageLoadFailure::WebAddress: return "웹 주소 이미지를 불러올 수 없습니다";
    case ImageLoadFailure::OutsideFolder: return "저장 폴더 밖의 이미지는 넣을 수 없습니다";
    case ImageLoadFailure::UnknownKind: return "지원하지 않는 형식입니다";
    case ImageLoadFailure::ReadFailed: return "이미지를 읽을 수 없습니다";
  }
  // Reached only with a value outside the enumeration.
  return "이미지를 찾을 수 없습니다";
}

// Both kinds of quotes are escaped too, so the result fits inside attribute values as well as
// between tags.
void push_escaped_html(std::string& out, char32_t c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: append_utf8(out, c);
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = char_at(text, i);
    // A byte that char_at cannot decode arrives as U+FFFD, so the output holds the replacement
    // character in its place.
    push_escaped_html(out, c);
    i += len;
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One or two bytes are left over and padded with = to four characters: "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_web_url(std::string_view text) {
  auto starts = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

std::vector<Range> find_web_addresses(std::string_view content) {
  // Lowered byte by byte, so the copy has the same length and its offsets also hold in content.
  std::string lower(content);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<Range> found;
  std::size_t from = 0;
  while (from < lower.size()) {
    const std::size_t s = lower.find("http", from);
    if (s == std::string::npos) break;
    std::size_t scheme = 0;
    if (lower.compare(s + 4, 3, "://") == 0) scheme = 7;
    else if (lower.compare(s + 4, 4, "s://") == 0) scheme = 8;
    if (scheme == 0) {
      from = s + 1;
      continue;
    }
    const std::size_t body = s + scheme;
    std::size_t t = body;
    while (t < content.size()) {
      const auto [c, len] = char_at(content, t);
      if (memo::is_unicode_white_space(c)) break;
      t += len;
    }
    // Nothing follows the scheme, so the search resumes one byte further on.
    if (t == body) {
      from = s + 1;
      continue;
    }
    std::size_t end = t;
    while (end > body) {
      const auto [c, len] = char_before(content, end);
      if (!is_trailing_punctuation(c)) break;
      end -= len;
    }
    // Without a host there is no address: nothing may be left after trimming, or a path, query or
    // fragment may start right away. The search goes on after the whole stretch, so each stretch
    // without white space yields at most one address.
    if (end > body && content[body] != '/' && content[body] != '?' && content[body] != '#') found.push_back({s, end});
    from = t;
  }
  return found;
}

// The ranges include both markers, come in ascending order and do not overlap. "a **b c** d" gives
// 2 to 9. White space right after the opening pair or right before the closing pair disqualifies
// that pair.
std::vector<Range> split_bold_runs(std::string_view text) {
  std::vector<Range> runs;
  std::size_t from = 0;
  while (true) {
    const std::size_t b = text.find("**", from);
    if (b == std::string_view::npos) break;
    if (b + 2 >= text.size()) break;
    const auto [c, clen] = char_at(text, b + 2);
    if (memo::is_unicode_white_space(c)) {
      from = b + 1;
      continue;
    }
    bool closed = false;
    // Starting after the first character makes sure a run has content.
    for (std::size_t look = b + 2 + clen;;) {
      const std::size_t e = text.find("**", look);
      if (e == std::string_view::npos) break;
      if (memo::is_unicode_white_space(char_before(text, e).first)) {
        look = e + 1;
        continue;
      }
      runs.push_back({b, e + 2});
      from = e + 2;
      closed = true;
      break;
    }
    // Moves on by one byte rather than two, so that in a row of three asterisks the second and
    // third are tried as a pair.
    if (!closed) from = b + 1;
  }
  return runs;
}

std::string render_line_html(std::string_view line, bool title, bool links) {
  // The line break keeps an empty paragraph from collapsing to no height.
  if (line.empty()) return "<p><br></p>";
  if (is_stamp_line(line)) return "<p>" + escape_html(line) + "</p>";
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  int level = 0;
  std::string_view content = line;
  bool bullet = false;
  // One to three hashes and a space make a heading. "#### x" stays a paragraph and keeps its
  // hashes.
  if (hashes >= 1 && hashes <= 3 && hashes < line.size() && line[hashes] == ' ') {
    level = static_cast<int>(hashes);
    content = line.substr(hashes + 1);
  } else if (line.size() >= 2 && line.starts_with("- ")) {
    bullet = true;
    content = line.substr(2);
  }
  // The title is h1 whatever its own level, but its hashes or its bullet dash have already been
  // taken off the content.
  const std::string tag = title ? "h1" : level > 0 ? "h" + std::to_string(level) : "p";
  std::string out = "<" + tag + ">";
  if (bullet) out += "<span class=\"bullet\">●</span>";
  out += render_inline(content, links);
  out += "</" + tag + ">";
  return out;
}

std::string render_no_image_placeholder(std::string_view message, bool hidden) {
  std::string out = "<div class=\"no-image\" role=\"img\" aria-label=\"";
  // The message goes in unescaped, here and in the span. The callers in this code pass the fixed
  // texts of image_failure_message; other text has to be escaped first.
  out += message;
  out += '"';
  if (hidden) out += " hidden";
  out += '>';
  out += kNoImageIcon;
  out += "<span>";
  out += message;
  out += "</span></div>";
  return out;
}

std::string render_web_image_figure(std::string_view url, std::string_view alt) {
  const std::string_view web_message = image_failure_message(ImageLoadFailure::WebAddress);
  // The address and the alternative text are escaped because they come from the memo. The
  // placeholder is put beside the image but hidden, and no-referrer keeps the browser from naming
  // the page it loads the image for.
  return "<figure class=\"image\"><img class=\"web-image\" src=\"" + escape_html(url) + "\" alt=\"" +
         (alt.empty() ? std::string(web_message) : escape_html(alt)) + "\" referrerpolicy=\"no-referrer\">" +
         render_no_image_placeholder(web_message, true) + "</figure>";
}

std::variant<LoadedImage, ImageLoadFailure> load_image_for_html(platform::Under under, const fs::path& storage_root,
                                                               std::string_view target) {
  if (storage::has_url_scheme(target)) return is_web_url(target) ? ImageLoadFailure::WebAddress : ImageLoadFailure::OutsideFolder;
  std::string_view name = target;
  // Only the last part of the path counts: "../x/photo.png" is looked up as "photo.png" in
  // .assets. A target that ends in a slash leaves an empty name, which is refused next.
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.empty() || storage::is_blank_or_dots(name)) return ImageLoadFailure::ImageMissing;
  const fs::path file = storage_root / ".assets" / std::string(name);
  // A ".assets" that is a link leading out of the storage holds none of its
  // images: what lies there is not read.
  const auto failure_of = [](const IoError& e, ImageLoadFailure otherwise) {
    return e.kind() == IoKind::OutsideRoot ? ImageLoadFailure::OutsideFolder : otherwise;
  };
  // A link in place of the image is not followed, and whatever is not a plain file counts as
  // missing.
  auto st = platform::stat_path(under, file, /*follow_links=*/false);
  if (!st) return failure_of(st.error(), ImageLoadFailure::ImageMissing);
  if (st->type != platform::EntryType::File) return ImageLoadFailure::ImageMissing;
  auto bytes = platform::read_file(under, file);
  if (!bytes) return failure_of(bytes.error(), ImageLoadFailure::ReadFailed);
  // The kind comes from the content, not from the file name, so a wrong extension does no harm to
  // the MIME type.
  const auto kind = sniff_image_kind(*bytes);
  if (!kind) return ImageLoadFailure::UnknownKind;
  return LoadedImage{std::move(bytes).value(), std::string(mime_type(kind))};
}

RenderedHtml render_image_line(platform::Under under, const fs::path& storage_root, std::string_view line,
                               bool export_mode) {
  // The line must already have passed memo::is_image_line, since a missing "](" is not handled
  // here. For "![cat](a.png)" close is 5, the alternative text is the 3 bytes from 2, and the
  // target is the 5 bytes from 7, without the last parenthesis.
  const std::size_t close = line.find("](", 2);
  const std::string_view alt = line.substr(2, close - 2);
  const std::string_view target = line.substr(close + 2, line.size() - 1 - (close + 2));
  // Outside export mode a web address goes on to load_image_for_html, which refuses it, so the
  // line shows the placeholder.
  if (export_mode && is_web_url(target)) return RenderedHtml{render_web_image_figure(target, alt), true};
  auto loaded = load_image_for_html(under, storage_root, target);
  if (auto* image = std::get_if<LoadedImage>(&loaded)) {
    std::string out = "<figure class=\"image\"><img src=\"data:" + image->mime + ";base64,";
    out += encode_base64(image->bytes);
    out += "\" alt=\"" + escape_html(alt) + "\"></figure>";
    return RenderedHtml{std::move(out), false};
  }
  return RenderedHtml{"<figure class=\"image\">" +
                          render_no_image_placeholder(image_failure_message(std::get<ImageLoadFailure>(loaded)), false) +
                          "</figure>",
                      false};
}

RenderedHtml render_memo_html(platform::Under under, const fs::path& storage_root, const std::vector<std::string>& lines,
                              bool export_mode) {
  RenderedHtml out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (memo::is_image_line(lines[i])) {
      RenderedHtml figure = render_image_line(under, storage_root, lines[i], export_mode);
      out.html += figure.html;
      // One web image anywhere in the memo is enough to set the flag for the whole result.
      out.uses_web_images = out.uses_web_images || figure.uses_web_images;
    } else {
      // Only the first line can be the title. If it is an image line it becomes a figure, and no
      // later line takes its place.
      out.html += render_line_html(lines[i], i == 0, export_mode);
    }
    out.html += '\n';
  }
  return out;
}

std::string plain_title(const std::vector<std::string>& lines) {
  std::string title = memo::find_memo_title(lines);
  std::size_t hashes = 0;
  while (hashes < title.size() && title[hashes] == '#') ++hashes;
  // Up to six hashes are dropped here, while render_line_html takes one to three as a heading. The
  // dash is tested afterwards, so "# - x" loses both and becomes "x".
  if (hashes >= 1 && hashes <= 6 && hashes < title.size() && title[hashes] == ' ') title.erase(0, hashes + 1);
  if (title.size() >= 2 && title.starts_with("- ")) title.erase(0, 2);
  std::string out;
  const auto runs = split_bold_runs(title);
  // Copies byte by byte and leaves out the bold markers, so "**A** b" becomes "A b". The markers
  // are ASCII, so no longer character is split.
  for (std::size_t i = 0; i < title.size(); ++i) {
    const bool marker = std::any_of(runs.begin(), runs.end(), [&](const Range& r) {
      return (i >= r.first && i < r.first + 2) || (i >= r.second - 2 && i < r.second);
    });
    if (!marker) out.push_back(title[i]);
  }
  return out;
}

}  // namespace vellox::images
