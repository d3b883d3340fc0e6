/*
 * Resolves the per-application configuration and data folders. resolve_path picks an XDG variable
 * and its fallback by kind, then appends the bundle identifier and the relative part. xdg_folder
 * takes the variable only when it is set and absolute, else joins the fallback to the home folder,
 * which home_folder takes from HOME before the user database. default_environment separately
 * collects the process arguments.
 */
#include "app/base_directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace app {

namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // Without HOME, the user database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, so a fixed 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A zero return with a null `found` means this user has no entry; an empty home field is treated
  // like none.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v) {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;  // a relative value is ignored, as the convention asks
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

Environment default_environment() {
  Environment env;
  // The arguments after the first, from the kernel's record of this process.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  // Each argument in the record ends with a NUL, so splitting on '\0' yields them in order; the
  // first, the program path, is skipped.
  while (std::getline(in, arg, '\0')) {
    if (!first) env.args.push_back(arg);
    first = false;
  }
  return env;
}

std::expected<std::filesystem::path, PathError> resolve_path(const Config& config,
                                                             const PackageInfo&,
                                                             const Environment&,
                                                             std::string_view relative,
                                                             BaseDirectory kind) {
  std::optional<std::filesystem::path> base;
  switch (kind) {
    case BaseDirectory::AppConfig: base = xdg_folder("XDG_CONFIG_HOME", ".config"); break;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: base = xdg_folder("XDG_DATA_HOME", ".local/share"); break;
    // A value outside the three kinds, as a cast can produce, is an error rather than a folder.
    default: return std::unexpected(PathError{"unknown base directory"});
  }
  if (!base) return std::unexpected(PathError{"unknown home folder"});
  // Example: with XDG_DATA_HOME unset and HOME=/home/u, AppData and AppLocalData both give
  // /home/u/.local/share joined with the identifier.
  std::filesystem::path p = *base / config.bundle.identifier;
  // Appending an empty component adds the trailing separator and nothing else.
  p /= std::filesystem::path(relative);
  return p;
}

}  // namespace app
