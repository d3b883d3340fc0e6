#pragma once
// The key folder as encryption and decryption reach it: resolved once per operation, refused
// when someone other than this user could have put a key there, and never taken as an input
// by encryption. Key files and inputs are opened without waiting, whatever the path names.

#include <expected>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "brim_encrypt/core_error.hpp"
#include "brim_encrypt/keys.hpp"

namespace brim_encrypt {

inline constexpr std::string_view PRIVATE_KEY_FILE = "private.key";
inline constexpr std::string_view PUBLIC_KEY_FILE = "public.key";

// A file opened without waiting in open, which a FIFO or a device would do until a partner
// came; the descriptor is blocking again for the reads. `st` is the descriptor's own metadata,
// so a file swapped in after a check of its path is seen for what it is.
struct OpenedFile {
  OpenFile file;
  struct stat st {};
};
// `path` relative to `dir` (AT_FDCWD: the current folder); the errno of a failed open.
std::expected<OpenedFile, int> open_without_waiting(int dir, const char* path, int flags);

// The input of an operation, open for reading and writing without waiting. A path that names
// no regular file (anymore, if it was removed or swapped after it was checked) is "No file
// found"; another failed open is the wrapped I/O error.
std::expected<OpenFile, CoreError> open_input(const char* path);

// The key file that one operation reads. A folder that cannot be resolved and a key file that
// cannot be opened or read are not refused here: the operation reports them where it loads
// the key.
struct KeyFile {
  bool folder_found = false;  // the key folder could be resolved
  OpenFile file;              // open for reading, once the folder and the file passed the checks
  int open_error = 0;         // why the file is not open, when the folder was found
  bool regular = false;       // anything else (a folder, a FIFO) reads as nothing
};

// Resolves the key folder and opens `name` in it, following links as any open does. Refuses,
// before anything is read, a folder or key file that belongs to another user (root aside, as
// ssh allows) or that group or others can write. With `input` (the metadata of the file the
// operation is given, links followed) also refuses an input that is one of the folder's key
// files, by device and inode, so other names for them are caught.
std::expected<KeyFile, CoreError> open_key_file(std::string_view name,
                                                const struct stat* input = nullptr);

// The whole content of the open key file; `complete` is false when a read failed part way,
// and `bytes` then holds what came before, or when the key file is no regular file.
struct KeyText {
  std::string bytes;
  bool complete = false;
};
KeyText read_key_file(const KeyFile& key);

}  // namespace brim_encrypt
