#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt::utility {

std::optional<std::filesystem::path> get_default_path(app::BaseDirectory kind) {
  // A whole context of its own for every lookup: the core keeps no handle on the application.
  const app::AppContext context = app::build_app_context("src\\brim_encrypt\\utility\\mod:27");
  const app::Environment env = app::default_environment();
  auto path = app::resolve_path(context.config, context.package_info, env, "", kind);
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace brim_encrypt::utility
