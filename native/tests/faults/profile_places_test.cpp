// Profile creation wherever a key folder may live: on the local file system and as network
// and user-space file systems behave (renames without flags, no unnamed files, no locks, a
// file that can have only one name), in a key folder that is a mount point, under a base
// folder that cannot be written, and beside another account that holds a lock on every
// folder it can open. Every creation stores a pair that opens with its password and leaves
// the user's entries where they were.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Far beyond any creation's time: a creation that waits on something is ended and reported.
constexpr double kHang = 60;

// Every entry under a folder, by relative path: file content or "<dir>".
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    found[fs::relative(e.path(), folder).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  return found;
}

// What a folder holds besides the key files.
std::map<std::string, std::string> without_keys(std::map<std::string, std::string> entries) {
  entries.erase("private.key");
  entries.erase("public.key");
  return entries;
}

void put_user_entries(const fs::path& keys) {
  fs::create_directories(keys / "letters");
  write_file(keys / "notes.txt", "the user's own notes");
  write_file(keys / "letters" / "one.txt", "a letter");
}

// The user's entries are those the place starts with; after a creation they are all there,
// unchanged, beside a pair that opens with `password`, and nothing else is.
void expect_stored(const faults::RunResult& r, const fs::path& keys, const std::string& password,
                   const std::map<std::string, std::string>& user_entries) {
  EXPECT_FALSE(r.killed) << "still running after " << kHang << " s";
  ASSERT_EQ(r.out, "ok\n\n");
  EXPECT_TRUE(faults::pair_matches(keys, password)) << "no pair that opens with its password";
  EXPECT_EQ(without_keys(tree(keys)), user_entries);
}

struct Place {
  const char* name;
  std::function<void(const fs::path& keys)> prepare;
  bool overwrite;
};

// What a user may have made of the key folder before creating a profile.
std::vector<Place> places(const fs::path& old_pair) {
  return {
      {"a fresh place", [](const fs::path&) {}, false},
      {"an empty key folder", [](const fs::path& k) { fs::create_directory(k); }, false},
      {"a key folder with the user's entries", [](const fs::path& k) { put_user_entries(k); }, false},
      {"over a pair, with the user's entries",
       [old_pair](const fs::path& k) {
         put_user_entries(k);
         fs::copy_file(old_pair / "private.key", k / "private.key");
         fs::copy_file(old_pair / "public.key", k / "public.key");
       },
       true},
  };
}

struct FileSystem {
  const char* name;
  std::vector<std::string> options;  // the driver's
};

const FileSystem kLocal = {"local", {}};
const FileSystem kAllThree = {"all three", {"--no-rename-flags", "--no-tmpfile", "--no-flock"}};
// Every name is taken through an empty placeholder there.
const FileSystem kOneNamePerFile = {"one name per file", faults::kOneNamePerFile};

const std::vector<FileSystem> kFileSystems = {
    kLocal,
    {"renames without flags", {"--no-rename-flags"}},
    {"no unnamed files", {"--no-tmpfile"}},
    kAllThree,
    kOneNamePerFile,
};

std::vector<std::string> create(const FileSystem& fsys, const std::string& password, bool overwrite) {
  std::vector<std::string> argv = {BRIM_FAULT_DRIVER};
  argv.insert(argv.end(), fsys.options.begin(), fsys.options.end());
  argv.insert(argv.end(), {"create", password, overwrite ? "1" : "0"});
  return argv;
}

class ProfilePlaces : public ::testing::Test {
 protected:
  static fs::path old_pair() { return faults::old_pair(); }
  static unsigned user() { return faults::other_account(); }
  static void give_to_user(const fs::path& path) {
    const std::string id = std::to_string(user());
    faults::run({"chown", "-R", id + ":" + id, path.string()}, {});
  }
  static std::vector<std::string> as_user(std::vector<std::string> argv) {
    return faults::as_other_account(std::move(argv));
  }
};

TEST_F(ProfilePlaces, EveryPlaceOnEveryFileSystemTakesAWorkingPair) {
  struct Run {
    std::string name;
    TempFolder home;
    fs::path keys;
    std::string password;
    std::map<std::string, std::string> user_entries;
    std::vector<std::string> argv;
    faults::RunResult result;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& fsys : kFileSystems)
    for (const auto& place : places(old_pair())) {
      auto run = std::make_unique<Run>();
      run->name = std::string(place.name) + ", " + fsys.name;
      run->keys = run->home / "brimsafe";
      run->password = "pw " + std::to_string(runs.size());
      place.prepare(run->keys);
      run->user_entries = without_keys(tree(run->keys));
      run->argv = create(fsys, run->password, place.overwrite);
      runs.push_back(std::move(run));
    }
  // The runs are independent processes: a few at a time.
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < runs.size();) {
        Run& r = *runs[i];
        r.result = faults::run(r.argv, {{"XDG_CONFIG_HOME", r.home.path().string()}}, kHang);
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& r : runs) {
    SCOPED_TRACE(r->name);
    expect_stored(r->result, r->keys, r->password, r->user_entries);
    EXPECT_EQ(faults::entries(r->home.path()), std::set<std::string>{"brimsafe"});
  }
}

// The key folder is the root of a file system of its own: a tmpfs in a mount namespace of the
// run's. What it held is copied out before the namespace goes.
TEST_F(ProfilePlaces, AKeyFolderThatIsAMountPoint) {
  if (::geteuid() != 0 || faults::run({"unshare", "--mount", "true"}, {}).exit_code != 0)
    GTEST_SKIP() << "needs root, to mount a file system in a namespace of its own";
  for (const auto& fsys : {kLocal, kAllThree, kOneNamePerFile}) {
    SCOPED_TRACE(fsys.name);
    TempFolder home, copy;
    const fs::path keys = home / "brimsafe";
    fs::create_directory(keys);
    const std::string script =
        "mount -t tmpfs -o mode=0755 brimsafe-keys \"$KEYS\" || exit 3\n"
        "mkdir \"$KEYS/letters\" && printf %s 'the user'\"'\"'s own notes' > \"$KEYS/notes.txt\" &&\n"
        "printf %s 'a letter' > \"$KEYS/letters/one.txt\" || exit 3\n"
        "\"$@\"; rc=$?\n"
        "cp -a \"$KEYS/.\" \"$COPY\" || exit 3\n"
        "exit $rc\n";
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--",
                                     "sh", "-c", script, "sh"};
    for (auto& a : create(fsys, "mounted", false)) argv.push_back(a);
    const auto r = faults::run(argv, {{"XDG_CONFIG_HOME", home.path().string()},
                                      {"KEYS", keys.string()}, {"COPY", copy.path().string()}},
                               kHang);
    expect_stored(r, copy.path(), "mounted",
                  {{"letters", "<dir>"}, {"letters/one.txt", "a letter"},
                   {"notes.txt", "the user's own notes"}});
  }
}

// The base folder (~/.config) cannot be written, the key folder in it can: the pair goes into
// the key folder and nothing else is needed. Root may write anywhere, so the run is another
// account's, whose folders these are.
TEST_F(ProfilePlaces, ABaseFolderThatCannotBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the creation as an account that permissions bind";
  for (const auto& fsys : {kLocal, kAllThree, kOneNamePerFile}) {
    SCOPED_TRACE(fsys.name);
    TempFolder root;
    const fs::path base = root / "config", keys = base / "brimsafe";
    put_user_entries(keys);
    fs::permissions(keys, fs::perms::owner_all);
    const auto user_entries = tree(keys);
    give_to_user(root.path());
    fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = faults::run(as_user(create(fsys, "read-only base", false)),
                               {{"XDG_CONFIG_HOME", base.string()}}, kHang);
    expect_stored(r, keys, "read-only base", user_entries);
    EXPECT_EQ(faults::entries(base), std::set<std::string>{"brimsafe"});
  }
}

// Another account takes a lock on every folder it can open, the base folder and the key
// folder's parents among them, and keeps it: creation does not wait for it.
TEST_F(ProfilePlaces, LocksOfAnotherAccountHoldNothingUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another account";
  TempFolder home;
  const fs::path keys = home / "brimsafe";
  put_user_entries(keys);
  fs::permissions(home.path(), fs::perms(0755));
  fs::permissions(keys, fs::perms(0755));
  const auto user_entries = tree(keys);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (::setgid(user()) != 0 || ::setuid(user()) != 0) ::_exit(1);
    for (const fs::path& folder : {fs::path("/"), home.path().parent_path(), home.path(), keys, keys / "letters"}) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) ::flock(fd, LOCK_EX);  // kept open: the lock stays
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto r = faults::run(create(kLocal, "unlocked", false),
                             {{"XDG_CONFIG_HOME", home.path().string()}}, kHang);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  expect_stored(r, keys, "unlocked", user_entries);
}

}  // namespace
