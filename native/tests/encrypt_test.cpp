#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/file_display.hpp"
#include "brim_encrypt/file_format.hpp"
#include "support/file_watch.hpp"
#include "support/rsa_keys.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brim_encrypt;
using testing_support::Bytes;
using testing_support::KeyFolderFixture;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::listing;
using testing_support::write_file;

namespace {

std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

Bytes be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// An inode flag (immutable, append-only) set for the object's lifetime where the file system
// allows it; it binds root too, unlike the mode bits.
class InodeFlag {
 public:
  InodeFlag(const fs::path& path, int flag) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int f = 0;
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &old_) == 0 && (f = old_ | flag, true) &&
           ::ioctl(fd_, FS_IOC_SETFLAGS, &f) == 0;
  }
  ~InodeFlag() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  int old_ = 0;
  bool set_ = false;
};

// "RSA PUBLIC KEY" PEM text of `key` with its modulus changed by `change`, encoded as validly
// as the key itself: damage that a parser cannot see.
std::string with_modulus(EVP_PKEY* key, const std::function<void(BIGNUM*)>& change) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  change(n);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* damaged = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &damaged, EVP_PKEY_PUBLIC_KEY, params) == 1);
  std::string pem = damaged ? testing_support::pkcs1_public_pem(damaged) : "";
  EVP_PKEY_free(damaged);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return pem;
}

// Adds d * 2^bit to the odd modulus, d chosen so that the prime `p` then divides it.
std::function<void(BIGNUM*)> divisible_by(BN_ULONG p, int bit) {
  return [p, bit](BIGNUM* n) {
    const BN_ULONG rest = BN_mod_word(n, p);
    BN_ULONG weight = 1;  // 2^bit mod p
    for (int i = 0; i < bit; ++i) weight = weight * 2 % p;
    BN_ULONG d = 1;
    while ((rest + d * weight) % p != 0) ++d;
    BIGNUM* add = BN_new();
    BN_set_word(add, d);
    BN_lshift(add, add, bit);
    BN_add(n, n, add);
    BN_free(add);
    ASSERT_EQ(BN_mod_word(n, p), 0u);
    ASSERT_TRUE(BN_is_odd(n));
  };
}

// One key pair for the whole program: "public.key" in a temporary key folder, and the private
// half kept in memory to check the blocks with OpenSSL directly.
class Encrypt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile_ = new KeyFolderFixture();
    key_ = testing_support::make_rsa_key().release();
    fs::create_directories(profile_->key_folder());
    write_file(profile_->key_folder() / "public.key", testing_support::pkcs1_public_pem(key_));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    delete profile_;
  }

  // The header length of an encrypted file (E + U from its length bytes) and its blocks.
  static std::vector<Bytes> blocks_of(const std::string& file) {
    const std::size_t e = static_cast<std::uint8_t>(file.at(16));
    const std::size_t u = static_cast<std::uint8_t>(file.at(17 + e));
    const std::size_t start = 18 + e + u;
    EXPECT_EQ((file.size() - start) % CIPHER_BLOCK_SIZE, 0u);
    std::vector<Bytes> blocks;
    for (std::size_t at = start; at + CIPHER_BLOCK_SIZE <= file.size(); at += CIPHER_BLOCK_SIZE)
      blocks.emplace_back(file.begin() + at, file.begin() + at + CIPHER_BLOCK_SIZE);
    return blocks;
  }

  // Decrypts every block with OpenSSL; each but the last must hold a full chunk.
  static std::string decrypt_all(const std::string& file) {
    std::string plain;
    const auto blocks = blocks_of(file);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto chunk = testing_support::raw_decrypt(key_, blocks[i]);
      EXPECT_TRUE(chunk) << "block " << i;
      if (!chunk) return plain;
      EXPECT_EQ(chunk->size() == PLAIN_CHUNK_SIZE, i + 1 < blocks.size()) << "block " << i;
      plain.append(chunk->begin(), chunk->end());
    }
    return plain;
  }

  // A cheaper check for large files: the number of blocks, and the first and last chunk.
  static bool encrypts(const std::string& file, const std::string& content) {
    const auto blocks = blocks_of(file);
    if (blocks.size() != content.size() / PLAIN_CHUNK_SIZE + 1) return false;
    const auto first = testing_support::raw_decrypt(key_, blocks.front());
    const auto last = testing_support::raw_decrypt(key_, blocks.back());
    const std::size_t tail = content.size() % PLAIN_CHUNK_SIZE;
    return first && last &&
           std::string(first->begin(), first->end()) == content.substr(0, PLAIN_CHUNK_SIZE) &&
           std::string(last->begin(), last->end()) == content.substr(content.size() - tail);
  }

  static inline KeyFolderFixture* profile_ = nullptr;
  static inline EVP_PKEY* key_ = nullptr;
  TempFolder dir_;
};

TEST_F(Encrypt, SizesGiveOneBlockPerChunkEndingShort) {
  struct Row { std::size_t size, blocks; };
  // Around a whole number of chunks, of a batch (what one worker encrypts at a time) and of
  // the batches one operation keeps in flight; beyond that the ring of batches wraps round.
  constexpr std::size_t batch = ENCRYPT_BATCH_CHUNKS * PLAIN_CHUNK_SIZE;
  const std::size_t ring = block_loop_batches_in_flight();
  std::vector<Row> rows = {{0, 1}, {1, 1}, {244, 1}, {245, 2}, {246, 2}, {490, 3}, {5000, 21},
                           {15679, 64}, {15680, 65}};
  for (const std::size_t size : {batch - PLAIN_CHUNK_SIZE, batch - 1, batch, batch + PLAIN_CHUNK_SIZE,
                                 ring * batch + 1, (ring + 3) * batch + 1})
    rows.push_back({size, size / PLAIN_CHUNK_SIZE + 1});
  for (const Row& r : rows) {
    const auto plain = dir_ / "plain.bin";
    const std::string content = pattern(r.size);
    write_file(plain, content);
    auto record = encrypt_file(plain.string(), false, 1, "undefined");
    ASSERT_TRUE(record) << r.size << ": " << record.error().to_string();
    const auto out = dir_ / "plain.brim";
    EXPECT_EQ(*record, (FileDisplay{"plain.brim", out.string(), true}));
    EXPECT_FALSE(fs::exists(plain));
    const std::string file = read_file(out);
    EXPECT_EQ(file.size(), 18 + 3 + 9 + 256 * r.blocks) << r.size;
    EXPECT_EQ(decrypt_all(file), content) << r.size;
    fs::remove(out);
  }
}

TEST_F(Encrypt, HeaderBytes) {
  const auto plain = dir_ / "photo.jpg";
  write_file(plain, "jpeg");
  set_mtime(plain, 1700000000, 999999999);  // the fraction is dropped
  ASSERT_TRUE(encrypt_file(plain.string(), false, 1, "undefined"));
  const std::string file = read_file(dir_ / "photo.brim");
  Bytes expected = {'b', 'r', 'i', 'm', 0x00, 0x01, 0x00, 0x16};
  for (auto b : be(1700000000, 8)) expected.push_back(b);
  for (auto c : std::string("\x03jpg\x09undefined")) expected.push_back(static_cast<std::uint8_t>(c));
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 30), expected);
  EXPECT_EQ(file.size(), 30u + 256);

  // The caller's version and user name go in unchanged; no extension leaves E = 0.
  const auto readme = dir_ / "README";
  write_file(readme, "");
  set_mtime(readme, 0);
  ASSERT_TRUE(encrypt_file(readme.string(), false, 0x1234, "bob"));
  const std::string second = read_file(dir_ / "README.brim");
  EXPECT_EQ(second.substr(0, 21), std::string("brim\x12\x34\x00\x0d", 8) + std::string(8, '\0') +
                                      std::string("\x00\x03" "bob", 5));
  EXPECT_EQ(second.size(), 21u + 256);
}

TEST_F(Encrypt, OutputNames) {
  struct Row { std::string plain, output, extension; };
  const std::vector<Row> rows = {
      {"photo.jpg", "photo.brim", "jpg"},   {"a.tar.gz", "a.brim", "gz"},
      {"archive.old.zip", "archive.brim", "zip"}, {"README", "README.brim", ""},
      {".bashrc", ".bashrc.brim", ""},      {"notes.", "notes.brim", ""},
      {"b\xC3\xA4r.txt", "b\xC3\xA4r.brim", "txt"},
      {"bad\xFF.txt", "bad\xFF.brim", "txt"},  // shown with U+FFFD in the record
  };
  for (const auto& r : rows) {
    write_file(dir_ / r.plain, "x");
    auto record = encrypt_file((dir_ / r.plain).string(), false, 1, "undefined");
    ASSERT_TRUE(record) << r.plain << ": " << record.error().to_string();
    const std::string file = read_file(dir_ / r.output);
    ASSERT_FALSE(file.empty()) << r.output;
    EXPECT_EQ(file.substr(16, 1 + r.extension.size()),
              std::string(1, static_cast<char>(r.extension.size())) + r.extension);
    const std::string shown = r.output == "bad\xFF.brim" ? "bad\xEF\xBF\xBD.brim" : r.output;
    EXPECT_EQ(record->filename, shown);
    EXPECT_EQ(record->path, dir_.path().string() + "/" + shown);
    EXPECT_FALSE(fs::exists(dir_ / r.plain)) << r.plain;
  }
}

TEST_F(Encrypt, BareNameWritesIntoTheCurrentFolder) {
  const auto old = fs::current_path();
  fs::current_path(dir_.path());
  write_file("letter.txt", "hello");
  auto record = encrypt_file("letter.txt", false, 1, "undefined");
  fs::current_path(old);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(*record, (FileDisplay{"letter.brim", "letter.brim", true}));
  EXPECT_TRUE(fs::exists(dir_ / "letter.brim"));
}

TEST_F(Encrypt, HeaderTextLimits) {
  // A file name holds at most 255 bytes, so the 255-byte extension is checked on the header.
  FileHeader header{1, 0, 0, std::string(255, 'e'), "undefined"};
  auto bytes = header_bytes(header);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 18u + 255 + 9);
  EXPECT_EQ((*bytes)[6] * 256 + (*bytes)[7], 10 + 255 + 9);
  EXPECT_EQ((*bytes)[16], 255);
  header.extension.push_back('e');
  EXPECT_FALSE(header_bytes(header));

  const auto plain = dir_ / "doc.txt";
  write_file(plain, "content");
  ASSERT_TRUE(encrypt_file(plain.string(), false, 1, std::string(255, 'u')));
  EXPECT_EQ(read_file(dir_ / "doc.brim").size(), 18u + 3 + 255 + 256);

  const std::string earlier = read_file(dir_ / "doc.brim");
  write_file(plain, "content");
  auto refused = encrypt_file(plain.string(), true, 1, std::string(256, 'u'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::message("Invalid header parameter"));
  EXPECT_EQ(read_file(dir_ / "doc.brim"), earlier);  // the begun output never had its name
  EXPECT_EQ(listing(dir_.path()), (std::vector<fs::path>{"doc.brim", "doc.txt"}));
  EXPECT_EQ(read_file(plain), "content");
}

TEST_F(Encrypt, NoFileFound) {
  fs::create_directory(dir_ / "folder.d");
  // The system call would stop at the NUL and take c.txt.
  write_file(dir_ / "c.txt", "plain");
  for (const std::string& path : {(dir_ / "folder.d").string(), (dir_ / "missing.txt").string(),
                                 std::string(), (dir_ / "c.txt").string() + std::string("\0x", 2)}) {
    auto r = encrypt_file(path, true, 1, "undefined");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), CoreError::message("No file found")) << path;
  }
  EXPECT_EQ(listing(dir_.path()), (std::vector<fs::path>{"c.txt", "folder.d"}));
  EXPECT_EQ(read_file(dir_ / "c.txt"), "plain");
}

TEST_F(Encrypt, ExistingOutput) {
  const auto plain = dir_ / "photo.jpg";
  const auto out = dir_ / "photo.brim";
  write_file(plain, "picture");
  write_file(out, "older file");
  auto r = encrypt_file(plain.string(), false, 1, "undefined");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::message("Couldn't create new file"));
  EXPECT_EQ(read_file(plain), "picture");
  EXPECT_EQ(read_file(out), "older file");

  ASSERT_TRUE(encrypt_file(plain.string(), true, 1, "undefined"));
  EXPECT_EQ(decrypt_all(read_file(out)), "picture");
  EXPECT_FALSE(fs::exists(plain));
}

TEST_F(Encrypt, OutputThatIsThePlainFileIsRefused) {
  const auto plain = dir_ / "x.brim";
  write_file(plain, "not encrypted");
  auto hard_link = dir_ / "y.brim";
  for (bool overwrite : {true, false}) {
    auto r = encrypt_file(plain.string(), overwrite, 1, "undefined");
    ASSERT_FALSE(r) << overwrite;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Message);
    EXPECT_EQ(read_file(plain), "not encrypted");
  }
  // The same file under another name (as a case-insensitive file system would show it).
  fs::create_hard_link(plain, dir_ / "y.tar.gz");
  fs::rename(plain, hard_link);
  auto r = encrypt_file((dir_ / "y.tar.gz").string(), true, 1, "undefined");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(hard_link), "not encrypted");
  EXPECT_TRUE(fs::exists(dir_ / "y.tar.gz"));
}

TEST_F(Encrypt, PlainFileThatCannotBeOpenedForWriting) {
  // Root ignores mode bits, so use the immutable flag, which binds root too.
  const auto plain = dir_ / "locked.txt";
  write_file(plain, "keep");
  std::expected<FileDisplay, CoreError> r = std::unexpected(CoreError::message(""));
  {
    InodeFlag immutable(plain, FS_IMMUTABLE_FL);
    if (!immutable.set()) GTEST_SKIP() << "the file system or the process cannot set the immutable flag";
    r = encrypt_file(plain.string(), false, 1, "undefined");
  }
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().wrapped(), nullptr);
  ASSERT_TRUE(r.error().wrapped()->io);
  EXPECT_EQ(r.error().wrapped()->io->kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().to_string(), "Operation not permitted (os error 1)");
  EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"locked.txt"});
  EXPECT_EQ(read_file(plain), "keep");
}

TEST_F(Encrypt, UnusablePublicKey) {
  const std::string pkcs1 = read_file(profile_->key_folder() / "public.key");
  struct Row { const char* what; std::optional<std::string> content; };
  const std::vector<Row> rows = {
      {"missing", std::nullopt},
      {"wrong label", testing_support::spki_public_pem(key_)},
      {"not PEM", "public key"},
      {"bad body", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"},
      // Moduli changed on disk, as a stray write or a flipped bit leaves them: they parse, but
      // nothing could decrypt what they encrypt.
      {"modulus with its last bit flipped", with_modulus(key_, [](BIGNUM* n) { BN_clear_bit(n, 0); })},
      {"modulus with a factor 3 near its end", with_modulus(key_, divisible_by(3, 1))},
      {"modulus with a factor 5 in its middle", with_modulus(key_, divisible_by(5, 1024))},
      {"modulus with a factor 251 near its top", with_modulus(key_, divisible_by(251, 2030))},
      {"modulus with a factor 751", with_modulus(key_, divisible_by(751, 600))},
  };
  for (const auto& r : rows) {
    KeyFolderFixture other;
    fs::create_directories(other.key_folder());
    if (r.content) write_file(other.key_folder() / "public.key", *r.content);
    const auto plain = dir_ / "a.txt";
    write_file(plain, "abc");
    auto e = encrypt_file(plain.string(), false, 1, "undefined");
    ASSERT_FALSE(e) << r.what;
    EXPECT_EQ(e.error(), CoreError::message("Unable to load public key")) << r.what;
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"a.txt"}) << r.what;
    EXPECT_EQ(read_file(plain), "abc");
  }
  // The key as written with lone carriage returns loads as well.
  KeyFolderFixture cr;
  fs::create_directories(cr.key_folder());
  std::string text = pkcs1;
  std::replace(text.begin(), text.end(), '\n', '\r');
  write_file(cr.key_folder() / "public.key", text);
  write_file(dir_ / "a.txt", "abc");
  EXPECT_TRUE(encrypt_file((dir_ / "a.txt").string(), false, 1, "undefined"));
}

TEST_F(Encrypt, ModifiedBefore1970) {
  const auto plain = dir_ / "old.txt";
  write_file(plain, "ancient");
  set_mtime(plain, -2, 500000000);
  auto r = encrypt_file(plain.string(), false, 1, "undefined");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().wrapped(), nullptr);
  EXPECT_EQ(r.error().wrapped()->source, ErrorSource::Time);
  EXPECT_EQ(r.error().to_string(), "second time provided was later than self");
  EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"old.txt"});
}

TEST_F(Encrypt, SymbolicLinkIsFollowedAndItselfDeleted) {
  fs::create_directory(dir_ / "store");
  const auto target = dir_ / "store" / "real.dat";
  write_file(target, "linked content");
  set_mtime(target, 1234567890);
  const auto link = dir_ / "shortcut.txt";
  fs::create_symlink(target, link);
  auto r = encrypt_file(link.string(), false, 1, "undefined");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, (dir_ / "shortcut.brim").string());
  const std::string file = read_file(dir_ / "shortcut.brim");
  EXPECT_EQ(file.substr(8, 12), std::string(reinterpret_cast<const char*>(be(1234567890, 8).data()), 8) +
                                    "\x03txt");
  EXPECT_EQ(decrypt_all(file), "linked content");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "linked content");
}

TEST_F(Encrypt, EqualContentsGiveDifferentBlocks) {
  const std::string content = pattern(600);
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    fs::create_directory(dir_ / std::to_string(i));
    const auto plain = dir_ / std::to_string(i) / "same.bin";
    write_file(plain, content);
    set_mtime(plain, 86400);
    ASSERT_TRUE(encrypt_file(plain.string(), false, 1, "undefined"));
    files[i] = read_file(dir_ / std::to_string(i) / "same.brim");
  }
  EXPECT_EQ(files[0].substr(0, 30), files[1].substr(0, 30));
  const auto a = blocks_of(files[0]), b = blocks_of(files[1]);
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]) << i;
  EXPECT_EQ(decrypt_all(files[0]), decrypt_all(files[1]));
}

TEST_F(Encrypt, ShortReadsStillFillEveryChunk) {
  // A pipe hands the data over in pieces that do not line up with chunks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content = pattern(700);
  std::thread writer([&] {
    for (std::size_t at = 0; at < content.size(); at += 100) {
      [[maybe_unused]] auto w = ::write(fds[1], content.data() + at, std::min<std::size_t>(100, content.size() - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fds[1]);
  });
  const auto out = dir_ / "piped.brim";
  OpenFile file(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  auto key = load_public_key();
  ASSERT_TRUE(key);
  auto r = encrypt_blocks(fds[0], file.fd(), key->get());
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().to_string();
  // Prepend a header-shaped prefix so the shared checker can find the blocks.
  const std::string file_text = std::string(16, '\0') + std::string(2, '\0') + read_file(out);
  const auto blocks = blocks_of(file_text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(decrypt_all(file_text), content);
}

// The plain file deleted, renamed, saved over by an editor (a new file renamed over the old),
// appended to, or rewritten with its times put back, while it is being read. The output is dropped
// only when the content read changed; a plain file that is gone or was replaced is never
// deleted, and its output stays.
TEST_F(Encrypt, PlainFileChangedWhileBeingRead) {
  const std::string content = pattern(2 << 20);
  std::string lines;
  for (int i = 0; i < 89; ++i) lines += "log line " + std::to_string(i) + "\n";
  std::string rewritten = content;
  rewritten[0] ^= 1;
  const auto plain = dir_ / "r.bin";
  const auto output = dir_ / "r.brim";
  const CoreError changed = CoreError::message("File changed while it was being encrypted");
  struct Row {
    const char* what;
    std::function<void()> change;
    CoreError error;
    std::optional<std::string> plain_after;  // none: the plain file is gone
    bool output_kept;
    const char* plain_name = "r.bin";  // where the plain file is afterwards
  };
  const std::vector<Row> rows = {
      {"deleted", [&] { fs::remove(plain); }, CoreError::io(IoError::from_errno(ENOENT)), std::nullopt, true},
      {"renamed", [&] { fs::rename(plain, dir_ / "r.old"); }, CoreError::io(IoError::from_errno(ENOENT)),
       content, true, "r.old"},
      {"saved by renaming", [&] {
         write_file(dir_ / "r.tmp", "the new version");
         fs::rename(dir_ / "r.tmp", plain);
       }, changed, "the new version", true},
      {"appended to", [&] {
         std::ofstream(plain, std::ios::binary | std::ios::app) << lines;
       }, changed, content + lines, false},
      {"rewritten, times put back", [&] { testing_support::flip_first_byte_keeping_times(plain); },
       changed, rewritten, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(plain, content);
    std::expected<FileDisplay, CoreError> result = std::unexpected(CoreError::message(""));
    {
      testing_support::OnFirstRead change(plain, r.change);
      result = encrypt_file(plain.string(), false, 1, "undefined");
      ASSERT_TRUE(change.ran());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.error);
    std::vector<fs::path> names;
    if (r.plain_after) names.push_back(r.plain_name);
    if (r.output_kept) names.push_back("r.brim");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listing(dir_.path()), names);
    if (r.plain_after) {
      EXPECT_TRUE(read_file(dir_ / r.plain_name) == *r.plain_after);
    }
    if (r.output_kept) {
      EXPECT_TRUE(encrypts(read_file(output), content));
    }
    for (const auto& name : listing(dir_.path())) fs::remove(dir_ / name);
  }
}

// The plain file swapped for a FIFO after its path was checked, here as soon as public.key is
// read: the open must not wait and the FIFO must not be read. The swap races the call, so a
// few tries are made until one lands before the plain file is opened.
TEST_F(Encrypt, PlainFileSwappedForAFifoIsNoFileFound) {
  const auto plain = dir_ / "s.txt";
  int landed = 0;
  for (int attempt = 0; attempt < 8 && landed == 0; ++attempt) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    write_file(plain, "plain text");
    fs::create_hard_link(plain, dir_ / "kept");
    std::expected<FileDisplay, CoreError> result = std::unexpected(CoreError::message(""));
    {
      testing_support::OnFirstRead swap(profile_->key_folder() / "public.key", [&] {
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        fs::rename(dir_ / "fifo", plain);
      });
      result = encrypt_file(plain.string(), false, 1, "undefined");
      ASSERT_TRUE(swap.ran());
    }
    // Too late: the regular file was opened, and its path names another file at the end.
    if (!result && result.error() == CoreError::message("File changed while it was being encrypted"))
      continue;
    ++landed;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::message("No file found"));
    EXPECT_EQ(listing(dir_.path()), (std::vector<fs::path>{"kept", "s.txt"}));
    EXPECT_EQ(read_file(dir_ / "kept"), "plain text");
  }
  EXPECT_EQ(landed, 1) << "the swap never came before the open";
}

// Both run to the end on the same plain file and the same output name; the content survives
// in an output that decrypts to it.
TEST_F(Encrypt, TwoReplacingEncryptionsOfOneFileAtOnceKeepTheContent) {
  const std::string content = pattern(300000);
  const auto plain = dir_ / "data.bin";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write_file(plain, content);
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    auto run = [&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      if (encrypt_file(plain.string(), true, 1, "undefined")) ++succeeded;
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(decrypt_all(read_file(dir_ / "data.brim")), content);
    // The plain file may stay beside the output when the second found it gone or changed.
    for (const auto& name : listing(dir_.path())) {
      EXPECT_TRUE(name == "data.brim" || name == "data.bin") << name;
      if (name == "data.bin") {
        EXPECT_TRUE(read_file(plain) == content);
      }
    }
    fs::remove(plain);
    fs::remove(dir_ / "data.brim");
  }
}

TEST_F(Encrypt, ReplacingAnOutputThatIsALinkLeavesItsTargetAlone) {
  fs::create_directory(dir_ / "elsewhere");
  const auto target = dir_ / "elsewhere" / "precious.txt";
  write_file(target, "not to be overwritten");
  fs::create_symlink(target, dir_ / "photo.brim");
  write_file(dir_ / "photo.jpg", "picture");
  {
    const mode_t old_mask = ::umask(027);
    ASSERT_TRUE(encrypt_file((dir_ / "photo.jpg").string(), true, 1, "undefined"));
    ::umask(old_mask);
  }
  EXPECT_EQ(read_file(target), "not to be overwritten");
  EXPECT_FALSE(fs::is_symlink(dir_ / "photo.brim"));
  EXPECT_EQ(fs::status(dir_ / "photo.brim").permissions(), fs::perms(0640));  // 0666 less the umask
  EXPECT_EQ(decrypt_all(read_file(dir_ / "photo.brim")), "picture");
}

// The output already has its name when the delete of the plain file fails: both stay.
TEST_F(Encrypt, FailedDeleteOfThePlainFileKeepsBoth) {
  // A folder that is append-only takes new entries but lets none go, for root as well.
  const auto box = dir_ / "box";
  fs::create_directory(box);
  write_file(box / "data.bin", "kept twice");
  std::expected<FileDisplay, CoreError> r = std::unexpected(CoreError::message(""));
  {
    InodeFlag append_only(box, FS_APPEND_FL);
    if (!append_only.set()) GTEST_SKIP() << "the file system or the process cannot set the append-only flag";
    r = encrypt_file((box / "data.bin").string(), false, 1, "undefined");
  }
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().wrapped() && r.error().wrapped()->io);
  EXPECT_EQ(r.error().wrapped()->io->os_code(), EPERM);
  EXPECT_EQ(listing(box), (std::vector<fs::path>{"data.bin", "data.brim"}));
  EXPECT_EQ(read_file(box / "data.bin"), "kept twice");
  EXPECT_EQ(decrypt_all(read_file(box / "data.brim")), "kept twice");
}

TEST(FileDisplayJson, MembersAndText) {
  struct Row { FileDisplay record; std::string text; };
  const std::vector<Row> rows = {
      {{"photo.brim", "/data/photo.brim", true},
       R"({"filename":"photo.brim","path":"/data/photo.brim","status":true})"},
      {{"report.brim", "C:\\Data\\report.brim", false},
       R"({"filename":"report.brim","path":"C:\\Data\\report.brim","status":false})"},
      {{"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98.txt", "/d/\"q\"/\x7F", false},
       "{\"filename\":\"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98.txt\",\"path\":\"/d/\\\"q\\\"/\x7F\","
       "\"status\":false}"},
      {{std::string("\b\t\n\f\r\x01\x1f", 7), "", true},
       R"({"filename":"\b\t\n\f\r\u0001\u001f","path":"","status":true})"},
  };
  for (const auto& r : rows) {
    const FileDisplay before = r.record;
    auto json = r.record.to_json();
    ASSERT_TRUE(json);
    ASSERT_TRUE(json->is_object());
    ASSERT_EQ(json->size(), 3u);
    auto it = json->begin();
    EXPECT_EQ(it.key(), "filename");
    EXPECT_EQ((++it).key(), "path");
    EXPECT_EQ((++it).key(), "status");
    EXPECT_TRUE(it->is_boolean());
    EXPECT_EQ(json->dump(-1, ' ', false), r.text);
    EXPECT_EQ(r.record, before);
    EXPECT_EQ(*r.record.to_json(), *json);
  }
}

}  // namespace
