#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/file_format.hpp"
#include "brim_encrypt/keys.hpp"
#include "support/file_watch.hpp"
#include "support/output_checks.hpp"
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

constexpr const char* PASSWORD = "correct horse";
const std::string LOAD_KEY_LINE = "[src\\brim_encrypt\\mod:66] \"Load key\" = \"Load key\"\n";

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + 11) % 256);
  return s;
}

std::string be(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string header_text(const std::string& extension, const std::string& user = "undefined",
                        std::uint16_t version = 1, std::optional<std::uint16_t> length = {},
                        std::int64_t timestamp = 1700000000) {
  return "brim" + be(version, 2) +
         be(length.value_or(static_cast<std::uint16_t>(10 + extension.size() + user.size())), 2) +
         be(static_cast<std::uint64_t>(timestamp), 8) + static_cast<char>(extension.size()) +
         extension + static_cast<char>(user.size()) + user;
}

// A second writer of the format, on OpenSSL alone: the reader must not merely mirror
// the program's own writer.
std::string blocks_text(EVP_PKEY* key, const std::string& plain) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t n = std::min<std::size_t>(PLAIN_CHUNK_SIZE, plain.size() - at);
    const Bytes block = testing_support::raw_encrypt(key, Bytes(plain.begin() + at, plain.begin() + at + n));
    out.append(block.begin(), block.end());
    at += n;
    if (n < PLAIN_CHUNK_SIZE) return out;
  }
}

// One profile, made by key creation, for the whole program.
class Decrypt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile_ = new KeyFolderFixture();
    auto pair = generate_keys(false, PASSWORD);
    ASSERT_TRUE(pair) << pair.error().to_string();
    public_key_ = pair->public_key.release();
    private_key_ = pair->private_key.release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(public_key_);
    EVP_PKEY_free(private_key_);
    delete profile_;
  }

  // decrypt_file with standard error captured; `load_key_lines` is how often the line came.
  std::expected<FileDisplay, CoreError> run(const fs::path& path, bool overwrite = false,
                                            const std::string& password = PASSWORD) {
    testing::internal::CaptureStderr();
    auto r = decrypt_file(path.string(), overwrite, password);
    const std::string err = testing::internal::GetCapturedStderr();
    load_key_lines = 0;
    for (auto at = err.find(LOAD_KEY_LINE); at != std::string::npos; at = err.find(LOAD_KEY_LINE, at + 1))
      ++load_key_lines;
    EXPECT_EQ(err.size(), load_key_lines * LOAD_KEY_LINE.size()) << err;
    return r;
  }

  static inline KeyFolderFixture* profile_ = nullptr;
  static inline EVP_PKEY* public_key_ = nullptr;
  static inline EVP_PKEY* private_key_ = nullptr;
  TempFolder dir_;
  int load_key_lines = 0;
};

// Sizes around the edges of a chunk, of a batch of blocks (what one worker decrypts at a
// time) and of the ring of batches that one operation keeps in flight.
std::vector<std::size_t> edge_sizes() {
  constexpr std::size_t batch = DECRYPT_BATCH_BLOCKS * PLAIN_CHUNK_SIZE;
  const std::size_t ring = block_loop_batches_in_flight();
  return {0,         1,         244,       245,       246,           490,
          batch - PLAIN_CHUNK_SIZE - 1,    batch - 1, batch,         batch + PLAIN_CHUNK_SIZE,
          ring * batch,         ring * batch + 1,     3 * ring * batch + 1};
}

TEST_F(Decrypt, RoundTrips) {
  std::vector<std::size_t> sizes = edge_sizes();
  sizes.push_back(3u << 20);
  for (std::size_t size : sizes) {
    const auto plain = dir_ / "data.bin";
    const std::string content = pattern(size);
    const auto encrypted = dir_ / "data.brim";
    // The program's own writer, and one on OpenSSL alone (the large file: the first only).
    for (const bool own_writer : {true, false}) {
      if (!own_writer && size == sizes.back()) continue;
      if (own_writer) {
        write_file(plain, content);
        ASSERT_TRUE(encrypt_file(plain.string(), false, 1, "undefined"));
      } else {
        write_file(encrypted, header_text("bin") + blocks_text(public_key_, content));
      }
      auto r = run(encrypted);
      ASSERT_TRUE(r) << size << ": " << r.error().to_string();
      EXPECT_EQ(*r, (FileDisplay{"data.bin", plain.string(), false}));
      EXPECT_EQ(load_key_lines, 1);
      EXPECT_FALSE(fs::exists(encrypted));
      EXPECT_TRUE(read_file(plain) == content) << size << (own_writer ? " own" : " OpenSSL");
      fs::remove(plain);
    }
  }
}

TEST_F(Decrypt, DamagedBlocksAcrossBatches) {
  // Several times the ring of batches in flight, so that batches after a damaged one are
  // being decrypted, and may fail too, while it is.
  const std::size_t blocks = 3 * block_loop_batches_in_flight() * DECRYPT_BATCH_BLOCKS + 1;
  const std::string header = header_text("txt");
  const std::string good = header + blocks_text(public_key_, pattern((blocks - 1) * PLAIN_CHUNK_SIZE + 7));
  ASSERT_EQ(good.size(), header.size() + blocks * CIPHER_BLOCK_SIZE);
  // Two kinds of damage with texts of their own: a block above the modulus, and a flipped
  // bit that breaks the padding (a flip that keeps it valid is about one in 10^5).
  auto too_large = [&](std::string& file, std::size_t block) {
    file.replace(header.size() + block * CIPHER_BLOCK_SIZE, CIPHER_BLOCK_SIZE,
                 std::string(CIPHER_BLOCK_SIZE, '\xFF'));
  };
  auto flipped = [&](std::string& file, std::size_t block) {
    for (std::size_t at = header.size() + block * CIPHER_BLOCK_SIZE + 100;; ++at) {
      std::string trial = file;
      trial[at] ^= 0x01;
      const std::size_t start = header.size() + block * CIPHER_BLOCK_SIZE;
      if (!testing_support::raw_decrypt(private_key_,
                                        Bytes(trial.begin() + start, trial.begin() + start + 256))) {
        file = std::move(trial);
        return;
      }
    }
  };
  std::string probe = good;
  too_large(probe, 0);
  write_file(dir_ / "probe.brim", probe);
  auto large_error = run(dir_ / "probe.brim");
  ASSERT_FALSE(large_error);
  probe = good;
  flipped(probe, 0);
  write_file(dir_ / "probe.brim", probe);
  auto padding_error = run(dir_ / "probe.brim");
  ASSERT_FALSE(padding_error);
  fs::remove(dir_ / "probe.brim");
  // The texts are OpenSSL's, read on the thread that failed: not the fallback.
  ASSERT_NE(large_error.error().to_string(), padding_error.error().to_string());
  ASSERT_NE(large_error.error().to_string(), "RSA operation failed");

  const std::size_t middle = blocks / 2, in_last_batch = blocks - 2;
  struct Row {
    std::string what;
    std::function<void(std::string&)> damage;
    const CoreError& expected;
  };
  const std::vector<Row> rows = {
      {"middle", [&](std::string& f) { too_large(f, middle); }, large_error.error()},
      {"last batch", [&](std::string& f) { flipped(f, in_last_batch); }, padding_error.error()},
      // The first damaged block in file order decides, however the work was spread.
      {"middle, then later",
       [&](std::string& f) { flipped(f, middle); too_large(f, middle + DECRYPT_BATCH_BLOCKS + 6); },
       padding_error.error()},
      {"middle, then the next block", [&](std::string& f) { too_large(f, middle); flipped(f, middle + 1); },
       large_error.error()},
      {"first batch, then every batch after",
       [&](std::string& f) {
         for (std::size_t b = DECRYPT_BATCH_BLOCKS - 1; b < blocks; b += DECRYPT_BATCH_BLOCKS) too_large(f, b);
         flipped(f, 5);
       },
       padding_error.error()},
  };
  for (const auto& r : rows) {
    std::string content = good;
    r.damage(content);
    const auto input = dir_ / "item.brim";
    write_file(input, content);
    auto d = run(input);
    ASSERT_FALSE(d) << r.what;
    EXPECT_EQ(d.error(), r.expected) << r.what << ": " << d.error().to_string();
    EXPECT_EQ(load_key_lines, 1) << r.what;
    EXPECT_TRUE(read_file(input) == content) << r.what;
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"item.brim"}) << r.what;
  }
}

TEST_F(Decrypt, NamesFromTheStoredExtension) {
  struct Row { std::string input, extension, output; };
  const std::vector<Row> rows = {
      {"photo.brim", "jpg", "photo.jpg"}, {"notes.brim", "", "notes"}, {"a.tar.brim", "gz", "a.gz"},
      {"a.b.brim", "", "a"},              {".brim", "txt", ".brim.txt"},
      {"up.brim", "..", "up..."},  // dots stay inside the name
  };
  for (const auto& r : rows) {
    write_file(dir_ / r.input, header_text(r.extension) + blocks_text(public_key_, "body"));
    auto d = run(dir_ / r.input);
    ASSERT_TRUE(d) << r.input << ": " << d.error().to_string();
    EXPECT_EQ(d->filename, r.output);
    EXPECT_EQ(d->path, (dir_ / r.output).string());
    EXPECT_EQ(read_file(dir_ / r.output), "body");
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{r.output});
    fs::remove(dir_ / r.output);
  }
}

// Whatever a name holds after its last dot, encryption stores, and decryption must give back.
TEST_F(Decrypt, ControlCharactersInNamesRoundTrip) {
  const std::vector<std::string> names = {"a.t\tx",  "a.t\nx",   "a.t\x7fx", "a.t\x01x", "a.t\x1bx",
                                          "a.\r",    "b\x1b[1m.txt", "\t.x\x1f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string content = pattern(300);
    write_file(dir_ / name, content);
    auto e = encrypt_file((dir_ / name).string(), false, 1, "undefined");
    ASSERT_TRUE(e) << e.error().to_string();
    const fs::path encrypted = e->path;
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{encrypted.filename()});
    auto d = run(encrypted);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->filename, name);
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{name});
    EXPECT_TRUE(read_file(dir_ / name) == content);
    fs::remove(dir_ / name);
  }
}

TEST_F(Decrypt, HeaderFieldsAreReadButNotChecked) {
  // Another version, a header_length that disagrees and a negative time: the blocks still
  // start where the user name ends.
  const std::string content = pattern(1000);
  write_file(dir_ / "odd.brim", header_text("dat", "someone else", 7, 3, -5) +
                                    blocks_text(public_key_, content));
  auto r = run(dir_ / "odd.brim");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(read_file(dir_ / "odd.dat") == content);
}

TEST_F(Decrypt, Failures) {
  const std::string header = header_text("txt");
  const std::string good = header + blocks_text(public_key_, pattern(300));  // 2 blocks
  const std::string full = header + blocks_text(public_key_, pattern(490));   // 3 blocks
  // A flip that happens to leave valid padding (about one in 10^5) would not be damage.
  std::string flipped;
  for (std::size_t at = header.size() + 100;; ++at) {
    flipped = good;
    flipped[at] ^= 0x01;
    const Bytes block(flipped.begin() + header.size(), flipped.begin() + header.size() + 256);
    if (!testing_support::raw_decrypt(private_key_, block)) break;
  }
  const std::string read_error = "Couldn't read from file: failed to fill whole buffer";

  struct Row {
    std::string what, content;
    bool header_read;        // then the "Load key" line comes, once
    std::string text;        // the message; empty: a wrapped error from `wrapped`
    ErrorSource wrapped = ErrorSource::Io;
    std::string password = PASSWORD;
  };
  std::vector<Row> rows = {
      {"shorter than the magic", "bri", false, read_error},
      {"magic not UTF-8", "\xFF\xFE\xFD\xFC" + good.substr(4), false, "", ErrorSource::Utf8},
      {"wrong magic", "BRIM" + good.substr(4), false, "Wrong file formate"},
      {"extension not UTF-8", header_text("\xC3x") + blocks_text(public_key_, ""), false, "",
       ErrorSource::Utf8},
      {"user name not UTF-8", header_text("", "\xE2\x82") + blocks_text(public_key_, ""), false,
       "", ErrorSource::Utf8},
      {"wrong password", good, true, "Unable to decrypt the data", ErrorSource::Io, "wrong"},
      {"flipped byte in a block", flipped, true, "", ErrorSource::Rsa},
      {"trailing partial block", good.substr(0, good.size() - 56), true, "", ErrorSource::Rsa},
      {"garbage after the last block", good + "tail", true, "", ErrorSource::Rsa},
      {"cut at a block boundary", full.substr(0, full.size() - 256), true,
       "Encrypted file is incomplete"},
      {"header without a block", header, true, "Encrypted file is incomplete"},
  };
  // What no file name can hold or what would leave the folder: refused after the "Load key"
  // line, before the key is loaded and the password derived.
  const std::vector<std::string> bad_extensions = {"/", "/../x", "a/b", std::string("t\0x", 3),
                                                   std::string(1, '\0')};
  for (const std::string& bad : bad_extensions)
    rows.push_back({"extension " + testing::PrintToString(bad),
                    header_text(bad) + blocks_text(public_key_, "a"), true,
                    "Stored file extension is not a file name"});
  // Every cut inside the header: in version, header_length, timestamp, before and inside the
  // extension, before and inside the user name.
  for (std::size_t cut : {4u, 5u, 7u, 12u, 16u, 18u, 20u, 25u})
    rows.push_back({"header cut at " + std::to_string(cut), header.substr(0, cut), false, read_error});

  for (const auto& r : rows) {
    const auto input = dir_ / "item.brim";
    write_file(input, r.content);
    auto d = run(input, false, r.password);
    ASSERT_FALSE(d) << r.what;
    if (!r.text.empty()) {
      EXPECT_EQ(d.error().to_string(), r.text) << r.what;
      EXPECT_NE(d.error().kind(), CoreError::Kind::Wrapped) << r.what;
    } else {
      ASSERT_NE(d.error().wrapped(), nullptr) << r.what;
      EXPECT_EQ(d.error().wrapped()->source, r.wrapped) << r.what;
    }
    EXPECT_EQ(load_key_lines, r.header_read ? 1 : 0) << r.what;
    EXPECT_TRUE(read_file(input) == r.content) << r.what;
    EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"item.brim"}) << r.what;
  }
}

TEST_F(Decrypt, NoFileFound) {
  fs::create_directory(dir_ / "box.brim");
  // The system call would stop at the NUL and take c.brim, which decrypts.
  const std::string encrypted = header_text("txt") + blocks_text(public_key_, "x");
  write_file(dir_ / "c.brim", encrypted);
  for (const fs::path& p : {dir_ / "box.brim", dir_ / "missing.brim", fs::path(),
                            fs::path((dir_ / "c.brim").string() + std::string("\0x", 2))}) {
    auto r = run(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::message("No file found"));
    EXPECT_EQ(load_key_lines, 0);
  }
  EXPECT_EQ(listing(dir_.path()), (std::vector<fs::path>{"box.brim", "c.brim"}));
  EXPECT_TRUE(read_file(dir_ / "c.brim") == encrypted);
}

TEST_F(Decrypt, NoPrivateKey) {
  KeyFolderFixture empty;
  write_file(dir_ / "a.brim", header_text("txt") + blocks_text(public_key_, "x"));
  auto r = run(dir_ / "a.brim");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().wrapped(), nullptr);
  ASSERT_TRUE(r.error().wrapped()->io);
  EXPECT_EQ(r.error().wrapped()->io->kind(), IoErrorKind::NotFound);
  EXPECT_EQ(load_key_lines, 1);
  EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"a.brim"});
}

TEST_F(Decrypt, ExistingOutput) {
  const std::string encrypted = header_text("txt") + blocks_text(public_key_, "new text");
  write_file(dir_ / "a.brim", encrypted);
  write_file(dir_ / "a.txt", "old text");
  auto r = run(dir_ / "a.brim");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "This file already exists. ");
  ASSERT_TRUE(r.error().wrapped() && r.error().wrapped()->io);
  EXPECT_EQ(r.error().wrapped()->io->kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir_ / "a.txt"), "old text");
  EXPECT_TRUE(read_file(dir_ / "a.brim") == encrypted);

  ASSERT_TRUE(run(dir_ / "a.brim", true));
  EXPECT_EQ(read_file(dir_ / "a.txt"), "new text");
  EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{"a.txt"});
}

TEST_F(Decrypt, OutputThatIsTheInputIsRefused) {
  const std::string encrypted = header_text("brim") + blocks_text(public_key_, pattern(500));
  write_file(dir_ / "x.brim", encrypted);
  auto refused = run(dir_ / "x.brim", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Message);
  EXPECT_TRUE(read_file(dir_ / "x.brim") == encrypted);

  auto exists = run(dir_ / "x.brim", false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().to_string(), "This file already exists. ");
  EXPECT_TRUE(read_file(dir_ / "x.brim") == encrypted);
}

// The encrypted file deleted, replaced by a newer one renamed over it, appended to, or
// rewritten with its times put back, while it is being decrypted. The output is dropped only
// when the content read changed; an encrypted file that is gone or was replaced is never
// deleted, and the output stays.
TEST_F(Decrypt, InputChangedWhileBeingRead) {
  const std::string plain = pattern(200000);
  const std::string encrypted = header_text("txt") + blocks_text(public_key_, plain);
  const std::string newer = header_text("txt") + blocks_text(public_key_, "a newer version");
  std::string rewritten = encrypted;
  rewritten[0] ^= 1;  // read already when the change comes
  const auto input = dir_ / "r.brim";
  const auto output = dir_ / "r.txt";
  const CoreError changed = CoreError::message("File changed while it was being decrypted");
  struct Row {
    const char* what;
    std::function<void()> change;
    std::optional<CoreError> error;  // none: appended bytes may instead make a damaged last block
    std::optional<std::string> input_after;  // none: the input is gone
    bool output_kept;
  };
  const std::vector<Row> rows = {
      {"deleted", [&] { fs::remove(input); }, CoreError::io(IoError::from_errno(ENOENT)), std::nullopt, true},
      {"newer file renamed over it", [&] {
         write_file(dir_ / "r.tmp", newer);
         fs::rename(dir_ / "r.tmp", input);
       }, changed, newer, true},
      {"appended to", [&] {
         std::ofstream(input, std::ios::binary | std::ios::app) << "tail";
       }, std::nullopt, encrypted + "tail", false},
      {"rewritten, times put back", [&] { testing_support::flip_first_byte_keeping_times(input); },
       changed, rewritten, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(input, encrypted);
    std::expected<FileDisplay, CoreError> result = std::unexpected(CoreError::message(""));
    {
      testing_support::OnFirstRead change(input, r.change);
      result = run(input);
      ASSERT_TRUE(change.ran());
    }
    ASSERT_FALSE(result);
    if (r.error) {
      EXPECT_EQ(result.error(), *r.error);
    }
    std::vector<fs::path> names;
    if (r.input_after) names.push_back("r.brim");
    if (r.output_kept) names.push_back("r.txt");
    EXPECT_EQ(listing(dir_.path()), names);
    if (r.input_after) {
      EXPECT_TRUE(read_file(input) == *r.input_after);
    }
    if (r.output_kept) {
      EXPECT_TRUE(read_file(output) == plain);
    }
    fs::remove(input);
    fs::remove(output);
  }
}

// The second click of the prompt, and a second encryption of one file: two calls on the same
// input at once, neither replacing. One succeeds; the other ends as a call that finds the
// output already there does, and nothing is lost.
TEST_F(Decrypt, TwoCallsOnOneFileAtOnce) {
  const std::string plain = pattern(400000);
  struct Row {
    const char* what;
    fs::path input, output;
    std::string input_content;
    std::function<std::expected<FileDisplay, CoreError>(const fs::path&)> call;
    CoreError later;
  };
  const std::vector<Row> rows = {
      {"encryption", dir_ / "d.bin", dir_ / "d.brim", plain,
       [](const fs::path& p) { return encrypt_file(p.string(), false, 1, "undefined"); },
       CoreError::message("Couldn't create new file")},
      {"decryption", dir_ / "e.brim", dir_ / "e.txt",
       header_text("txt") + blocks_text(public_key_, pattern(100000)),
       [](const fs::path& p) { return decrypt_file(p.string(), false, PASSWORD); },
       CoreError::io(IoError::custom(IoErrorKind::AlreadyExists, "This file already exists. "))},
  };
  for (const auto& r : rows) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
      write_file(r.input, r.input_content);
      std::expected<FileDisplay, CoreError> first = std::unexpected(CoreError::message(""));
      std::expected<FileDisplay, CoreError> second = std::unexpected(CoreError::message(""));
      testing::internal::CaptureStderr();  // the "Load key" lines
      {
        // The second call starts once the first has opened the input.
        testing_support::OnFirstRead click(r.input, [&] { second = r.call(r.input); });
        first = r.call(r.input);
      }
      testing::internal::GetCapturedStderr();
      ASSERT_NE(first.has_value(), second.has_value())
          << (first ? second.error() : first.error()).to_string();
      EXPECT_EQ(first ? second.error() : first.error(), r.later);
      EXPECT_EQ(listing(dir_.path()), std::vector<fs::path>{r.output.filename()});
      if (r.output.extension() == ".brim") {
        ASSERT_TRUE(run(r.output));
        EXPECT_TRUE(read_file(r.input) == plain);
        fs::remove(r.input);
      } else {
        EXPECT_TRUE(read_file(r.output) == pattern(100000));
        fs::remove(r.output);
      }
    }
  }
}

TEST_F(Decrypt, ReplacingAnOutputThatIsALinkLeavesItsTargetAlone) {
  fs::create_directory(dir_ / "elsewhere");
  const auto target = dir_ / "elsewhere" / "precious.txt";
  write_file(target, "not to be overwritten");
  fs::create_symlink(target, dir_ / "a.txt");
  write_file(dir_ / "a.brim", header_text("txt") + blocks_text(public_key_, "plain text"));
  ASSERT_TRUE(run(dir_ / "a.brim", true));
  EXPECT_EQ(read_file(target), "not to be overwritten");
  EXPECT_FALSE(fs::is_symlink(dir_ / "a.txt"));
  EXPECT_EQ(read_file(dir_ / "a.txt"), "plain text");
  EXPECT_EQ(listing(dir_.path()), (std::vector<fs::path>{"a.txt", "elsewhere"}));
}

// In this process, on a file system with unnamed files; the fault driver's tests run the same
// checks where there are none.
testing_support::RunOperation in_process() {
  return [](testing_support::Operation op, const fs::path& path, bool overwrite) {
    if (op == testing_support::Operation::Encrypt)
      return encrypt_file(path.string(), overwrite, 1, "undefined").has_value();
    testing::internal::CaptureStderr();  // the "Load key" line
    const bool done = decrypt_file(path.string(), overwrite, PASSWORD).has_value();
    testing::internal::GetCapturedStderr();
    return done;
  };
}

TEST_F(Decrypt, OutputsHaveTheRightsOfAPlainCreate) {
  testing_support::check_output_access(dir_.path(), in_process());
}

TEST_F(Decrypt, FilesNamedLikeHiddenFilesAreOrdinaryFiles) {
  testing_support::check_hidden_form_names_are_ordinary(dir_.path(), in_process());
}

TEST_F(Decrypt, BlockLoopWaitsForWholeBlocks) {
  // Blocks arriving in pieces through a pipe are put together before they are decrypted.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content = pattern(600);
  const std::string blocks = blocks_text(public_key_, content);
  std::thread writer([&] {
    for (std::size_t at = 0; at < blocks.size(); at += 100) {
      [[maybe_unused]] auto w =
          ::write(fds[1], blocks.data() + at, std::min<std::size_t>(100, blocks.size() - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fds[1]);
  });
  testing::internal::CaptureStderr();
  auto key = load_private_key(PASSWORD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), LOAD_KEY_LINE);
  ASSERT_TRUE(key) << key.error().to_string();
  const auto out = dir_ / "out.bin";
  OpenFile file(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  auto r = decrypt_blocks(fds[0], file.fd(), key->get());
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(read_file(out) == content);
}

}  // namespace
