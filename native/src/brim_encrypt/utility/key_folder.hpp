#pragma once
#include <filesystem>
#include <optional>

#include "app/base_directory.hpp"

namespace brim_encrypt::utility {

// The folder of the key files, ending with a separator, resolved anew on every call.
// Empty when the folder cannot be determined; nothing is printed or created.
std::optional<std::filesystem::path> get_default_path(app::BaseDirectory kind);

}  // namespace brim_encrypt::utility
