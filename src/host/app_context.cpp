#include "host/app_context.h"

#include <algorithm>
#include <cctype>
#include <utility>

#ifndef VELLOX_VERSION
// Applies only when the build defines no version itself.
#define VELLOX_VERSION "1.1.0"
#endif

namespace vellox::host {

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char holds for
// non-ASCII bytes where char is signed.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string PageOrigin::url_of(std::string_view asset_path) const {
  while (!asset_path.empty() && asset_path.front() == '/') asset_path.remove_prefix(1);
  return text() + "/" + std::string(asset_path);
}

std::string PageOrigin::text() const { return scheme + "://" + host; }

bool PageOrigin::contains(std::string_view uri) const {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !iequals(uri.substr(0, colon), scheme)) return false;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // A port or a user part makes it another origin, or a trick to look like
  // this one ("localhost@elsewhere").
  if (!iequals(authority, host)) return false;
  return end == std::string_view::npos || rest[end] == '/';
}

// The pointer leads into the windows vector, so it holds only while that vector is left unchanged.
const WindowDecl* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string AppContext::csp_header() const {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
  }
  return out;
}

AppContext generated_context() {
  AppContext ctx;
  ctx.identity = AppIdentity{"Vellox", VELLOX_VERSION, "com.dorvanet.memo", "Vellox"};
  ctx.origin = PageOrigin{"vellox-app", "localhost"};
  ctx.image_scheme = "memoimg";

  WindowDecl main;
  main.label = "main";
  main.title = "Vellox";
  main.page = "index.html";
  main.inner_size = {1200, 780};
  main.visible = false;
  ctx.windows.push_back(std::move(main));

  // Calls travel through the script message channel, which no policy
  // governs; "ipc:" stays only as the one address the pages may connect to,
  // and no such scheme is served. Scripts added by the shell itself are user
  // scripts, outside the policy too, so script-src needs no digests.
  const std::string image_origin = ctx.image_scheme + "://localhost";
  ctx.csp = {
      {"default-src", "'self'"},
      {"base-uri", "'self'"},
      {"connect-src", "ipc: ipc://localhost"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: " + ctx.image_scheme + ": " + image_origin},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  ctx.permissions = default_permissions();
  return ctx;
}

// The result views a string literal, so it stays valid after the call and after path is gone.
std::string_view mime_type_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  };
  // Only the last path segment counts, so the dot in "v1.2/readme" is not taken for the start of
  // an extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name that ends in a dot has no extension and falls through to the default type.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : types)
      if (iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

// Both "html" and "htm" count, in any letter case, because the test goes through the type table.
bool is_html_path(std::string_view path) { return mime_type_for_path(path) == "text/html"; }

std::string_view missing_front_end_page() {
  return R"(<!doctype html>
<html lang="ko">
<head>
<meta charset="UTF-8">
<title>Vellox</title>
</head>
<body style="font-family: sans-serif; margin: 48px; color: #333">
<main id="vellox-front-end-missing">
<h1>Vellox</h1>
<p>화면이 빌드되지 않은 채로 만든 프로그램입니다.</p>
<p>The front end was not built: run <code>npm run build</code> in <code>ui/</code> (or <code>scripts/build.sh</code>) and build again.</p>
</main>
</body>
</html>
)";
}

}  // namespace vellox::host
