/*
 * Runs processes and judges what a run leaves behind for the fault sweeps. `run` starts a command
 * with its output piped back and an optional timed kill. The small predicates test folder entries,
 * hidden temporary names, owner-only rights, decryption results and key pairs. `settle_keys` joins
 * them: it runs the driver's profile check as the next user of a key folder, then holds the user's
 * files, the folder's neighbours and its contents against the check's answer.
 */
#include "faults/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/seal.hpp"
#include "support/temp_folder.hpp"

namespace faults {

namespace fs = std::filesystem;

RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env,
              std::optional<double> kill_after) {
  int pipe_fds[2];
  // The child's dup2 gives its stdout a copy without close-on-exec, so after exec only stdout
  // holds the pipe, and the read end sees end of file once the child and everything it started
  // have closed it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    // These variables change only the child's environment and whatever it executes.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  while (open) {
    int timeout_ms = -1;
    // A kill_after deadline makes poll wait at most the time left plus 1 ms, so the loop wakes
    // just past it; with 0.25 s left it waits 251 ms. After the kill the wait is unbounded until
    // end of file.
    if (kill_after && !result.killed) {
      const double left =
          *kill_after - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        result.killed = true;
      } else {
        timeout_ms = static_cast<int>(left * 1000) + 1;
      }
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // A timeout or an interrupted poll loops back to check the deadline again.
    if (::poll(&p, 1, timeout_ms) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // End of file or a read error ends the reading.
    if (n <= 0) open = false;
    else result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit sets exit_code; after a signal it keeps the value RunResult starts with.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.killed = false;  // it ended before the signal landed
  }
  return result;
}

bool hidden_form(const std::string& name) { return name.starts_with(".brimsafe-") && name.ends_with(".tmp"); }

bool closed_to_others(const fs::path& path) {
  // Counts as owner-only when no group or other bits are set, or when the file is empty and so
  // gives nothing away.
  return (fs::status(path).permissions() & fs::perms(077)) == fs::perms::none || fs::file_size(path) == 0;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

bool decrypts_to(const fs::path& brim, EVP_PKEY* key, const std::string& plain) {
  brim_encrypt::OpenFile in(::open(brim.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in || !brim_encrypt::read_header(in)) return false;
  brim_encrypt::OpenFile out(::memfd_create("plain", MFD_CLOEXEC));
  if (!out || !brim_encrypt::decrypt_blocks(in.fd(), out.fd(), key)) return false;
  // One byte more than expected, so a longer output reads past plain.size() and fails the size
  // test.
  std::string text(plain.size() + 1, '\0');
  const ssize_t n = ::pread(out.fd(), text.data(), text.size(), 0);
  return n == static_cast<ssize_t>(plain.size()) && text.compare(0, plain.size(), plain) == 0;
}

bool pair_matches(const fs::path& key_folder, const std::string& password) {
  auto unsealed = brim_encrypt::decrypt_with_password(
      password, testing_support::read_file(key_folder / "private.key"));
  if (!unsealed) return false;
  auto private_key = brim_encrypt::private_key_from_pem(*unsealed);
  auto public_key =
      brim_encrypt::public_key_from_pem(testing_support::read_file(key_folder / "public.key"));
  // EVP_PKEY_eq returns 1 only when both keys hold the same key.
  return private_key && public_key && EVP_PKEY_eq(private_key->get(), public_key->get()) == 1;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

const fs::path& old_pair() {
  static const testing_support::TempFolder home;
  // Runs once per process; XDG_CONFIG_HOME points at home while generating, so the pair lands in
  // home/brimsafe with the password "old".
  static const fs::path keys = [] {
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
    if (!brim_encrypt::generate_keys(false, "old")) throw std::runtime_error("no old pair");
    return home / "brimsafe";
  }();
  return keys;
}

// Gives an id from 50000 to 59999 derived from the process id, so test processes running side by
// side tend to differ.
unsigned other_account() { return 50000 + static_cast<unsigned>(::getpid()) % 10000; }

std::vector<std::string> as_other_account(std::vector<std::string> argv) {
  const std::string id = std::to_string(other_account());
  // setpriv runs the command with this id as real and effective user and group, with no
  // supplementary groups.
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}

std::string settle_keys(const fs::path& key_folder,
                        const std::map<std::string, std::string>& user_files, bool& pair) {
  pair = false;
  const auto user_files_in_place = [&]() -> std::string {
    for (const auto& [name, content] : user_files)
      if (!fs::exists(key_folder / name) || testing_support::read_file(key_folder / name) != content)
        return "the user's file " + name + " is not in place";
    return "";
  };
  // The user's files are checked before and after the check, so neither the run nor the check may
  // disturb them.
  if (auto problem = user_files_in_place(); !problem.empty()) return problem + " after the run";
  // The next use of the key folder: the profile check, in a process of its own.
  const RunResult check =
      run({BRIM_FAULT_DRIVER, "check"}, {{"XDG_CONFIG_HOME", key_folder.parent_path().string()}});
  // Exit 0 means the check found a profile and 1 means none; any other code means it did not
  // finish normally.
  if (check.exit_code != 0 && check.exit_code != 1)
    return "the profile check did not end (" + std::to_string(check.exit_code) + "): " + check.out;
  if (auto problem = user_files_in_place(); !problem.empty()) return problem + " after the check";

  const std::string key_name = key_folder.filename().string();
  // The key folder's parent must hold nothing but the key folder.
  for (const auto& name : entries(key_folder.parent_path()))
    if (name != key_name) return "beside the key folder: " + name;
  if (!fs::exists(key_folder))
    return check.exit_code == 0 ? "the profile check finds a profile in no key folder" : "";
  const auto has = [&](const char* name) { return fs::exists(fs::symlink_status(key_folder / name)); };
  if (has("private.key") != has("public.key")) return "one key file alone after the check";
  // A user's file "a/b" counts for the folder "a".
  const auto users = [&](const std::string& name) {
    // The first user file not sorting before `name`; "letters" finds "letters/one.txt", so the
    // folder counts as the user's.
    const auto after = user_files.lower_bound(name);
    return after != user_files.end() && (after->first == name || after->first.starts_with(name + "/"));
  };
  for (const auto& name : entries(key_folder))
    if (name != "private.key" && name != "public.key" && !users(name) &&
        !(hidden_form(name) && closed_to_others(key_folder / name)))
      return "in the key folder: " + name;
  pair = has("private.key");
  // The check must find a profile exactly when both key files are there.
  if ((check.exit_code == 0) != pair) return "the profile check does not tell what is there";
  return "";
}

}  // namespace faults
