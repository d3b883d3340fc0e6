#pragma once
// Test helpers: a temporary folder that is removed afterwards, a key folder pointed at it,
// and a way to send a request to the dispatcher and wait for its one answer.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_request.hpp"

namespace testing_support {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary XDG_CONFIG_HOME; `key_folder()` is where the key files go.
class KeyFolderFixture {
 public:
  KeyFolderFixture();
  std::filesystem::path config_home() const { return root_.path(); }
  std::filesystem::path key_folder() const { return root_.path() / "brimsafe"; }
  const TempFolder& root() const { return root_; }

 private:
  TempFolder root_;
  ScopedEnv env_;
};

struct Answer {
  bool resolved = false;
  commands::Json value;
};

// Hands `command` with `arguments` to dispatch_command and waits for the answer.
Answer call(const std::string& command, commands::Json arguments = commands::Json::object(),
            std::chrono::seconds timeout = std::chrono::seconds(120));

std::string read_file(const std::filesystem::path& path);
// The names in `folder`, sorted.
std::vector<std::filesystem::path> listing(const std::filesystem::path& folder);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace testing_support
