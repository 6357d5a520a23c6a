#include "shell/gtk/schemes.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <unordered_map>

#include "dispatch/runtime.h"
#include "images/kind.h"
#include "images/memoimg.h"
#include "shell/gtk/assets.h"

namespace vellox::shell {

namespace {

// Decompressed once per asset and kept: the same page and scripts are asked
// for by every window. Main thread only, as are the scheme callbacks.
GBytes* decompressed(const EmbeddedAsset& asset) {
  static std::unordered_map<const EmbeddedAsset*, GBytes*> cache;
  auto it = cache.find(&asset);
  if (it != cache.end()) return it->second;
  auto* buffer = static_cast<uint8_t*>(g_malloc(asset.size > 0 ? asset.size : 1));
  size_t out = asset.size;
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &out, buffer);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out != asset.size) {
    g_free(buffer);
    std::fprintf(stderr, "[화면] %s의 압축을 풀지 못했습니다\n", asset.path);
    return nullptr;
  }
  GBytes* bytes = g_bytes_new_take(buffer, out);
  cache.emplace(&asset, bytes);
  return bytes;
}

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets())
    if (path == asset.path) return &asset;
  return nullptr;
}

// WebKit reads a scheme's body from its stream 8 KiB at a time and hands
// each read to the page's process as one message. A message of up to 4 KiB
// goes inline through the connection's socket; a larger one goes through a
// shared-memory region of its own, made, mapped and unmapped by both
// processes (each unmapping flushes the address translations of every core
// the process runs on). A 7.5 MB photo was 900 such regions: 0.24 s on a
// quiet machine, about a second on a busy one. In reads that keep each
// message inline it takes a third to a quarter of that
// (docs/measurements.md, "The image scheme"). A read stops short
// of 4 KiB by the message's own fields (about 80 bytes with WebKitGTK 2.50)
// and a margin for them to grow.
constexpr gsize kBodyReadSize = 3840;

// The type's name is the struct's, one for the whole process.
struct VelloxBodyStream {
  GMemoryInputStream parent;
};
struct VelloxBodyStreamClass {
  GMemoryInputStreamClass parent;
};
G_DEFINE_TYPE(VelloxBodyStream, vellox_body_stream, G_TYPE_MEMORY_INPUT_STREAM)

// The memory stream answers WebKit's asynchronous reads through this too.
gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  return G_INPUT_STREAM_CLASS(vellox_body_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kBodyReadSize), cancellable, error);
}

void vellox_body_stream_class_init(VelloxBodyStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read; }
void vellox_body_stream_init(VelloxBodyStream*) {}

// A response body over bytes already in memory, read without copying.
GInputStream* body_stream_new(GBytes* bytes) {
  auto* stream = G_INPUT_STREAM(g_object_new(vellox_body_stream_get_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
  return stream;
}

void respond(WebKitURISchemeRequest* request, int status, const char* mime, GBytes* body, const char* csp) {
  g_autoptr(GBytes) empty = nullptr;
  if (!body) body = empty = g_bytes_new_static("", 0);
  g_autoptr(GInputStream) stream = body_stream_new(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  if (mime) webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what set_content_type said, so the type goes in
  // here as well: without it WebKit refuses style sheets and modules.
  if (mime) soup_message_headers_append(headers, "Content-Type", mime);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void not_found(WebKitURISchemeRequest* request) { respond(request, 404, nullptr, nullptr, nullptr); }

struct PageScheme {
  const host::AppContext* context;
  std::string csp;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const PageScheme*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !path || !scheme->context->origin.contains(uri)) return not_found(request);

  const bool html = host::is_html_path(path);
  const char* csp = html ? scheme->csp.c_str() : nullptr;
  if (const EmbeddedAsset* asset = find_asset(path)) {
    GBytes* body = decompressed(*asset);
    if (!body) return not_found(request);
    return respond(request, 200, asset->mime, body, csp);
  }
  // Without a front-end build every page explains why the window is empty.
  if (html && embedded_assets().empty()) {
    static GBytes* page = [] {
      const std::string_view text = host::missing_front_end_page();
      return g_bytes_new_static(text.data(), text.size());
    }();
    return respond(request, 200, "text/html", page, csp);
  }
  not_found(request);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 415: return "Unsupported Media Type";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// Answers on the main thread, with exactly the answer's headers. The body
// is handed over as it was read, not copied.
void respond_image(WebKitURISchemeRequest* request, images::SchemeAnswer& answer) {
  auto* owned = new std::string(std::move(answer.body));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  g_autoptr(GInputStream) stream = body_stream_new(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason_phrase(answer.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

struct PendingImage {
  WebKitURISchemeRequest* request;  // a reference of its own
  images::SchemeAnswer answer;
};

// Reads the image on the blocking pool and answers on the main thread.
void spawn_image_read(PendingImage* pending, std::string path) {
  Runtime::shared().spawn_blocking([pending, path = std::move(path)] {
    try {
      pending->answer = images::serve_memoimg_request(path);
    } catch (...) {
      pending->answer = images::SchemeAnswer{500, {}, {}};
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<PendingImage> done(static_cast<PendingImage*>(data));
          respond_image(done->request, done->answer);
          g_object_unref(done->request);
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  });
}

#ifdef VELLOX_AUTOMATION
struct BenchImage {
  std::string file;
  GBytes* bytes = nullptr;  // read at the first request, kept for the process
  std::string mime;
};

void on_bench_image_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* image = static_cast<BenchImage*>(data);
  if (!image->bytes) {
    gchar* contents = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(image->file.c_str(), &contents, &size, nullptr)) return not_found(request);
    image->bytes = g_bytes_new_take(contents, size);
    image->mime = images::mime_type(images::sniff_image_kind(std::string_view(contents, size)));
  }
  // The path "/webkit-reads" hands WebKit a plain memory stream, read at
  // its own size, to show what the read size costs.
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool own_reads = path && g_str_has_prefix(path, "/webkit-reads");
  g_autoptr(GInputStream) stream =
      own_reads ? g_memory_input_stream_new_from_bytes(image->bytes) : body_stream_new(image->bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(image->bytes)),
                                   image->mime.c_str());
}

std::string with_bench_images(const host::AppContext& context) {
  host::AppContext copy = context;
  for (auto& directive : copy.csp)
    if (directive.name == "img-src") directive.sources += std::string(" ") + kBenchImageScheme + ":";
  return copy.csp_header();
}
#endif

// The main thread only copies the path and hands the work to the blocking
// pool: reading, decoding and building previews never hold up the windows.
void on_image_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto* pending = new PendingImage{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  try {
    spawn_image_read(pending, path ? path : "");
  } catch (const std::exception&) {
    // No thread takes it (the program is ending): the page gets no image.
    std::unique_ptr<PendingImage> refused(pending);
    refused->answer = images::SchemeAnswer{503, {}, {}};
    respond_image(refused->request, refused->answer);
    g_object_unref(refused->request);
  }
}

}  // namespace

void register_uri_schemes(WebKitWebContext* web_context, const host::AppContext& context,
                          [[maybe_unused]] const std::string& bench_image) {
  std::string csp = context.csp_header();
#ifdef VELLOX_AUTOMATION
  if (!bench_image.empty()) {
    csp = with_bench_images(context);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          kBenchImageScheme);
    webkit_web_context_register_uri_scheme(web_context, kBenchImageScheme, on_bench_image_request,
                                           new BenchImage{bench_image, nullptr, {}}, nullptr);
  }
#endif
  auto* page = new PageScheme{&context, std::move(csp)};   // lives as long as the process
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  const std::string& own = context.origin.scheme;
  const std::string& images = context.image_scheme;
  // Secure, so that the pages are a secure context and may load the images
  // without counting as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, own.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, own.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, images.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, images.c_str());
  webkit_web_context_register_uri_scheme(web_context, own.c_str(), on_page_request, page, nullptr);
  webkit_web_context_register_uri_scheme(web_context, images.c_str(), on_image_request, nullptr, nullptr);
}

}  // namespace vellox::shell
