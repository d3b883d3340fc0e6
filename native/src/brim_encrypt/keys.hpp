#pragma once
// The user's key pair and the two key files, and the one rule by which every output file
// of the core is opened.

#include <expected>
#include <filesystem>
#include <string_view>

#include "brim_encrypt/core_error.hpp"
#include "brim_encrypt/file_io.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {

inline constexpr int RSA_KEY_BITS = 2048;

struct KeyPair {
  RsaKey private_key;
  RsaKey public_key;
};

// Opens a new output for `path`, empty, for reading and writing at its start; it takes the
// name `path` only when committed. Present (metadata readable, links followed) and
// !overwrite: the already-exists error "This file already exists. ", before anything is made.
// With overwrite, a folder at `path` is refused at once; anything else there is replaced by
// the commit.
std::expected<file_io::OutputFile, IoError> open_output_file(const std::filesystem::path& path,
                                                             bool overwrite);
// The same with the permission bits of the new file (before the umask); the two-argument
// form uses 0666.
std::expected<file_io::OutputFile, IoError> open_output_file(const std::filesystem::path& path,
                                                             bool overwrite, unsigned create_mode);

// Makes a new key pair and stores it in the key folder ("private.key" sealed with
// `password`, "public.key" in the clear), all or nothing, leaving every other entry there as it
// is. A mark in the key folder, whole before either key file is named and removed after both,
// holds the pair, and one actor at a time acts on it: of creations at once one claims the folder
// and the others wait (a few seconds at most), and one that was killed is finished or undone
// at the folder's next use. Without overwrite, a key folder that holds either key file is left
// as it is.
std::expected<KeyPair, CoreError> generate_keys(bool overwrite, std::string_view password);

// Settles what a creation killed half-way left in the key folder `key_folder`: its pair is put
// in place from its mark, or undone where it cannot be. A live creation's mark is left to it;
// with `wait` it is waited for, a few seconds at most. True when no mark of a creation stands
// afterwards, so that the key files are a whole pair or none. Costs one lookup when there is
// nothing to do.
bool restore_key_folder(const std::filesystem::path& key_folder, bool wait = false);

// Writes one key file; success or failure only.
bool store_key_file(std::string_view data, bool overwrite, std::filesystem::path path);

}  // namespace brim_encrypt
