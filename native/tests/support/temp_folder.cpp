/*
 * Provides scoped test resources, each of which undoes what it changed when destroyed, plus file
 * helpers. KeyFolderFixture points XDG_CONFIG_HOME at a fresh TempFolder, so configuration lookups
 * land there for its lifetime. call turns the asynchronous command dispatch into a blocking call:
 * it waits on a promise that the request's responder fulfils.
 */
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "commands/dispatch.hpp"

namespace testing_support {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimsafe-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder. Failure throws rather than
  // leaving path_ empty.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Restore write rights that a test may have taken away, then remove everything.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The error_code overloads keep the destructor from throwing, and their failures are ignored.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Records the old value before changing it. A variable that was unset stays nullopt, so the
  // destructor unsets it rather than setting it empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

KeyFolderFixture::KeyFolderFixture() : env_("XDG_CONFIG_HOME", root_.path().string()) {}

Answer call(const std::string& command, commands::Json arguments, std::chrono::seconds timeout) {
  // The promise is shared with the responder, so a reply that comes after the timeout still has a
  // live promise to set.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  commands::CommandRequest request;
  request.command = command;
  request.arguments = std::move(arguments);
  request.window = {"main"};
  request.responder = shell::Responder([promise](bool resolved, commands::Json value) {
    promise->set_value(Answer{resolved, std::move(value)});
  });
  commands::dispatch_command(std::move(request));
  // A command that never answers throws instead of hanging the test.
  if (future.wait_for(timeout) != std::future_status::ready)
    throw std::runtime_error("no answer to " + command);
  return future.get();
}

std::vector<std::filesystem::path> listing(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename());
  // Sorted because directory order is unspecified, so listings can be compared with sorted
  // expectations.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps every byte unchanged.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // trunc replaces any existing content. An existing file keeps its permission bits.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace testing_support
