// A memo rendered as HTML for printing and export: whatever the memo holds,
// the document holds only the markup the renderer writes itself (a fixed
// set of elements and attributes, balanced), links and web images are only
// ever http or https addresses, and pictures come from ".assets" alone.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "images/html.h"
#include "platform/root_folder.h"
#include "images/html_document.h"
#include "memo/format.h"
#include "support/fuzz_support.h"

using namespace vellox;

namespace {

const std::map<std::string, std::set<std::string>, std::less<>> kAllowed = {
    {"p", {}},
    {"h1", {}},
    {"h2", {}},
    {"h3", {}},
    {"br", {}},
    {"strong", {}},
    {"span", {"class"}},
    {"a", {"href"}},
    {"figure", {"class"}},
    {"img", {"class", "src", "alt", "referrerpolicy"}},
    {"div", {"class", "role", "aria-label", "hidden"}},
    {"svg", {"width", "height", "viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
             "aria-hidden"}},
    {"rect", {"x", "y", "width", "height", "rx"}},
    {"circle", {"cx", "cy", "r"}},
    {"path", {"d"}},
};
constexpr std::string_view kOutside = "GIF89a outside the picture folder";

const std::string& outside_base64() {
  static const std::string text = images::encode_base64(kOutside);
  return text;
}

const std::set<std::string, std::less<>> kVoid = {"br", "img"};

bool starts_with_web_scheme(std::string_view value) {
  std::string lower(value.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Walks the markup of a rendered body: every '<' opens a tag of the set,
// every attribute is one of its element's and quoted, and tags nest.
void check_markup(std::string_view html, bool export_mode) {
  std::vector<std::string> open;
  std::size_t i = 0;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  while (i < html.size()) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    ++i;
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    std::size_t start = i;
    while (i < html.size() && is_name(html[i])) ++i;
    const std::string name(html.substr(start, i - start));
    const auto allowed = kAllowed.find(name);
    FUZZ_CHECK(allowed != kAllowed.end());
    bool self_closed = false;
    for (;;) {
      while (i < html.size() && html[i] == ' ') ++i;
      FUZZ_CHECK(i < html.size());
      if (html[i] == '>') break;
      if (html.substr(i, 2) == "/>") {
        self_closed = true;
        ++i;
        break;
      }
      FUZZ_CHECK(!closing);
      start = i;
      while (i < html.size() && is_name(html[i])) ++i;
      const std::string attribute(html.substr(start, i - start));
      FUZZ_CHECK(allowed->second.contains(attribute));
      if (i < html.size() && html[i] == '=') {
        FUZZ_CHECK(html.substr(i, 2) == "=\"");
        i += 2;
        const std::size_t end = html.find('"', i);
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view value = html.substr(i, end - i);
        FUZZ_CHECK(value.find('<') == std::string_view::npos);
        if (attribute == "href") FUZZ_CHECK(export_mode && starts_with_web_scheme(value));
        if (attribute == "src") {
          FUZZ_CHECK(value.starts_with("data:image/") || (export_mode && starts_with_web_scheme(value)));
          FUZZ_CHECK(value.find(outside_base64()) == std::string_view::npos);
        }
        i = end + 1;
      }
    }
    ++i;  // '>'
    if (closing) {
      FUZZ_CHECK(!open.empty() && open.back() == name);
      open.pop_back();
    } else if (!self_closed && !kVoid.contains(name)) {
      open.push_back(name);
    }
  }
  FUZZ_CHECK(open.empty());
}

// A storage whose ".assets" holds a picture, a file that is not one, a
// folder and a link, and a picture outside ".assets" that must never show.
const std::filesystem::path& storage_with_assets() {
  static const std::filesystem::path root = [] {
    const auto folder = fuzz::sandbox() / "html-storage";
    // A 1x1 GIF: the smallest picture every renderer accepts.
    static constexpr unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                            0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                            0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01,
                                            0x00, 0x3b};
    const std::string_view picture(reinterpret_cast<const char*>(gif), sizeof gif);
    fuzz::put_file(folder / ".assets/a.gif", picture);
    fuzz::put_file(folder / ".assets/text.png", "not a picture");
    std::filesystem::create_directories(folder / ".assets/folder.png");
    fuzz::put_file(folder / "outside.gif", kOutside);
    std::error_code ec;
    std::filesystem::create_symlink(folder / "outside.gif", folder / ".assets/link.gif", ec);
    return folder;
  }();
  return root;
}

// The storage's root folder, opened once, as a connected storage has it.
const platform::RootFolder& storage_folder() {
  static const std::shared_ptr<const platform::RootFolder> folder = [] {
    auto opened = platform::RootFolder::open(storage_with_assets());
    FUZZ_CHECK(opened.ok());
    return *opened;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto memo = memo::decode_memo_text(fuzz::as_text(data, size));
  if (!memo) return 0;
  for (const bool export_mode : {false, true}) {
    const auto rendered = images::render_memo_html(storage_folder(), storage_with_assets(), memo->lines, export_mode);
    check_markup(rendered.html, export_mode);
    if (!export_mode) FUZZ_CHECK(!rendered.uses_web_images);
    const std::string document =
        images::render_html_document(images::plain_title(memo->lines), rendered.html, rendered.uses_web_images);
    FUZZ_CHECK(document.find(rendered.html) != std::string::npos);
    const std::size_t title = document.find("<title>") + 7;
    FUZZ_CHECK(document.find('<', title) == document.find("</title>"));
  }
  return 0;
}
