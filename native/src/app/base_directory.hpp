#pragma once
// The per-application base directories. On this platform the configuration folder is
// $XDG_CONFIG_HOME (when absolute) or ~/.config, and the local data folder is
// $XDG_DATA_HOME or ~/.local/share, each joined with the bundle identifier.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"

namespace app {

enum class BaseDirectory : std::uint16_t {
  AppConfig = 21,
  AppData = 22,
  AppLocalData = 23,
};

// What the process was started with; the resolver takes it but the folders above do not use it.
struct Environment {
  std::vector<std::string> args;
};

Environment default_environment();

struct PathError {
  std::string text;
};

// The folder of `kind` for this application, with `relative` appended. The result of an
// empty `relative` ends with a separator.
std::expected<std::filesystem::path, PathError> resolve_path(const Config& config,
                                                             const PackageInfo& package,
                                                             const Environment& env,
                                                             std::string_view relative,
                                                             BaseDirectory kind);

}  // namespace app
