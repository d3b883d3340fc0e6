/*
 * Builds the application's fixed context: the config with its one window, bundle, page permissions
 * and development address, the embedded web assets, the window icon, package info with a parsed
 * version, and the shell-open scope whose pattern is compiled once with PCRE2.
 * try_build_app_context fills an AppContext step by step and returns the text of the first failure
 * from parse_url, parse_semver or compile_pattern, while build_app_context turns such a failure
 * into fatal_error. Other helpers serve later lookups: WebAssets::find by exact path,
 * content_type_for by file suffix, and ShellOpenScope::allows, which matches an address against
 * the shared compiled pattern.
 */
#include "app/app_context.hpp"

// Must come before pcre2.h is included so that the 8-bit code-unit functions are the ones
// selected.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <glib.h>
#include <pcre2.h>

#include <algorithm>
#include <charconv>

#include "app/fatal.hpp"
#include "app/generated_assets.hpp"

namespace app {

// Owns one pcre2_code and frees it in the destructor; copying is deleted so that no two objects
// free the same code, and sharing goes through shared_ptr instead.
class CompiledPattern {
 public:
  explicit CompiledPattern(pcre2_code* code) : code_(code) {}
  ~CompiledPattern() { pcre2_code_free(code_); }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_;
};

namespace {

constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kVersion = "0.0.1";
constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Brimsafe Alpha";
  w.width = 500;
  w.height = 600;
  w.resizable = false;
  return w;
}

PagePermissions page_permissions() {
  return PagePermissions{{
      "dialog.open", "dialog.save", "dialog.message", "dialog.ask", "dialog.confirm",
      "opener.open",
      "event.listen", "event.unlisten", "event.emit",
      "app.name", "app.version", "app.shell_version",
      "window.scale_factor", "window.inner_position", "window.outer_position",
      "window.inner_size", "window.outer_size", "window.is_fullscreen",
      "window.is_minimized", "window.is_maximized", "window.is_focused",
      "window.is_decorated", "window.is_resizable", "window.is_maximizable",
      "window.is_minimizable", "window.is_closable", "window.is_visible", "window.title",
      "window.current_monitor", "window.primary_monitor", "window.available_monitors",
      "window.theme",
  }};
}

}  // namespace

// Linear search by exact path; returns nullptr when none matches, otherwise a pointer into entries
// that lives as long as this WebAssets does.
const EmbeddedAsset* WebAssets::find(std::string_view path) const {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const EmbeddedAsset& a) { return a.path == path; });
  return it == entries.end() ? nullptr : &*it;
}

const WebAssets& embedded_web_assets() {
  // Built on the first call, with initialisation the language makes thread-safe; every later call
  // returns the same object.
  static const WebAssets assets{generated::web_asset_entries(), generated::script_hashes()};
  return assets;
}

// Suffix checks are case-sensitive, so "INDEX.HTML" gets the empty view, as any unlisted type
// does.
std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return {};
}

std::optional<Url> parse_url(std::string_view text) {
  GError* error = nullptr;
  // g_uri_parse needs a NUL-terminated string, hence the copy; with no flags a relative reference
  // fails to parse and gives nullopt.
  GUri* uri = g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Url url;
  // Scheme and host can be null, for instance no host in "mailto:x", and become empty; the port is
  // -1 when the text gives none.
  url.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  url.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  url.path = g_uri_get_path(uri);
  url.port = g_uri_get_port(uri);
  // The fields were copied into std::string above, because the strings returned by the getters
  // belong to the GUri.
  g_uri_unref(uri);
  return url;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // major.minor.patch[-pre][+build], numbers without leading zeros.
  SemVer v;
  std::string_view rest = text;
  // Reads the leading digits only; rejects an empty run and a leading zero such as "01", and
  // from_chars fails on a number too big for 64 bits.
  auto number = [&](std::uint64_t& out) -> bool {
    auto end = std::find_if_not(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string_view digits(rest.begin(), end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc{}) return false;
    rest.remove_prefix(digits.size());
    return true;
  };
  auto dot = [&]() {
    if (rest.empty() || rest[0] != '.') return false;
    rest.remove_prefix(1);
    return true;
  };
  // For "1.2.3-rc.1+b5" this reads 1, 2 and 3, leaving "-rc.1+b5" in rest.
  if (!number(v.major) || !dot() || !number(v.minor) || !dot() || !number(v.patch)) return std::nullopt;
  // Dot-separated parts, each non-empty and made of letters, digits or hyphens; "rc..1" fails on
  // its empty middle part.
  auto ident_ok = [](std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t start = 0;;) {
      auto stop = s.find('.', start);
      auto part = s.substr(start, stop == std::string_view::npos ? stop : stop - start);
      if (part.empty()) return false;
      for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
      if (stop == std::string_view::npos) return true;
      start = stop + 1;
    }
  };
  if (!rest.empty() && rest[0] == '-') {
    // stop counts from the '-': in "-rc.1+b5" it is 4, so pre_release is "rc.1" and
    // remove_prefix(4) leaves "+b5".
    auto stop = rest.find('+');
    v.pre_release = std::string(rest.substr(1, stop == std::string_view::npos ? stop : stop - 1));
    if (!ident_ok(v.pre_release)) return std::nullopt;
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
  }
  if (!rest.empty() && rest[0] == '+') {
    v.build = std::string(rest.substr(1));
    if (!ident_ok(v.build)) return std::nullopt;
    rest = {};
  }
  // Trailing text with no '-' or '+' before it, as in "1.2.3x", rejects the whole version.
  if (!rest.empty()) return std::nullopt;
  return v;
}

std::expected<std::shared_ptr<const CompiledPattern>, std::string> compile_pattern(
    std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed, so the view needs no NUL; PCRE2_UTF and PCRE2_UCP read the pattern as
  // UTF-8 and give \w its Unicode meaning.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (!re) {
    // The message is cut to fit the 256 code units of this buffer.
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return std::unexpected("regex parse error at offset " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(buf));
  }
  return std::make_shared<const CompiledPattern>(re);
}

bool pattern_matches(const CompiledPattern& pattern, std::string_view subject) {
  // Match data is made and freed on each call, so concurrent callers share only the compiled code;
  // any negative result, whether no match or an error, gives false.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(pattern.code(), nullptr);
  int rc = pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

bool ShellOpenScope::allows(std::string_view address) const {
  // A scope whose compiled pointer is empty allows nothing.
  return compiled && pattern_matches(*compiled, address);
}

std::expected<AppContext, std::string> try_build_app_context() {
  AppContext ctx;
  Config& c = ctx.config;
  c.product_name = "brimsafe";
  c.version = std::string(kVersion);
  c.windows = {main_window()};
  c.bundle.identifier = "brimsafe";
  c.bundle.icon_paths = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  c.bundle.webview_install_mode = "downloadBootstrapper";
  c.bundle.webview_install_silent = true;
  c.permissions = page_permissions();
  c.security = SecurityConfig{};

  // The error text quotes the address that failed to parse.
  auto url = parse_url(kDevUrl);
  if (!url) return std::unexpected("invalid development address: " + std::string(kDevUrl));
  c.build.dev_url = *url;
  c.build.dist_dir = "../dist";
  c.build.with_global_api = false;

  ctx.web_assets = &embedded_web_assets();

  // The icon bytes are copied, and the size is set here to 32 by 32.
  auto icon = generated::default_window_icon();
  ctx.default_window_icon.rgba.assign(icon.begin(), icon.end());
  ctx.default_window_icon.width = 32;
  ctx.default_window_icon.height = 32;

  ctx.package_info.name = "brimsafe";
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected("invalid version: " + std::string(kVersion));
  ctx.package_info.version = *version;
  ctx.package_info.authors = "the Brimsafe developers";
  ctx.package_info.description = "A simple encryption program";

  ctx.shell_open.pattern = std::string(kShellOpenPattern);
  auto compiled = compile_pattern(kShellOpenPattern);
  if (!compiled) return std::unexpected(compiled.error());
  ctx.shell_open.compiled = *compiled;
  return ctx;
}

// position is passed on to fatal_error for its report; on success the context is moved out of the
// expected.
AppContext build_app_context(std::string_view position) {
  auto ctx = try_build_app_context();
  if (!ctx) fatal_error("unexpected error value: " + ctx.error(), position);
  return std::move(*ctx);
}

}  // namespace app
