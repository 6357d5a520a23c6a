/*
 * Wraps an already rendered body in a complete HTML page. The uses_web_images flag picks the
 * policy and also decides whether the script is written, so both must get the same value.
 */
#include "images/html_document.h"

#include "images/html.h"
#include "platform/digest.h"

namespace vellox::images {

std::string export_policy(bool uses_web_images) {
  if (!uses_web_images) return "default-src 'none'; img-src data:; style-src 'unsafe-inline'";
  // The digest covers exactly the text between the script tags; one added space or line break
  // there would make the browser refuse the script. The policy takes the raw digest in base64, not
  // hex.
  const auto digest = platform::sha256(kWebImageScript);
  return "default-src 'none'; img-src data: http: https:; style-src 'unsafe-inline'; script-src 'sha256-" +
         encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

std::string render_html_document(std::string_view title, std::string_view body, bool uses_web_images) {
  std::string out;
  out.reserve(body.size() + 2048);
  out += "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + export_policy(uses_web_images) + "\">\n";
  out += "<title>" + escape_html(title) + "</title>\n";
  out += "<style>";
  out += kExportStyle;
  out += "</style>\n";
  if (uses_web_images) {
    out += "<script>";
    out += kWebImageScript;
    out += "</script>\n";
  }
  out += "</head>\n<body>\n<main class=\"memo\">\n";
  // Inserted unescaped, so the caller must pass finished markup.
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace vellox::images
