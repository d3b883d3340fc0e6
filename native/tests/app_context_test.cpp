/*
 * Checks the application context built at startup. It covers the fixed configuration values, and
 * that two builds compare equal while owning separate icon pixel buffers. It checks that every
 * embedded asset is one decodable Brotli stream with a content type. It covers which addresses the
 * shell-open rule allows, and how the semver, pattern and URL parsers accept and reject input.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <regex>
#include <set>

#include "app/app_context.hpp"

TEST(AppContext, RunTimeItems) {
  const app::AppContext c = app::build_app_context();
  EXPECT_EQ(c.config.product_name, "brimsafe");
  EXPECT_EQ(c.config.version, "0.0.1");
  EXPECT_EQ(c.config.bundle.identifier, "brimsafe");
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brimsafe Alpha");
  EXPECT_EQ(w.width, 500);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.decorations && w.visible && w.focus);
  // Each of these optional or boolean window fields must be unset or false in the built
  // configuration.
  EXPECT_FALSE(w.center || w.x || w.y || w.theme || w.fullscreen || w.maximized);
  EXPECT_FALSE(c.config.security.csp || c.config.security.dev_csp);
  EXPECT_EQ(c.package_info.version, (app::SemVer{0, 0, 1, "", ""}));
  EXPECT_EQ(c.package_info.description, "A simple encryption program");
  EXPECT_EQ(c.config.build.dev_url.port, 1420);
  EXPECT_EQ(c.config.build.dist_dir, "../dist");
  // 4096 bytes is 32 by 32 pixels at four RGBA bytes each.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_TRUE(c.shell_open.programs.empty());
  EXPECT_TRUE(c.config.permissions.allows("dialog.open"));
  EXPECT_FALSE(c.config.permissions.allows("window.set_title"));
  EXPECT_FALSE(c.config.permissions.allows("notification.is_permission_granted"));
}

TEST(AppContext, TwoBuildsAreEqualAndShareTheAssets) {
  const app::AppContext a = app::build_app_context();
  const app::AppContext b = app::build_app_context();
  // Whole contexts and their assets compare equal. The icon's pixel buffers, however, sit at
  // different addresses, so each build holds its own copy of the icon.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.web_assets, b.web_assets);
  EXPECT_NE(a.default_window_icon.rgba.data(), b.default_window_icon.rgba.data());
}

TEST(AppContext, EmbeddedPageHasSixAssetsWithTheirTypes) {
  const auto& assets = app::embedded_web_assets();
  std::set<std::string> types;
  // Bundled names are "/assets/index-" plus eight lowercase hex digits plus .js or .css. Every
  // other path is collected as plain and must equal the four names listed below exactly.
  std::regex hashed(R"(/assets/index-[0-9a-f]{8}\.(js|css))");
  int scripts = 0, sheets = 0;
  std::set<std::string> plain;
  for (const auto& a : assets.entries) {
    std::string path(a.path);
    if (std::regex_match(path, hashed)) {
      (path.ends_with(".js") ? scripts : sheets)++;
    } else {
      plain.insert(path);
    }
    // Every entry is one Brotli stream that decompresses.
    std::string out(1 << 22, '\0');
    size_t n = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS) << path;
    EXPECT_FALSE(app::content_type_for(path).empty()) << path;
  }
  EXPECT_EQ(assets.entries.size(), 6u);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(plain, (std::set<std::string>{"/index.html", "/lock.svg", "/lock_open.svg", "/plus-circle.svg"}));
  EXPECT_EQ(app::content_type_for("/index.html"), "text/html");
  EXPECT_EQ(app::content_type_for("/assets/index-0123abcd.js"), "text/javascript");
  EXPECT_EQ(app::content_type_for("/assets/index-0123abcd.css"), "text/css");
  EXPECT_EQ(app::content_type_for("/lock.svg"), "image/svg+xml");
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  // 53 characters is "'sha256-" (8), plus the 44 base64 characters of a SHA-256 digest, plus the
  // closing quote (1): the CSP hash-source form.
  EXPECT_EQ(assets.script_hashes[0].size(), 53u);
  EXPECT_TRUE(assets.script_hashes[0].starts_with("'sha256-"));
}

TEST(AppContext, ShellOpenPattern) {
  const app::AppContext c = app::build_app_context();
  struct Row { const char* address; bool allowed; };
  const Row rows[] = {
      {"mailto:ab", true},           {"tel:12", true},
      {"http://ab", true},           {"https://example.org/x", true},
      {"https://é.fr", true},        {"mailto:ünï", true},
      {"mailto:a", false},           {"https://a", false},
      {"HTTPS://example.org", false}, {"Mailto:ab", false},
      {"file:///etc/passwd", false}, {"ftp://host/file", false},
      {"https://-x", false},         {"javascript:alert(1)", false},
  };
  for (const auto& r : rows) EXPECT_EQ(c.shell_open.allows(r.address), r.allowed) << r.address;
}

TEST(AppContext, Parsers) {
  EXPECT_EQ(app::parse_semver("0.0.1"), (app::SemVer{0, 0, 1, "", ""}));
  EXPECT_EQ(app::parse_semver("1.2.3-rc.1+b5"), (app::SemVer{1, 2, 3, "rc.1", "b5"}));
  // The rejects are: empty, only two parts, a leading zero, a hyphen with no pre-release,
  // non-numeric parts, and a trailing space.
  for (const char* bad : {"", "0.0", "01.0.1", "0.0.1-", "a.b.c", "0.0.1 "})
    EXPECT_FALSE(app::parse_semver(bad)) << bad;
  EXPECT_FALSE(app::compile_pattern("(unclosed"));
  auto url = app::parse_url("http://localhost:1420/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "localhost");
  EXPECT_FALSE(app::parse_url("not a url"));
}
