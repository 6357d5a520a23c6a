#pragma once
// A memo as HTML, for printing and export: a text line becomes one
// paragraph or heading with a few inline rules (bold, web links, a bullet
// mark); an image line becomes a figure whose picture is embedded as a
// data: URL from ".assets", or a visible placeholder. Every text taken from
// the memo is escaped, links are only ever http or https addresses, and
// nothing from a memo can become markup or script.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/root_folder.h"

namespace vellox::images {

enum class ImageLoadFailure { ImageMissing, WebAddress, OutsideFolder, UnknownKind, ReadFailed };

// The placeholder's message of a failure.
std::string_view image_failure_message(ImageLoadFailure failure);

struct RenderedHtml {
  std::string html;
  bool uses_web_images = false;
};

struct LoadedImage {
  std::string bytes;
  std::string mime;
};

// export: web addresses become links and web images are referenced;
// otherwise (print) both stay out. The images are read beneath the
// storage's root (under): an image reached through a link that leads out
// of the storage is not read, and shows as a placeholder.
RenderedHtml render_memo_html(platform::Under under, const std::filesystem::path& storage_root,
                              const std::vector<std::string>& lines, bool export_mode);
std::string render_line_html(std::string_view line, bool title, bool links);
RenderedHtml render_image_line(platform::Under under, const std::filesystem::path& storage_root, std::string_view line,
                               bool export_mode);
std::variant<LoadedImage, ImageLoadFailure> load_image_for_html(platform::Under under,
                                                               const std::filesystem::path& storage_root,
                                                               std::string_view target);
std::string render_web_image_figure(std::string_view url, std::string_view alt);
std::string render_no_image_placeholder(std::string_view message, bool hidden);

// Byte ranges [start, end) of the bold runs, markers included.
std::vector<std::pair<std::size_t, std::size_t>> split_bold_runs(std::string_view text);
// Byte ranges of the web addresses of a text, found whether or not they
// become links.
std::vector<std::pair<std::size_t, std::size_t>> find_web_addresses(std::string_view text);

// The memo's title without its markup; not escaped.
std::string plain_title(const std::vector<std::string>& lines);

std::string escape_html(std::string_view text);
void push_escaped_html(std::string& out, char32_t c);
std::string encode_base64(std::string_view bytes);
bool is_web_url(std::string_view text);

}  // namespace vellox::images
