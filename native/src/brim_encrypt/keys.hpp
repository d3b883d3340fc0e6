#pragma once
// The user's key pair and the two key files, and the one rule by which every output file
// of the core is opened.

#include <expected>
#include <filesystem>
#include <string_view>

#include "brim_encrypt/core_error.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {

inline constexpr int RSA_KEY_BITS = 2048;

struct KeyPair {
  RsaKey private_key;
  RsaKey public_key;
};

// An open file descriptor that is closed when released.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error of close(2), if any.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading and writing at its start. Present (metadata readable, links
// followed) and !overwrite: the already-exists error "This file already exists. ".
// Otherwise creates it, or truncates it when overwrite is true.
std::expected<OpenFile, IoError> open_output_file(const std::filesystem::path& path,
                                                  bool overwrite);
// The same with the permission bits of a newly created file (before the umask); the
// two-argument form uses 0666.
std::expected<OpenFile, IoError> open_output_file(const std::filesystem::path& path,
                                                  bool overwrite, unsigned create_mode);

// Makes a new key pair and stores it in the key folder ("private.key" sealed with
// `password`, "public.key" in the clear).
std::expected<KeyPair, CoreError> generate_keys(bool overwrite, std::string_view password);

// Writes one key file; success or failure only.
bool store_key_file(std::string_view data, bool overwrite, std::filesystem::path path);

}  // namespace brim_encrypt
