#pragma once
// The exported memo: one self-contained HTML document with its images
// inside, an inline style sheet, and a Content-Security-Policy that allows
// nothing else, save web images and the one script that shows their
// placeholder when they fail to load.
#include <string>
#include <string_view>

namespace vellox::images {

inline constexpr std::string_view kExportStyle = R"css(body{margin:0;background:#fff;color:#1a1a1a;font-family:"Segoe UI","Malgun Gothic",sans-serif;font-size:15px;line-height:24px}.memo{max-width:760px;margin:0 auto;padding:32px 24px}.memo>p,.memo>h1,.memo>h2,.memo>h3,.memo>figure{margin:0;white-space:pre-wrap;overflow-wrap:anywhere}.memo>h1,.memo>h2,.memo>h3{font-weight:700}.memo>h1{font-size:20px;line-height:32px}.memo>h2{font-size:17px;line-height:28px}.memo>h3{font-size:15px;line-height:24px}strong{font-weight:700}a{color:#005fb8;text-decoration:underline}.bullet{margin-right:0.4em}.image{padding:4px 0}.image img{display:block;max-width:100%;height:auto}.no-image{display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px;min-height:120px;padding:12px;box-sizing:border-box;border:1px solid #e5e5e5;border-radius:4px;background:#f3f3f3;color:#616161;font-size:13px;line-height:20px;text-align:center;white-space:normal;-webkit-print-color-adjust:exact;print-color-adjust:exact}[hidden]{display:none!important}@media print{.memo{max-width:none;padding:0}.image{break-inside:avoid}.image img{width:auto;max-height:calc(100vh - 8px)}})css";
inline constexpr std::string_view kWebImageScript = R"js(document.addEventListener("error",function(e){var t=e.target;if(t instanceof HTMLImageElement&&t.classList.contains("web-image")){t.hidden=true;var n=t.nextElementSibling;if(n){n.hidden=false;}}},true);)js";

// The policy of a document; with web images it admits the script above by
// its SHA-256.
std::string export_policy(bool uses_web_images);

// The document around a rendered body; title is escaped here.
std::string render_html_document(std::string_view title, std::string_view body, bool uses_web_images);

}  // namespace vellox::images
