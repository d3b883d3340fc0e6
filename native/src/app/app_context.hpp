#pragma once
// The compiled-in configuration of the program. Nothing here is read from a file, the
// command line or the environment: every value is a constant of the build.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Url {
  std::string scheme, host, path;
  int port = -1;
  bool operator==(const Url&) const = default;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  bool operator==(const SemVer&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 0, height = 0;  // logical pixels of the content area
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = true, maximized = false, fullscreen = false, focus = true;
  bool decorations = true, transparent = false, always_on_top = false, skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> theme;  // none: follow the system
  bool file_drop_enabled = true;
  std::optional<std::string> user_agent, additional_browser_args;
  std::string title_bar_style = "Visible";
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  bool operator==(const WindowConfig&) const = default;
};

struct BundleConfig {
  std::string identifier;
  std::vector<std::string> icon_paths;
  std::string webview_install_mode;  // how the installer provides the web view
  bool webview_install_silent = true;
  bool operator==(const BundleConfig&) const = default;
};

// The shell's built-in page interfaces the page may call, by name ("dialog.open", ...).
struct PagePermissions {
  std::set<std::string> allowed;
  bool allows(std::string_view name) const { return allowed.contains(std::string(name)); }
  bool operator==(const PagePermissions&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  bool isolation_frame = false;
  bool remote_ipc = false;  // no remote origin may use the bridge
  bool operator==(const SecurityConfig&) const = default;
};

struct BuildConfig {
  Url dev_url;
  std::string dist_dir;
  bool with_global_api = false;
  bool operator==(const BuildConfig&) const = default;
};

struct Config {
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  BundleConfig bundle;
  PagePermissions permissions;
  SecurityConfig security;
  BuildConfig build;
  bool operator==(const Config&) const = default;
};

struct EmbeddedAsset {
  std::string_view path;  // URL path, "/index.html"
  const unsigned char* data;  // one Brotli stream
  std::size_t size;
};

struct WebAssets {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> script_hashes;
  const EmbeddedAsset* find(std::string_view path) const;
};

// The compiled-in page, shared by every context.
const WebAssets& embedded_web_assets();
// The content type of an asset by its extension; empty when unknown.
std::string_view content_type_for(std::string_view path);

struct Icon {
  std::vector<std::uint8_t> rgba;  // rows from the top, RGBA per pixel
  std::uint32_t width = 0, height = 0;
  bool operator==(const Icon&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  bool operator==(const PackageInfo&) const = default;
};

class CompiledPattern;  // a compiled regular expression (PCRE2, UTF + UCP)

struct ShellOpenScope {
  std::string pattern;
  std::shared_ptr<const CompiledPattern> compiled;
  std::vector<std::string> programs;  // named programs the page may run: none
  bool allows(std::string_view address) const;
  bool operator==(const ShellOpenScope& o) const {
    return pattern == o.pattern && programs == o.programs;
  }
};

struct AppContext {
  Config config;
  const WebAssets* web_assets = nullptr;
  Icon default_window_icon;
  PackageInfo package_info;
  ShellOpenScope shell_open;
  bool operator==(const AppContext& o) const {
    return config == o.config && web_assets == o.web_assets &&
           default_window_icon == o.default_window_icon && package_info == o.package_info &&
           shell_open == o.shell_open;
  }
};

// Builds a fresh context; the error is the detailed form of a compiled-in value that did not
// parse. The values of this build always parse.
std::expected<AppContext, std::string> try_build_app_context();
// As above; a value that does not parse is a fatal error reported at `position`.
AppContext build_app_context(std::string_view position = "src\\main:95");

// Parsers the context uses; exposed for tests.
std::optional<Url> parse_url(std::string_view text);
std::optional<SemVer> parse_semver(std::string_view text);
std::expected<std::shared_ptr<const CompiledPattern>, std::string> compile_pattern(
    std::string_view pattern);
bool pattern_matches(const CompiledPattern& pattern, std::string_view subject);

}  // namespace app
