/*
 * Pins what generated_context() hands to the host: identity, declared windows, content policy,
 * page origin and permission table, along with the content types and the fallback page. Each test
 * builds what it needs afresh and compares it with literal values, so an intended change of the
 * generated data has to be made here too.
 */
#include <gtest/gtest.h>

#include "host/app_context.h"

namespace vellox::host {
namespace {

TEST(AppContextTest, Identity) {
  const AppContext ctx = generated_context();
  EXPECT_EQ(ctx.identity.product_name, "Vellox");
  EXPECT_EQ(ctx.identity.version, "1.1.0");
  EXPECT_EQ(ctx.identity.identifier, "com.dorvanet.memo");
  EXPECT_EQ(ctx.identity.description, "Vellox");
}

// The size and the null check are assertions because the lines after them dereference main. A
// sticky window has no declaration, so looking up its label gives null.
TEST(AppContextTest, OnlyTheMainWindowIsDeclaredAndStartsHidden) {
  const AppContext ctx = generated_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowDecl* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Vellox");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->inner_size, (LogicalSize{1200, 780}));
  EXPECT_FALSE(main->min_size.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->resizable && main->decorations);
  EXPECT_FALSE(main->always_on_top || main->skip_taskbar || main->devtools);
  EXPECT_EQ(ctx.window("sticky-1"), nullptr);
}

TEST(AppContextTest, PolicyHeaderText) {
  const AppContext ctx = generated_context();
  EXPECT_EQ(ctx.csp_header(),
            "default-src 'self'; base-uri 'self'; connect-src ipc: ipc://localhost; font-src 'self'; "
            "form-action 'none'; frame-src 'none'; img-src 'self' data: blob: memoimg: memoimg://localhost; "
            "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'");
}

// Directives are found by name, whatever their order; that both are there is pinned by the whole
// header text above. Inline code is admitted for styles but not for scripts.
TEST(AppContextTest, PolicyAdmitsNoInlineOrForeignScript) {
  const AppContext ctx = generated_context();
  for (const auto& d : ctx.csp) {
    if (d.name == "script-src") {
      EXPECT_EQ(d.sources, "'self'");
    }
    if (d.name == "style-src") {
      EXPECT_EQ(d.sources, "'self' 'unsafe-inline'");
    }
  }
}

// A path with or without its leading slash gives one slash after the host.
TEST(AppContextTest, PageAddresses) {
  const AppContext ctx = generated_context();
  EXPECT_EQ(ctx.origin.text(), "vellox-app://localhost");
  EXPECT_EQ(ctx.origin.url_of("index.html"), "vellox-app://localhost/index.html");
  EXPECT_EQ(ctx.origin.url_of("/sticky.html"), "vellox-app://localhost/sticky.html");
}

TEST(AppContextTest, OwnOrigin) {
  const PageOrigin origin = generated_context().origin;
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"vellox-app://localhost/index.html", true},
      {"vellox-app://localhost/assets/main.js?x=1#y", true},
      {"vellox-app://localhost", true},
      {"VELLOX-APP://LOCALHOST/index.html", true},
      {"vellox-app://localhost:8080/index.html", false},
      {"vellox-app://localhost.example.com/index.html", false},
      {"vellox-app://localhost@example.com/index.html", false},
      {"vellox-app://other/index.html", false},
      {"vellox-app:/index.html", false},
      {"vellox-appx://localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"memoimg://localhost/preview/a.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin.contains(c.uri), c.own) << c.uri;
}

// The type follows the extension of the last path segment in either case: "/dir.d/noext" has none
// although its folder holds a dot. A missing, empty or trailing-dot extension falls back to plain
// bytes.
TEST(AppContextTest, ContentTypes) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/main-D5yZ7Tlk.js", "text/javascript"},
      {"/assets/x.MJS", "text/javascript"},
      {"/assets/global-Bd4WeBOp.css", "text/css"},
      {"/assets/128x128-DyAc6iNx.png", "image/png"},
      {"/assets/a.svg", "image/svg+xml"},
      {"/assets/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/trailingdot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
  EXPECT_TRUE(is_html_path("/sticky.html"));
  EXPECT_FALSE(is_html_path("/assets/main.js"));
}

// The policy admits scripts from the app's origin alone, so an inline one in this page would not
// run.
TEST(AppContextTest, MissingFrontEndPageIsSelfContained) {
  const std::string_view page = missing_front_end_page();
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string_view::npos);
  EXPECT_NE(page.find("vellox-front-end-missing"), std::string_view::npos);
  // It runs under the same policy as the real pages.
  EXPECT_EQ(page.find("<script"), std::string_view::npos);
}

// The answer depends on the calling window's label as well as on the command.
TEST(AppContextTest, CarriesThePermissionTable) {
  const AppContext ctx = generated_context();
  EXPECT_EQ(ctx.permissions.check("app_version", "main", true), Access::Allowed);
  EXPECT_EQ(ctx.permissions.check("pin_sticky", "sticky-1", true), Access::Refused);
}

}  // namespace
}  // namespace vellox::host
