#pragma once
// The result of one finished file operation: which file was written, and whether it is an
// encrypted one. It is what the page shows as one row of its history.

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace brim_encrypt {

struct FileDisplay {
  std::string filename;  // last component of the written file's path
  std::string path;      // the written file's full path
  bool status = false;   // true: the written file is encrypted

  // The record of the file written at `output`; names that are not UTF-8 are shown with
  // replacement characters.
  static FileDisplay for_output(const std::filesystem::path& output, bool status);

  // {"filename": ..., "path": ..., "status": ...} in that order; the error is the JSON
  // library's own text.
  std::expected<nlohmann::ordered_json, std::string> to_json() const;

  bool operator==(const FileDisplay&) const = default;
};

}  // namespace brim_encrypt
