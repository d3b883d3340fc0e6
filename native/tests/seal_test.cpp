/*
 * Checks the password seal in layers: the AES-256-GCM-SIV primitive against published vectors,
 * Argon2id against its published vector, the program's fixed settings against known bytes, and
 * then the failure paths. The seal_detail functions are called directly with raw keys where going
 * through Argon2 would be slow or would hide which layer broke. encrypt_with_password and
 * decrypt_with_password are checked end to end. unhex and hex convert between lowercase hex text
 * and raw bytes, so expected values can be written as literals.
 */
#include <gtest/gtest.h>

#include <string>

#include "brim_encrypt/seal.hpp"

namespace {

using namespace brim_encrypt;

// Turns each pair of hex digits into one byte with std::stoi in base 16. The loop needs i + 1 <
// size, so a trailing single digit is dropped: "abc" yields the one byte 0xab.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes two lowercase digits per byte, high nibble first, so 0xa5 becomes "a5". Iterating as
// unsigned char keeps bytes above 0x7f from bringing a sign into the shift.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Every open failure is expected to carry this one message, whatever the cause (wrong password,
// short data or a flipped bit), so the tests can check that failures look alike.
const std::string kDecryptFailed = "Unable to decrypt the data";

// RFC 8452, appendix C.2 (AES-256-GCM-SIV), the vectors without associated data.
struct GcmSivVector {
  const char* plaintext;
  const char* result;
};
// Each parameter pairs a plaintext with the expected ciphertext followed by its tag, both in hex.
// Key and nonce are the same for every case.
class GcmSivRfc8452 : public ::testing::TestWithParam<GcmSivVector> {};

TEST_P(GcmSivRfc8452, SealsAndOpensLikeTheRfc) {
  const std::string key = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::string nonce = unhex("030000000000000000000000");
  const std::string plain = unhex(GetParam().plaintext);
  // seal_with_key takes a raw key and nonce and skips Argon2, so its output can be compared with
  // the vector byte for byte. The round trip then checks open_with_key on the same bytes.
  auto sealed = seal_detail::seal_with_key(key, nonce, plain);
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_EQ(hex(*sealed), GetParam().result);
  auto opened = seal_detail::open_with_key(key, nonce, *sealed);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, plain);
}

// Plaintexts of 0, 8, 12 and 16 bytes. The empty one yields only the 16-byte tag; the others cover
// partial blocks and exactly one block.
INSTANTIATE_TEST_SUITE_P(
    AppendixC2, GcmSivRfc8452,
    ::testing::Values(
        GcmSivVector{"", "07f5f4169bbf55a8400cd47ea6fd400f"},
        GcmSivVector{"0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
        GcmSivVector{"010000000000000000000000",
                     "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
        GcmSivVector{"01000000000000000000000000000000",
                     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"}));

// These settings differ from ARGON2_PARAMS, and two more inputs are passed beyond password and
// salt. This checks the Argon2 code on its own, apart from the program's choice of settings.
TEST(Argon2, MatchesRfc9106Argon2idVector) {
  // RFC 9106, section 5.3: m 32 KiB, t 3, p 4, with a secret and associated data.
  Argon2Params params;
  params.memory_kib = 32;
  params.passes = 3;
  params.lanes = 4;
  params.output_length = 32;
  auto tag = seal_detail::argon2_hash(params, std::string(32, '\x01'), std::string(16, '\x02'),
                                      std::string(8, '\x03'), std::string(12, '\x04'));
  ASSERT_TRUE(tag) << tag.error().to_string();
  EXPECT_EQ(hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Our fixed settings, checked against values from an independent Argon2id and
// AES-256-GCM-SIV implementation: the stored form of "private.key" must never drift.
TEST(PasswordSeal, FixedSettingsGiveKnownBytes) {
  struct Case {
    std::string password;
    const char* key;
    const char* sealed;
  };
  // Both cases seal the same 11-byte text, so the sealed bytes differ only through the key. Each
  // sealed value is 27 bytes, the text plus the 16-byte tag, and holds no salt or nonce because
  // both are fixed.
  const Case cases[] = {
      {"", "5bee39db98b4b7b67b08835d8cb99a84f62a39acaa64cddfc878b9c3c688a404",
       "0134e77a3d820ee6d4ef61dfa851904dddac1556750f7629d26a81"},
      {"correct horse", "16ea7cc27ce6338514200cdd8023417ba24d69c1722a11293050c343c9eb5bfc",
       "e765c6d8decac9c11bea408dbaefb511e2ac5e5d2e3139fd227209"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Derives the key from the program's own settings and salt. A change to either shows up here,
    // since it would stop files sealed earlier from opening.
    auto key = seal_detail::argon2_hash(ARGON2_PARAMS, c.password, SEAL_SALT);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(hex(*key), c.key);
    // Two calls: the seal is deterministic and the key is derived anew each time.
    for (int round = 0; round < 2; ++round) {
      auto sealed = encrypt_with_password(c.password, "sealed text");
      ASSERT_TRUE(sealed) << sealed.error().to_string();
      EXPECT_EQ(hex(*sealed), c.sealed);
    }
    // Opens the literal expected bytes rather than the ones just sealed, so decryption is checked
    // against the stored form on its own.
    auto opened = decrypt_with_password(c.password, unhex(c.sealed));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, "sealed text");
  }
}

TEST(PasswordSeal, EmptyDataSealsToTheTagAlone) {
  auto sealed = encrypt_with_password("pw", "");
  ASSERT_TRUE(sealed);
  // Sealing adds exactly SEAL_TAG_SIZE bytes and stores nothing else, so empty input gives a
  // tag-only result. That result must still open to an empty string.
  EXPECT_EQ(sealed->size(), SEAL_TAG_SIZE);
  auto opened = decrypt_with_password("pw", *sealed);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, "");
}

TEST(PasswordSeal, WrongPasswordAndShortDataFailToOpen) {
  const std::string sealed = unhex("e765c6d8decac9c11bea408dbaefb511e2ac5e5d2e3139fd227209");
  // Three failures: full-length data with a password that differs in one letter's case, 15 bytes
  // (one short of a tag), and no data at all. Each must give the same message.
  for (const std::string& data : {sealed, sealed.substr(0, 15), std::string()}) {
    auto opened = decrypt_with_password(data == sealed ? "correct horsE" : "correct horse", data);
    ASSERT_FALSE(opened) << data.size();
    EXPECT_EQ(opened.error(), CoreError::message(kDecryptFailed));
  }
}

// The same cipher path with a fixed key, so that every length and every bit is cheap.
TEST(PasswordSeal, EveryShortLengthAndEveryFlippedBitFails) {
  const std::string key(32, 'k');
  auto sealed = seal_detail::seal_with_key(key, SEAL_NONCE, "private key text");
  ASSERT_TRUE(sealed);
  // Every length from 0 up to one byte short of a tag must be refused with the shared message.
  for (std::size_t n = 0; n < SEAL_TAG_SIZE; ++n) {
    auto opened = seal_detail::open_with_key(key, SEAL_NONCE, sealed->substr(0, n));
    ASSERT_FALSE(opened) << n;
    EXPECT_EQ(opened.error(), CoreError::message(kDecryptFailed));
  }
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    std::string damaged = *sealed;
    // Flips one bit in place: bit 13 flips bit 5 of byte 1. Every bit of ciphertext and tag is
    // covered, so any single-bit change must fail to open.
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(seal_detail::open_with_key(key, SEAL_NONCE, damaged)) << "bit " << bit;
  }
  // The undamaged bytes still open, which shows that the failures above come from the damage and
  // not from the key or nonce.
  EXPECT_TRUE(seal_detail::open_with_key(key, SEAL_NONCE, *sealed));
}

}  // namespace
