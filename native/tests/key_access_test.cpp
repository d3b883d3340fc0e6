// The key folder's checks at the start of encryption and decryption: a folder or key file
// that another account could have changed is refused, and so is a key file given as input.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brim_encrypt;
using testing_support::KeyFolderFixture;
using testing_support::listing;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

constexpr const char* PASSWORD = "pw";
constexpr uid_t OTHER_USER = 4242;
const std::string LOAD_KEY_LINE = "[src\\brim_encrypt\\mod:66] \"Load key\" = \"Load key\"\n";

void set_mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// One profile made by key creation; each case copies it into a key folder of its own.
class KeyAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KeyFolderFixture profile;
    ASSERT_TRUE(generate_keys(false, PASSWORD));
    private_pem_ = new std::string(read_file(profile.key_folder() / "private.key"));
    public_pem_ = new std::string(read_file(profile.key_folder() / "public.key"));
    TempFolder scratch;
    write_file(scratch / "m.txt", "message");
    ASSERT_TRUE(encrypt_file((scratch / "m.txt").string(), false, 1, "undefined"));
    brim_ = new std::string(read_file(scratch / "m.brim"));
  }
  static void TearDownTestSuite() {
    delete private_pem_;
    delete public_pem_;
    delete brim_;
  }

  // The profile's two files, as key creation leaves them, in `folder`.
  static void copy_profile(const fs::path& folder) {
    fs::create_directory(folder);
    set_mode(folder, 0700);
    write_file(folder / "private.key", *private_pem_);
    write_file(folder / "public.key", *public_pem_);
    set_mode(folder / "private.key", 0600);
    set_mode(folder / "public.key", 0600);
  }

  // Encryption of files/m.txt or decryption of files/m.brim; the error text, or "" on success.
  // A refused decryption has written the "Load key" line, and nothing else, as every
  // decryption whose header was read does.
  std::string run(bool encrypting) {
    const fs::path input = files_ / (encrypting ? "m.txt" : "m.brim");
    write_file(input, encrypting ? "message" : *brim_);
    testing::internal::CaptureStderr();
    auto r = encrypting ? encrypt_file(input.string(), false, 1, "undefined")
                        : decrypt_file(input.string(), false, PASSWORD);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r) {
      EXPECT_EQ(listing(files_.path()),
                std::vector<fs::path>{encrypting ? "m.brim" : "m.txt"});
      for (const auto& e : fs::directory_iterator(files_.path())) fs::remove(e.path());
      return "";
    }
    EXPECT_EQ(err, encrypting ? "" : LOAD_KEY_LINE) << r.error().to_string();
    EXPECT_EQ(listing(files_.path()), std::vector<fs::path>{input.filename()});
    EXPECT_EQ(read_file(input), encrypting ? "message" : *brim_);
    fs::remove(input);
    return r.error().to_string();
  }

  static inline std::string* private_pem_ = nullptr;
  static inline std::string* public_pem_ = nullptr;
  static inline std::string* brim_ = nullptr;
  TempFolder files_;
};

TEST_F(KeyAccess, FolderOrKeyFileThatOthersControlIsRefused) {
  const bool root = ::geteuid() == 0;
  struct Row {
    std::string what;
    // Spoils the key folder `keys` (whose real place is `elsewhere`/real when it is linked)
    // for the operation that reads `key` (the name of its key file).
    std::function<void(const fs::path& keys, const fs::path& elsewhere, const std::string& key)> spoil;
    std::string refusal;  // with KEY for the key file's name; empty: the operation works
    bool needs_root = false;
  };
  const std::string folder_writable = "Key folder can be written by group or others";
  const std::string file_writable = "Key file KEY can be written by group or others";
  const std::vector<Row> rows = {
      {"folder 0777", [](auto& k, auto&, auto&) { set_mode(k, 0777); }, folder_writable},
      {"folder writable by group", [](auto& k, auto&, auto&) { set_mode(k, 0720); }, folder_writable},
      {"folder writable by others", [](auto& k, auto&, auto&) { set_mode(k, 0703); }, folder_writable},
      {"folder with the sticky bit, 01777", [](auto& k, auto&, auto&) { set_mode(k, 01777); },
       folder_writable},
      {"folder of another user",
       [](auto& k, auto&, auto&) { ASSERT_EQ(::chown(k.c_str(), OTHER_USER, OTHER_USER), 0); },
       "Key folder belongs to another user", true},
      {"key file 0666", [](auto& k, auto&, auto& key) { set_mode(k / key, 0666); }, file_writable},
      {"key file writable by group", [](auto& k, auto&, auto& key) { set_mode(k / key, 0620); },
       file_writable},
      {"key file writable by others", [](auto& k, auto&, auto& key) { set_mode(k / key, 0602); },
       file_writable},
      {"key file of another user",
       [](auto& k, auto&, auto& key) {
         ASSERT_EQ(::chown((k / key).c_str(), OTHER_USER, OTHER_USER), 0);
       },
       "Key file KEY belongs to another user", true},
      // Links are followed, as the open follows them: the target is what is checked.
      {"folder linked to a folder that others can write",
       [](auto& k, auto& e, auto&) {
         fs::rename(k, e / "real");
         set_mode(e / "real", 0777);
         fs::create_directory_symlink(e / "real", k);
       },
       folder_writable},
      {"key file linked to a file that others can write",
       [](auto& k, auto& e, auto& key) {
         fs::rename(k / key, e / "real.key");
         set_mode(e / "real.key", 0666);
         fs::create_symlink(e / "real.key", k / key);
       },
       file_writable},
      {"folder linked to a safe folder",
       [](auto& k, auto& e, auto&) {
         fs::rename(k, e / "real");
         fs::create_directory_symlink(e / "real", k);
       },
       ""},
      {"key file linked to a safe file",
       [](auto& k, auto& e, auto& key) {
         fs::rename(k / key, e / "real.key");
         fs::create_symlink(e / "real.key", k / key);
       },
       ""},
      // Others may read: only writing lets them swap the key.
      {"folder and key file readable by all",
       [](auto& k, auto&, auto& key) {
         set_mode(k, 0755);
         set_mode(k / key, 0644);
       },
       ""},
  };
  for (const auto& r : rows) {
    if (r.needs_root && !root) {
      std::cout << "[ SKIPPED  ] " << r.what << ": changing a file's owner needs root\n";
      continue;
    }
    for (const bool encrypting : {true, false}) {
      const std::string key = encrypting ? "public.key" : "private.key";
      KeyFolderFixture config;
      TempFolder elsewhere;
      copy_profile(config.key_folder());
      r.spoil(config.key_folder(), elsewhere.path(), key);
      std::string expected = r.refusal;
      if (auto at = expected.find("KEY"); at != std::string::npos) expected.replace(at, 3, key);
      EXPECT_EQ(run(encrypting), expected) << r.what << (encrypting ? ", encryption" : ", decryption");
      EXPECT_TRUE(read_file(config.key_folder() / "private.key") == *private_pem_) << r.what;
      EXPECT_EQ(read_file(config.key_folder() / "public.key"), *public_pem_) << r.what;
    }
  }
}

// A FIFO would block the open until a writer came, and the read until it wrote. A key file
// that is no regular file fails as one that cannot be read: for decryption, as a folder
// there always has, by failing to unseal.
TEST_F(KeyAccess, KeyFileThatIsNoRegularFile) {
  struct Row { std::string what; std::function<void(const fs::path&)> make; };
  const std::vector<Row> rows = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); set_mode(p, 0700); }},
  };
  for (const auto& r : rows) {
    for (const bool encrypting : {true, false}) {
      const std::string key = encrypting ? "public.key" : "private.key";
      KeyFolderFixture config;
      copy_profile(config.key_folder());
      fs::remove(config.key_folder() / key);
      r.make(config.key_folder() / key);
      EXPECT_EQ(run(encrypting), encrypting ? "Unable to load public key" : "Unable to decrypt the data")
          << r.what << " as " << key;
    }
  }
}

TEST(OpenWithoutWaiting, FifoOpensAtOnceAndIsNoInput) {
  TempFolder dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a plain open for reading would wait here for good.
  auto opened = open_without_waiting(AT_FDCWD, fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(S_ISFIFO(opened->st.st_mode));
  EXPECT_EQ(::fcntl(opened->file.fd(), F_GETFL) & O_NONBLOCK, 0);
  write_file(dir / "plain", "x");
  auto regular = open_without_waiting(AT_FDCWD, (dir / "plain").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(regular);
  EXPECT_TRUE(S_ISREG(regular->st.st_mode));
  EXPECT_EQ(open_without_waiting(AT_FDCWD, (dir / "none").c_str(), O_RDONLY).error(), ENOENT);

  // An input found at its path and then swapped or removed before it is opened.
  fs::create_directory(dir / "folder");
  for (const char* name : {"pipe", "folder", "none", "plain/below"}) {
    auto input = open_input((dir / name).c_str());
    ASSERT_FALSE(input) << name;
    EXPECT_EQ(input.error(), CoreError::message("No file found")) << name;
  }
  EXPECT_TRUE(open_input((dir / "plain").c_str()));
}

// Decryption refuses in the order of its steps: the header before the "Load key" line, the
// stored extension after it, and only then anything of the key folder, here one that others
// can write.
TEST_F(KeyAccess, DecryptionRefusesTheHeaderAndTheExtensionBeforeTheKeyFolder) {
  KeyFolderFixture config;
  copy_profile(config.key_folder());
  set_mode(config.key_folder(), 0777);
  std::string slash = *brim_;
  ASSERT_EQ(slash.substr(16, 4), "\x03txt");
  slash.replace(17, 3, "a/b");
  struct Row { std::string what, content, lines, error; };
  const std::vector<Row> rows = {
      {"wrong magic", "BRIM" + brim_->substr(4), "", "Wrong file formate"},
      {"\"/\" in the stored extension", slash, LOAD_KEY_LINE, "Stored file extension is not a file name"},
      {"good file", *brim_, LOAD_KEY_LINE, "Key folder can be written by group or others"},
  };
  for (const auto& r : rows) {
    const fs::path input = files_ / "m.brim";
    write_file(input, r.content);
    testing::internal::CaptureStderr();
    auto d = decrypt_file(input.string(), false, PASSWORD);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.lines) << r.what;
    ASSERT_FALSE(d) << r.what;
    EXPECT_EQ(d.error().to_string(), r.error) << r.what;
    EXPECT_EQ(listing(files_.path()), std::vector<fs::path>{"m.brim"}) << r.what;
    EXPECT_TRUE(read_file(input) == r.content) << r.what;
  }
}

TEST_F(KeyAccess, KeyFilesAreNoInput) {
  KeyFolderFixture config;
  copy_profile(config.key_folder());
  const fs::path keys = config.key_folder();
  for (const std::string key : {"private.key", "public.key"}) {
    struct Way { std::string what; std::function<fs::path()> make; };
    const std::vector<Way> ways = {
        {"directly", [&] { return keys / key; }},
        {"through a symbolic link", [&] {
           fs::create_symlink(keys / key, files_ / "link.brim");
           return files_ / "link.brim";
         }},
        {"through a hard link", [&] {
           fs::create_hard_link(keys / key, files_ / "hard.brim");
           return files_ / "hard.brim";
         }},
    };
    // Decryption, which never writes into its input, refuses a key file as it refuses any
    // other file that is no encrypted file: by its header, as a copy of it is refused.
    const fs::path copy = files_ / "copy.brim";
    write_file(copy, read_file(keys / key));
    testing::internal::CaptureStderr();
    const auto header_error = decrypt_file(copy.string(), true, PASSWORD);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(header_error);
    fs::remove(copy);
    for (const auto& way : ways) {
      const fs::path input = way.make();
      const auto files_before = listing(files_.path());
      for (const bool encrypting : {true, false}) {
        const std::string what = key + " " + way.what + (encrypting ? ", encryption" : ", decryption");
        testing::internal::CaptureStderr();
        auto r = encrypting ? encrypt_file(input.string(), true, 1, "undefined")
                            : decrypt_file(input.string(), true, PASSWORD);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << what;
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), encrypting ? CoreError::message("File is a key file of the profile")
                                        : header_error.error())
            << what << ": " << r.error().to_string();
        EXPECT_EQ(listing(keys), (std::vector<fs::path>{"private.key", "public.key"})) << what;
        EXPECT_EQ(listing(files_.path()), files_before) << what;
        EXPECT_TRUE(read_file(keys / "private.key") == *private_pem_) << what;
        EXPECT_EQ(read_file(keys / "public.key"), *public_pem_) << what;
      }
      if (input.parent_path() == files_.path()) fs::remove(input);
    }
  }
}

}  // namespace
