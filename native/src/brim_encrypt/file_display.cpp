/*
 * Builds the record of one written file, both names passed through the lossy UTF-8 conversion, and
 * writes it as a JSON object with fixed key order.
 */
#include "brim_encrypt/file_display.hpp"

#include "brim_encrypt/file_io.hpp"

namespace brim_encrypt {

FileDisplay FileDisplay::for_output(const std::filesystem::path& output, bool status) {
  return FileDisplay{file_io::to_text_lossy(output.filename().native()),
                     file_io::to_text_lossy(output.native()), status};
}

std::expected<nlohmann::ordered_json, std::string> FileDisplay::to_json() const {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["filename"] = filename;
    object["path"] = path;
    object["status"] = status;
    return object;
  } catch (const nlohmann::ordered_json::exception& e) {
    // A JSON library exception is returned as its text instead of thrown.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace brim_encrypt
