#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/seal.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brim_encrypt;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::listing;
using testing_support::write_file;

const CoreError kStoreFailed = CoreError::message("Unable to store the keys.");

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// generate_keys with the key folder at <config_home>/brimsafe.
std::expected<KeyPair, CoreError> generate_in(const fs::path& config_home, bool overwrite,
                                              std::string_view password) {
  ScopedEnv env("XDG_CONFIG_HOME", config_home.string());
  return generate_keys(overwrite, password);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> cr_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(start, text.size()) << "the last line must end with a carriage return";
  return lines;
}

// Every entry of a folder: file content, "<dir>" or the target of a link.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[name] = "<dir>";
    else
      entries[name] = read_file(entry.path());
  }
  return entries;
}

// Checks that "private.key" opens with `password` to an RSA private key whose public half
// is "public.key"; returns the private PEM text.
std::string expect_matching_pair(const fs::path& folder, std::string_view password) {
  const std::string sealed = read_file(folder / "private.key");
  const std::string public_pem = read_file(folder / "public.key");
  auto pem = decrypt_with_password(password, sealed);
  EXPECT_TRUE(pem) << pem.error().to_string();
  if (!pem) return {};
  EXPECT_EQ(sealed.size(), pem->size() + SEAL_TAG_SIZE);
  auto private_key = private_key_from_pem(*pem);
  auto public_key = public_key_from_pem(public_pem);
  EXPECT_TRUE(private_key) << private_key.error().to_string();
  EXPECT_TRUE(public_key) << public_key.error().to_string();
  if (private_key && public_key) {
    EXPECT_EQ(EVP_PKEY_eq(private_key->get(), public_key->get()), 1);
  }
  return *pem;
}

// One key creation shared by the tests that only look at its result: RSA generation and the
// derivation take most of a second.
class KeyCreation : public ::testing::Test {
 protected:
  struct Profile {
    TempFolder config_home;
    std::optional<std::expected<KeyPair, CoreError>> result;
    fs::path folder() const { return config_home.path() / "brimsafe"; }
  };
  static constexpr std::string_view kPassword = "pässword 1";

  static void SetUpTestSuite() {
    profile_ = new Profile;
    ScopedUmask open_umask(0);  // the safe modes must not depend on the umask
    profile_->result = generate_in(profile_->config_home.path(), false, kPassword);
  }
  static void TearDownTestSuite() {
    delete profile_;
    profile_ = nullptr;
  }
  static const Profile& profile() { return *profile_; }

 private:
  static Profile* profile_;
};
KeyCreation::Profile* KeyCreation::profile_ = nullptr;

TEST_F(KeyCreation, FirstRunCreatesTheFolderAndAMatchingPair) {
  ASSERT_TRUE(*profile().result) << profile().result->error().to_string();
  const fs::path folder = profile().folder();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "private.key"), 0600u);
  EXPECT_EQ(mode_of(folder / "public.key"), 0600u);
  EXPECT_EQ(snapshot(folder).size(), 2u);

  const std::string public_pem = read_file(folder / "public.key");
  EXPECT_EQ(public_pem.size(), 426u);
  EXPECT_EQ(public_pem.find('\n'), std::string::npos);
  const auto lines = cr_lines(public_pem);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "-----BEGIN RSA PUBLIC KEY-----");
  EXPECT_EQ(lines.back(), "-----END RSA PUBLIC KEY-----");
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
  EXPECT_EQ(lines[6].size(), 40u);

  const std::string private_pem = expect_matching_pair(folder, kPassword);
  const auto private_lines = cr_lines(private_pem);
  ASSERT_GE(private_lines.size(), 3u);
  EXPECT_EQ(private_lines.front(), "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(private_lines.back(), "-----END RSA PRIVATE KEY-----");

  // The returned pair is the stored one: 2048 bits, exponent 65537.
  const KeyPair& pair = **profile().result;
  auto stored_public = public_key_from_pem(public_pem);
  ASSERT_TRUE(stored_public);
  EXPECT_EQ(EVP_PKEY_eq(pair.public_key.get(), stored_public->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(pair.private_key.get(), stored_public->get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pair.private_key.get()), RSA_KEY_BITS);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair.public_key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);
  auto again = private_key_to_pem(pair.private_key.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, private_pem);
  secure_wipe(*again);
}

TEST_F(KeyCreation, OverwriteReplacesBothFilesWithANewPair) {
  ASSERT_TRUE(*profile().result);
  TempFolder home;
  const fs::path folder = home / "brimsafe";
  fs::copy(profile().folder(), folder);
  fs::permissions(folder / "private.key", fs::perms(0644));
  fs::permissions(folder / "public.key", fs::perms(0644));
  const auto before = snapshot(folder);

  ScopedUmask closed_umask(0777);
  auto result = generate_in(home.path(), true, "");  // an empty password is a password too
  ASSERT_TRUE(result) << result.error().to_string();
  const auto after = snapshot(folder);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after.at("private.key"), before.at("private.key"));
  EXPECT_NE(after.at("public.key"), before.at("public.key"));
  EXPECT_EQ(mode_of(folder / "private.key"), 0600u);
  EXPECT_EQ(mode_of(folder / "public.key"), 0600u);
  expect_matching_pair(folder, "");
}

// Without overwrite, a key folder that holds either key file, of whatever kind, is left as it
// is, its mode included; one without them takes a new pair and keeps the user's other files.
TEST_F(KeyCreation, WithoutOverwriteAnyKeyFileKeepsTheFolderAsItIs) {
  ASSERT_TRUE(*profile().result);
  enum class Public { None, File, DanglingLink, Folder };
  struct Case {
    const char* name;
    bool private_key;
    Public public_key;
    bool stored;  // else refused, with the folder unchanged
  };
  for (const Case c : {Case{"both", true, Public::File, false},
                       Case{"private only", true, Public::None, false},
                       Case{"public only", false, Public::File, false},
                       Case{"public a dangling link", false, Public::DanglingLink, false},
                       Case{"public a folder", false, Public::Folder, false},
                       Case{"neither", false, Public::None, true}}) {
    SCOPED_TRACE(c.name);
    TempFolder home;
    const fs::path folder = home / "brimsafe";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    write_file(folder / "notes.txt", "the user's own file");
    if (c.private_key) fs::copy_file(profile().folder() / "private.key", folder / "private.key");
    if (c.public_key == Public::File) write_file(folder / "public.key", "old public key");
    if (c.public_key == Public::DanglingLink) fs::create_symlink(home / "nowhere", folder / "public.key");
    if (c.public_key == Public::Folder) fs::create_directory(folder / "public.key");
    const auto before = snapshot(folder);

    auto result = generate_in(home.path(), false, kPassword);
    if (c.stored) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(snapshot(folder).size(), 3u);
      EXPECT_EQ(read_file(folder / "notes.txt"), "the user's own file");
      EXPECT_EQ(mode_of(folder), 0700u);
      expect_matching_pair(folder, kPassword);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kStoreFailed);
      EXPECT_EQ(snapshot(folder), before);
      EXPECT_EQ(mode_of(folder), 0755u);
    }
    EXPECT_EQ(snapshot(home.path()).size(), 1u) << "something beside the key folder";
  }
}

// Replacement writes into the key folder itself: what else it holds stays, a linked key folder
// stays linked, and nothing is left beside it.
TEST_F(KeyCreation, ReplacementInPlaceLeavesEverythingElseAsItIs) {
  ASSERT_TRUE(*profile().result);
  TempFolder home;
  fs::create_directory(home / "real");
  const fs::path folder = home / "real" / "brimsafe";
  fs::copy(profile().folder(), folder);
  write_file(folder / "notes.txt", "the user's own file");
  fs::create_directory_symlink(folder, home / "brimsafe");
  const auto before = snapshot(folder);

  auto result = generate_in(home.path(), true, "new");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(fs::is_symlink(home / "brimsafe"));
  const auto after = snapshot(folder);
  EXPECT_NE(after.at("private.key"), before.at("private.key"));
  EXPECT_NE(after.at("public.key"), before.at("public.key"));
  EXPECT_EQ(after.at("notes.txt"), "the user's own file");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(snapshot(home / "real").size(), 1u) << "something beside the key folder";
  expect_matching_pair(folder, "new");
}

// An entry that has the name of the mark by which creations claim the key folder, but is no
// mark of the program's, is someone else's: creation is refused at once, and
// leaves it and the folder as they are. So does the profile check's settling.
TEST_F(KeyCreation, AnEntryNamedLikeTheCreationMarkIsLeftAlone) {
  ASSERT_TRUE(*profile().result);
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    TempFolder home;
    const fs::path keys = home / "brimsafe";
    fs::create_directory(keys);
    if (folder)
      fs::create_directory(keys / ".brimsafe-creation");
    else
      write_file(keys / ".brimsafe-creation", "brimsafe key creation 1\nthe user's own text\n");
    const auto before = snapshot(keys);
    restore_key_folder(keys / "");
    auto result = generate_in(home.path(), false, kPassword);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kStoreFailed);
    EXPECT_EQ(snapshot(keys), before);
  }
}

TEST(KeyFolderCreation, BaseFolderIsMadePrivateButNoOtherParent) {
  ScopedUmask open_umask(0);
  TempFolder root;
  // A fresh account: no ~/.config.
  fs::create_directory(root / "home");
  {
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", (root / "home").string());
    auto result = generate_keys(false, "pw");
    ASSERT_TRUE(result) << result.error().to_string();
  }
  EXPECT_EQ(mode_of(root / "home" / ".config"), 0700u);
  EXPECT_EQ(mode_of(root / "home" / ".config" / "brimsafe"), 0700u);
  EXPECT_EQ(snapshot(root / "home" / ".config" / "brimsafe").size(), 2u);

  // An existing key folder that others could use is made private.
  fs::create_directories(root / "open" / "brimsafe");
  fs::permissions(root / "open" / "brimsafe", fs::perms::all);
  ASSERT_TRUE(generate_in(root / "open", false, "pw"));
  EXPECT_EQ(mode_of(root / "open" / "brimsafe"), 0700u);

  write_file(root / "brimsafe", "a file in the key folder's place");
  for (const fs::path& config_home : {root.path(), root / "missing" / "x"}) {
    SCOPED_TRACE(config_home);
    const auto before = snapshot(root.path());
    auto result = generate_in(config_home, false, "pw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kStoreFailed);
    EXPECT_EQ(snapshot(root.path()), before);
  }
}

TEST(OpenOutputFile, FollowsTheOverwriteTableAndNamesTheFileOnlyOnCommit) {
  const IoError already_exists =
      IoError::custom(IoErrorKind::AlreadyExists, "This file already exists. ");
  enum class Entry { Absent, File, Folder, Link };
  struct Case {
    Entry entry;
    bool overwrite;
    std::optional<int> os_error;  // expected errno, or the already-exists error when 0
  };
  const Case cases[] = {
      {Entry::Absent, false, std::nullopt}, {Entry::Absent, true, std::nullopt},
      {Entry::File, false, 0},              {Entry::File, true, std::nullopt},
      {Entry::Folder, false, 0},            {Entry::Folder, true, EISDIR},
      {Entry::Link, false, 0},              {Entry::Link, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "entry " << static_cast<int>(c.entry) << " overwrite "
                                      << c.overwrite);
    TempFolder dir;
    const fs::path path = dir / "out";
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "target", "link target");
    if (c.entry == Entry::File) write_file(path, "previous content");
    if (c.entry == Entry::Folder) fs::create_directory(path);
    if (c.entry == Entry::Link) fs::create_symlink(dir / "elsewhere" / "target", path);
    const auto before = snapshot(dir.path());

    auto file = open_output_file(path, c.overwrite);
    if (c.os_error) {
      ASSERT_FALSE(file);
      if (*c.os_error == 0) {
        EXPECT_EQ(file.error(), already_exists);
      } else {
        EXPECT_EQ(file.error().os_code(), c.os_error);
      }
      EXPECT_EQ(snapshot(dir.path()), before);
      continue;
    }
    ASSERT_TRUE(file) << file.error().to_string();
    // Readable and writable from the start, not inherited by child processes, and unseen.
    EXPECT_EQ(::write(file->fd(), "xy", 2), 2);
    char back[2] = {};
    EXPECT_EQ(::pread(file->fd(), back, 2, 0), 2);
    EXPECT_EQ(std::string(back, 2), "xy");
    EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(snapshot(dir.path()), before);

    ASSERT_TRUE(file->commit());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), "xy");
    EXPECT_EQ(read_file(dir / "elsewhere" / "target"), "link target");
    EXPECT_EQ(snapshot(dir.path()).size(), 2u);
  }
}

TEST(OpenOutputFile, AnOutputDroppedUnfinishedLeavesNothingAndANameTakenMeanwhileIsKept) {
  TempFolder dir;
  {
    auto file = open_output_file(dir / "out", false);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "partial", 7), 7);
  }
  EXPECT_TRUE(listing(dir.path()).empty());

  auto file = open_output_file(dir / "out", false);
  ASSERT_TRUE(file);
  write_file(dir / "out", "appeared meanwhile");
  auto committed = file->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "out"), "appeared meanwhile");
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"out"});
}

TEST_F(KeyCreation, PemReadsEveryLineEndingAndOnlyItsOwnLabel) {
  ASSERT_TRUE(*profile().result);
  const std::string public_cr = read_file(profile().folder() / "public.key");
  auto private_cr = decrypt_with_password(kPassword, read_file(profile().folder() / "private.key"));
  ASSERT_TRUE(private_cr);
  auto with_ends = [](std::string text, const std::string& end) {
    std::string out;
    for (char c : text) out += c == '\r' ? end : std::string(1, c);
    return out;
  };
  for (const std::string end : {"\r", "\r\n", "\n"}) {
    SCOPED_TRACE(::testing::PrintToString(end));
    auto pub = public_key_from_pem(with_ends(public_cr, end));
    auto priv = private_key_from_pem(with_ends(*private_cr, end));
    ASSERT_TRUE(pub) << pub.error().to_string();
    ASSERT_TRUE(priv) << priv.error().to_string();
    EXPECT_EQ(EVP_PKEY_eq(pub->get(), priv->get()), 1);
  }

  std::string relabelled = *private_cr;
  for (std::size_t at; (at = relabelled.find("RSA PRIVATE KEY")) != std::string::npos;)
    relabelled.replace(at, 15, "PRIVATE KEY");
  EXPECT_FALSE(private_key_from_pem(public_cr));
  EXPECT_FALSE(public_key_from_pem(*private_cr));
  EXPECT_FALSE(private_key_from_pem(relabelled));
  EXPECT_FALSE(public_key_from_pem("not a key"));
  auto cut = public_key_from_pem(public_cr.substr(0, 200) + "-----END RSA PUBLIC KEY-----\r");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().wrapped()->source, ErrorSource::KeyCodec);
}

TEST(SecureWipe, ClearsTheWholeBufferIncludingSpareRoom) {
  std::string text(100, 'k');
  text.reserve(300);
  text.resize(50);
  const std::size_t capacity = text.capacity();
  const char* buffer = text.data();
  secure_wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));
}

}  // namespace
