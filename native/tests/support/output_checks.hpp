#pragma once
// Checks of the outputs that encryption and decryption make, shared by the in-process tests
// and those that run the fault driver: the rights an output gets, and that no file is judged
// by its name.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

enum class Operation { Encrypt, Decrypt };

// One encryption or decryption of `path` (with the profile's password); whether it succeeded.
using RunOperation =
    std::function<bool(Operation op, const std::filesystem::path& path, bool overwrite)>;

// The permission bits of a file and its access ACL as stored (empty when the bits say all).
struct Access {
  mode_t mode = 0;
  std::string acl;
  bool operator==(const Access&) const = default;
};
Access access_of(const std::filesystem::path& path);
// For test messages: the mode in octal and the ACL's entries as getfacl writes them.
void PrintTo(const Access& access, std::ostream* out);

// What a plain create of a new file with mode 0666 gets in `folder`, under the umask now set.
Access plain_create_access(const std::filesystem::path& folder);

// One entry of a POSIX ACL: tag and permission bits as <linux/posix_acl.h> has them, and the
// user or group id of a named entry.
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id = static_cast<std::uint32_t>(-1);
};
// u::rw- u:65534:rw- g::r-- m::rw- o::---, as a folder's default ACL: new files get the named
// entry, and mode 0660 however the umask is set.
extern const std::vector<AclEntry> kNamedUserAcl;

// Gives `folder` a default ACL (entries in the kernel's order: by tag, then id); false when
// the file system has no POSIX ACLs.
bool set_default_acl(const std::filesystem::path& folder, const std::vector<AclEntry>& entries);

// Under the umasks 022 and 077 and under two default ACLs, replacing an output or not, each
// output has the rights that a plain create of a new file gets in its folder, never those of
// a file it replaces. Works in subfolders of `folder`; skips the ACL rows (and then reports
// the test skipped) where the file system has no POSIX ACLs.
void check_output_access(const std::filesystem::path& folder, const RunOperation& run);

// Files named like the program's hidden files, one of them encrypted and decrypted back under
// its own name, stay with their content while the files beside them are encrypted and
// decrypted, replacing or not. Uses `folder`, which must be empty.
void check_hidden_form_names_are_ordinary(const std::filesystem::path& folder,
                                          const RunOperation& run);

}  // namespace testing_support
