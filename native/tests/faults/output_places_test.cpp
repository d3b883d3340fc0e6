// Outputs and key creations where a file can have only one name (no unnamed files, no rename
// flags, no links, folders that cannot be synced: a virtual machine's shared folder, a FUSE
// file system without links), killed as their files take their names; and outputs of another
// account in folders that it may write but not read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Far beyond any run's time: a run that waits on something is ended and reported.
constexpr double kHang = 60;
constexpr const char* kMark = ".brimsafe-creation";

using faults::kOneNamePerFile;

using Env = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> driver(const std::vector<std::string>& options, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BRIM_FAULT_DRIVER};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool have_strace() { return faults::run({"strace", "-V"}, {}).exit_code == 0; }

// Where a run is killed as a file takes its name: before the first attempt (the driver's hook,
// which acts on every naming call alike), or before the plain rename that at last gives it the
// name, over the empty placeholder that holds a free name or over the old file.
enum class KillAt { FirstAttempt, FinalRename };

const char* to_string(KillAt at) { return at == KillAt::FirstAttempt ? "first attempt" : "final rename"; }

// Runs the driver's `options` and `args`, killed at `at` as `name` is named; `prepare` lays the
// start down. The final rename's place among the run's renames is learnt from a traced run
// without the kill, from the same start; nullopt when that run names no `name`.
std::optional<faults::RunResult> run_killed(KillAt at, const std::string& name,
                                            std::vector<std::string> options,
                                            const std::vector<std::string>& args, const Env& env,
                                            const std::function<void()>& prepare) {
  prepare();
  if (at == KillAt::FirstAttempt) {
    options.insert(options.end(), {"--at", "name:" + name + ":kill"});
    return faults::run(driver(options, args), env, kHang);
  }
  TempFolder logs;
  const std::string log = (logs / "renames.log").string();
  const auto traced = [&](const std::string& inject) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log, "-e", "trace=renameat"};
    if (!inject.empty()) argv.insert(argv.end(), {"-e", inject});
    for (auto& a : driver(options, args)) argv.push_back(a);
    return faults::run(argv, env, kHang);
  };
  traced("");
  std::map<std::string, int> renames;  // by process
  int when = 0;
  std::ifstream in(log);
  for (std::string line; when == 0 && std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    ++renames[pid];
    if (line.find(", \"" + name + "\")") != std::string::npos) when = renames[pid];
  }
  if (when == 0) return std::nullopt;
  prepare();
  return traced("inject=renameat:signal=KILL:when=" + std::to_string(when));
}

std::string killed_as_asked(const std::optional<faults::RunResult>& r) {
  if (!r) return "the run names no such file";
  if (r->killed) return "still running after " + std::to_string(kHang) + " s";
  if (r->exit_code != -1) return "not killed: " + r->out;
  return "";
}

// Whether `path` is an empty regular file: a placeholder that a kill left.
bool empty_file(const fs::path& path) {
  return fs::is_regular_file(fs::symlink_status(path)) && fs::file_size(path) == 0;
}

// Killed as the mark or a key file takes its name, a creation leaves the previous state or
// the new pair once the next use has settled it. An empty file that a kill left at the mark's
// name or at a key file's name blocks nothing: the next creation, with nothing settled first,
// succeeds.
TEST(OutputPlaces, KilledCreationsWhereAFileHasOneNameBlockNoLaterCreation) {
  const bool traced = have_strace();
  if (!traced) std::cout << "no strace: the kills at the final rename do not run\n";
  TempFolder old_home;
  ASSERT_EQ(faults::run(driver({}, {"create", "old", "0"}), {{"XDG_CONFIG_HOME", old_home.path().string()}},
                        kHang).out,
            "ok\n\n");
  const fs::path old_keys = old_home / "brimsafe";
  for (const bool replace : {false, true})
    for (const std::string name : {kMark, "private.key", "public.key"})
      for (const KillAt at : {KillAt::FirstAttempt, KillAt::FinalRename}) {
        if (at == KillAt::FinalRename && !traced) continue;
        SCOPED_TRACE(std::string(replace ? "replacement" : "first creation") + ", killed naming " + name +
                     " at the " + to_string(at));
        TempFolder home;
        const fs::path keys = home / "brimsafe";
        const Env env = {{"XDG_CONFIG_HOME", home.path().string()}};
        const auto r = run_killed(at, name, kOneNamePerFile, {"create", "new", replace ? "1" : "0"}, env, [&] {
          for (const auto& entry : faults::entries(home.path())) fs::remove_all(home / entry);
          if (replace) fs::copy(old_keys, keys, fs::copy_options::recursive);
        });
        ASSERT_EQ(killed_as_asked(r), "");
        // Killed at the final rename of a free name, the placeholder holds it.
        if (at == KillAt::FinalRename && (!replace || name == kMark)) {
          EXPECT_TRUE(empty_file(keys / name)) << "no placeholder at the name";
        }
        // As the kill left it, for a creation to be the next use.
        TempFolder next_home;
        fs::copy(keys, next_home / "brimsafe", fs::copy_options::recursive);

        bool pair = false;
        EXPECT_EQ(faults::settle_keys(keys, {}, pair), "");
        if (!pair) {
          EXPECT_FALSE(replace) << "the old pair is gone";
        } else if (read_file(keys / "private.key") != read_file(old_keys / "private.key") ||
                   read_file(keys / "public.key") != read_file(old_keys / "public.key")) {
          EXPECT_TRUE(faults::pair_matches(keys, "new")) << "neither the old pair nor a working new one";
        }

        const auto next = faults::run(driver(kOneNamePerFile, {"create", "next", "1"}),
                                      {{"XDG_CONFIG_HOME", next_home.path().string()}}, kHang);
        EXPECT_EQ(next.out, "ok\n\n") << "the next creation is refused";
        EXPECT_EQ(faults::settle_keys(next_home / "brimsafe", {}, pair), "");
        EXPECT_TRUE(pair && faults::pair_matches(next_home / "brimsafe", "next"));
      }
}

// Killed as its output takes its name, an encryption leaves the plain file whole, perhaps an
// empty file at the output's name and an owner-only hidden file; an encryption that may
// replace then makes the output over them.
TEST(OutputPlaces, KilledEncryptionWhereAFileHasOneNameKeepsThePlainFile) {
  testing_support::KeyFolderFixture profile;
  auto pair = brim_encrypt::generate_keys(false, "secret");
  ASSERT_TRUE(pair.has_value());
  const Env env = {{"XDG_CONFIG_HOME", profile.config_home().string()}};
  const std::string plain = faults::random_bytes(100000, 21);
  for (const KillAt at : {KillAt::FirstAttempt, KillAt::FinalRename}) {
    if (at == KillAt::FinalRename && !have_strace()) {
      std::cout << "no strace: the kill at the final rename does not run\n";
      continue;
    }
    SCOPED_TRACE(std::string("killed at the ") + to_string(at));
    TempFolder files;
    const fs::path in = files / "data.bin", out = files / "data.brim";
    const auto r = run_killed(at, "data.brim", kOneNamePerFile, {"encrypt", in.string(), "0"}, env, [&] {
      for (const auto& entry : faults::entries(files.path())) fs::remove(files / entry);
      write_file(in, plain);
    });
    ASSERT_EQ(killed_as_asked(r), "");
    EXPECT_TRUE(read_file(in) == plain) << "the plain file changed";
    if (at == KillAt::FinalRename) {
      EXPECT_TRUE(empty_file(out)) << "no placeholder at the name";
    }
    for (const auto& name : faults::entries(files.path())) {
      if (name == in.filename()) continue;
      if (name == out.filename()) {
        EXPECT_TRUE(empty_file(out)) << "an output with content before its rename";
      } else {
        EXPECT_TRUE(faults::hidden_form(name)) << "something stray: " << name;
        EXPECT_TRUE(faults::closed_to_others(files / name)) << name << " can be read by others";
      }
    }

    const auto again = faults::run(driver(kOneNamePerFile, {"encrypt", in.string(), "1"}), env, kHang);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_FALSE(fs::exists(in));
    EXPECT_TRUE(faults::decrypts_to(out, pair->private_key.get(), plain));
  }
}

// Another account encrypts and decrypts a file of its own in a drop box of root's (1733) and
// in a folder of its own that it may write but not read (0300): both work, the file comes back
// whole, and nothing else is left there. Root may read anywhere, so the runs are the other
// account's, whose key folder this is.
TEST(OutputPlaces, FoldersThatMayBeWrittenButNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as an account that permissions bind";
  const unsigned user = faults::other_account();
  const auto as_user = faults::as_other_account;
  TempFolder root;
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path config = root / "config";
  fs::create_directory(config);
  ASSERT_EQ(::chown(config.c_str(), user, user), 0);
  const Env env = {{"XDG_CONFIG_HOME", config.string()}};
  ASSERT_EQ(faults::run(as_user(driver({}, {"create", "pw", "0"})), env, kHang).out, "ok\n\n");

  const std::string plain = faults::random_bytes(50000, 22);
  struct Folder {
    const char* name;
    bool users;
    fs::perms mode;
  };
  struct FileSystem {
    const char* name;
    std::vector<std::string> options;
  };
  int n = 0;
  for (const Folder& folder : {Folder{"a drop box of root's (1733)", false, fs::perms(01733)},
                               Folder{"a folder of its own (0300)", true, fs::perms(0300)}})
    for (const FileSystem& fsys : {FileSystem{"local", {}}, FileSystem{"no unnamed files", {"--no-tmpfile"}},
                                   FileSystem{"one name per file", kOneNamePerFile}}) {
      SCOPED_TRACE(std::string(folder.name) + ", " + fsys.name);
      const fs::path box = root / ("box" + std::to_string(n++)), in = box / "data.bin", out = box / "data.brim";
      fs::create_directory(box);
      write_file(in, plain);
      ASSERT_EQ(::chown(in.c_str(), user, user), 0);
      fs::permissions(in, fs::perms(0600));
      if (folder.users) {
        ASSERT_EQ(::chown(box.c_str(), user, user), 0);
      }
      fs::permissions(box, folder.mode);

      const auto encrypted = faults::run(as_user(driver(fsys.options, {"encrypt", in.string(), "0"})), env, kHang);
      EXPECT_EQ(encrypted.exit_code, 0) << encrypted.out;
      EXPECT_EQ(faults::entries(box), std::set<std::string>{"data.brim"});
      const auto decrypted =
          faults::run(as_user(driver(fsys.options, {"decrypt", out.string(), "pw", "0"})), env, kHang);
      EXPECT_EQ(decrypted.exit_code, 0) << decrypted.out;
      EXPECT_EQ(faults::entries(box), std::set<std::string>{"data.bin"});
      EXPECT_TRUE(fs::exists(in) && read_file(in) == plain) << "the file did not come back whole";
    }
}

}  // namespace
