#include "brim_encrypt/file_display.hpp"

namespace brim_encrypt {

std::expected<nlohmann::ordered_json, std::string> FileDisplay::to_json() const {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["filename"] = filename;
    object["path"] = path;
    object["status"] = status;
    return object;
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace brim_encrypt
