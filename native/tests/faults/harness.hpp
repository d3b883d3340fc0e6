#pragma once
// Helpers of the fault and crash harnesses: running the driver in a child process, and
// checking what an operation left on disk.

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace faults {

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit by itself
  bool killed = false;
  std::string out;
};

// Runs `argv` with `env` added to the environment, its standard output captured and its
// standard error dropped. With `kill_after`, SIGKILLs it once that many seconds have passed.
RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env,
              std::optional<double> kill_after = std::nullopt);

// Whether `name` has the form of the hidden names that outputs take before their own.
bool hidden_form(const std::string& name);

// Whether a file gives others nothing to read: it is owner-only (under an ACL the group bits
// are its mask), or empty.
bool closed_to_others(const std::filesystem::path& path);

// The names in `folder`.
std::set<std::string> entries(const std::filesystem::path& folder);

// Whether `brim` is a complete encrypted file whose blocks decrypt with `key` to `plain`.
bool decrypts_to(const std::filesystem::path& brim, EVP_PKEY* key, const std::string& plain);

// Whether "private.key" in `key_folder` opens with `password` and its key is the one in
// "public.key" there.
bool pair_matches(const std::filesystem::path& key_folder, const std::string& password);

std::string random_bytes(std::size_t size, unsigned seed);

// The driver's options for a file system where a file can have only one name (a virtual
// machine's shared folder, a FUSE file system without links): no unnamed files, no rename
// flags, no links, and folders that cannot be synced.
inline const std::vector<std::string> kOneNamePerFile = {"--no-tmpfile", "--no-rename-flags", "--no-links",
                                                         "--no-folder-sync"};

// A key folder holding a pair made once per test program, with the password "old".
const std::filesystem::path& old_pair();

// A user id of the test program's own, for the runs that need another account, and `argv`
// run as that account.
unsigned other_account();
std::vector<std::string> as_other_account(std::vector<std::string> argv);

// What a key creation, finished, failed or killed, left in `key_folder`, as the next use of
// the folder finds it: "" when sound, else what is wrong. Right after the run and after the
// profile check (the next use, run by the driver) the user's files (name and content) are in
// place; after the check the folder holds both key files or neither, the user's files, perhaps
// an owner-only hidden output a kill cut short, and nothing else; beside it is nothing. `pair`
// tells whether the key files are there.
std::string settle_keys(const std::filesystem::path& key_folder,
                        const std::map<std::string, std::string>& user_files, bool& pair);

}  // namespace faults
