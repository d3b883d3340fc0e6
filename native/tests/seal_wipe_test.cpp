// The password-derived key is wiped before its buffer goes back to the heap. This program
// replaces the global operator delete to look at every buffer as it is released.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "brim_encrypt/seal.hpp"

namespace {

// A copy of the derived key, which look_and_free searches for in each released buffer.
unsigned char g_key[32];
std::atomic<bool> g_watching{false};
std::atomic<int> g_key_released{0};

// Tries every offset at which a whole key fits, so a key anywhere inside a larger buffer is found.
// Buffers shorter than the key, and anything freed while g_watching is false, go straight to free.
void look_and_free(void* p, std::size_t size) noexcept {
  if (p && g_watching.load() && size >= sizeof g_key) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i + sizeof g_key <= size; ++i)
      if (std::memcmp(bytes + i, g_key, sizeof g_key) == 0) {
        ++g_key_released;
        break;
      }
  }
  std::free(p);
}

}  // namespace

// Allocates with malloc so every buffer the replaced deletes free came from malloc. A zero size
// asks for one byte so that a non-null pointer comes back.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The unsized form takes its length from malloc_usable_size, which can exceed the requested size,
// so the scan also covers the slack.
void operator delete(void* p) noexcept { look_and_free(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t size) noexcept { look_and_free(p, size); }

TEST(PasswordKeyWipe, TheDerivedKeyIsWipedBeforeItsBufferIsReleased) {
  using namespace brim_encrypt;
  const std::string password = "the user's password";
  const std::string_view salt = SEAL_SALT;
  auto key = seal_detail::argon2_hash(ARGON2_PARAMS, password, salt);
  ASSERT_TRUE(key);
  std::memcpy(g_key, key->data(), sizeof g_key);
  // Zeroes the test's own copy, so the only intact copy of the key is in g_key.
  key->assign(key->size(), '\0');

  g_watching = true;
  auto sealed = encrypt_with_password(password, "private key text");
  // Decrypts only if sealing worked, and otherwise reuses the failed result. Either way watching
  // stops before any assertion can return early or allocate.
  auto opened = sealed ? decrypt_with_password(password, *sealed) : sealed;
  g_watching = false;
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "private key text");
  EXPECT_EQ(g_key_released.load(), 0) << "a released buffer still held the derived key";
}
