// The fuzz build's key folder: a temporary folder chosen at start-up, without the
// application context and the embedded page that the real resolver builds.
#include <cstdlib>

#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt::utility {

std::optional<std::filesystem::path> get_default_path(app::BaseDirectory) {
  const char* folder = std::getenv("BRIM_FUZZ_KEY_FOLDER");
  if (!folder) return std::nullopt;
  return std::filesystem::path(folder);
}

}  // namespace brim_encrypt::utility
