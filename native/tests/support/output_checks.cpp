/*
 * Shared checks that encryption and decryption outputs get the rights of a newly created file, and
 * that files named like the program's hidden files are handled like any other. Access records a
 * file's permission bits and raw access-ACL xattr. plain_create_access measures what a new 0666
 * file gets under the current umask and folder default ACL, and check_output_access compares each
 * output with that. The caller's RunOperation does each encryption or decryption, so the same
 * checks run in-process or through another driver.
 */
#include "support/output_checks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/temp_folder.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Sets the process umask for a scope and restores the previous one. The umask is process-wide, so
// it applies to every thread while the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace

const std::vector<AclEntry> kNamedUserAcl = {{ACL_USER_OBJ, ACL_READ | ACL_WRITE},
                                             {ACL_USER, ACL_READ | ACL_WRITE, 65534},
                                             {ACL_GROUP_OBJ, ACL_READ},
                                             {ACL_MASK, ACL_READ | ACL_WRITE},
                                             {ACL_OTHER, 0}};

bool set_default_acl(const fs::path& folder, const std::vector<AclEntry>& entries) {
  // The xattr value is a version header followed by one fixed-size entry per ACL entry, so five
  // entries need the header plus five entry sizes.
  std::string blob(sizeof(posix_acl_xattr_header) + entries.size() * sizeof(posix_acl_xattr_entry), '\0');
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::memcpy(blob.data(), &header, sizeof header);
  char* at = blob.data() + sizeof header;
  for (const AclEntry& e : entries) {
    const posix_acl_xattr_entry entry{e.tag, e.perm, e.id};
    std::memcpy(at, &entry, sizeof entry);
    at += sizeof entry;
  }
  // Any error other than missing ACL support fails the test. Missing support returns false so the
  // caller can skip.
  if (::setxattr(folder.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0) == 0) return true;
  EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
  return false;
}

Access plain_create_access(const fs::path& folder) {
  const fs::path probe = folder / "plain create";
  // O_EXCL guarantees a new file rather than a reused one, so its rights come only from the umask
  // or the default ACL.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  const Access access = access_of(probe);
  // Removed so the folder holds only what the operations create, as the later listing check
  // expects.
  fs::remove(probe);
  return access;
}

Access access_of(const fs::path& path) {
  Access access;
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and masks off the file type. lstat and
  // lgetxattr examine a link itself, not its target.
  access.mode = st.st_mode & 07777;
  char acl[1024];
  const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
  // A missing ACL leaves acl empty, so two files without ACLs compare on mode alone.
  if (n > 0) access.acl.assign(acl, static_cast<std::size_t>(n));
  else EXPECT_TRUE(errno == ENODATA || errno == EOPNOTSUPP) << path << ": " << std::strerror(errno);
  return access;
}

void PrintTo(const Access& access, std::ostream* out) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(access.mode));
  *out << mode;
  constexpr std::size_t entry_size = sizeof(posix_acl_xattr_entry);
  // Walks whole entries after the header and ignores a trailing partial one. Mode 0640 with no ACL
  // prints just "0640".
  for (std::size_t at = sizeof(posix_acl_xattr_header); at + entry_size <= access.acl.size(); at += entry_size) {
    posix_acl_xattr_entry e{};
    std::memcpy(&e, access.acl.data() + at, sizeof e);
    const char* tag = e.e_tag == ACL_USER_OBJ || e.e_tag == ACL_USER ? "u"
                      : e.e_tag == ACL_GROUP_OBJ || e.e_tag == ACL_GROUP ? "g"
                      : e.e_tag == ACL_MASK ? "m" : "o";
    const bool named = e.e_tag == ACL_USER || e.e_tag == ACL_GROUP;
    *out << " " << tag << ":" << (named ? std::to_string(e.e_id) : "") << ":"
         << (e.e_perm & ACL_READ ? 'r' : '-') << (e.e_perm & ACL_WRITE ? 'w' : '-')
         << (e.e_perm & ACL_EXECUTE ? 'x' : '-');
  }
}

void check_output_access(const fs::path& folder, const RunOperation& run) {
  struct Row {
    const char* what;
    mode_t umask;
    std::vector<AclEntry> default_acl;  // none: the umask decides
    mode_t mode;                        // what a plain create gets
    bool named_entries;                 // whether its access ACL holds more than the bits
  };
  // Under umask 022 a 0666 create becomes 0644, and under 077 it becomes 0600. Under a default ACL
  // the group bits show the ACL's group or mask entry, so kNamedUserAcl with mask rw- gives 0660.
  const std::vector<Row> rows = {
      {"umask 022", 022, {}, 0644, false},
      {"umask 077", 077, {}, 0600, false},
      // The umask counts for nothing under a default ACL.
      {"default ACL u::rw- g::r-- o::---", 022,
       {{ACL_USER_OBJ, ACL_READ | ACL_WRITE}, {ACL_GROUP_OBJ, ACL_READ}, {ACL_OTHER, 0}}, 0640, false},
      {"default ACL with a named user", 077, kNamedUserAcl, 0660, true},
  };
  bool acl_skipped = false;
  int n = 0;
  for (const Row& r : rows) {
    const fs::path box = folder / std::to_string(n++);
    fs::create_directory(box);
    // Where ACLs are unsupported, rows needing a default ACL are skipped rather than failed. The
    // skip is reported once, after all rows, so the umask rows still run.
    if (!r.default_acl.empty() && !set_default_acl(box, r.default_acl)) {
      acl_skipped = true;
      continue;
    }
    // Set after the folder is prepared and kept for both rounds, so the baseline and the
    // operations see the same umask.
    const ScopedUmask mask(r.umask);
    const Access plain = plain_create_access(box);
    EXPECT_EQ(plain.mode, r.mode) << r.what;
    EXPECT_EQ(plain.acl.empty(), !r.named_entries) << r.what;
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (overwrite ? ", replacing" : ""));
      const fs::path plain_file = box / "f.txt", encrypted = box / "f.brim";
      // A file that is replaced hands none of its rights on.
      const auto lay_old = [&](const fs::path& p) {
        // The old file gets mode 0606, which no row expects, so an output that took over its
        // rights shows as a mismatch.
        if (!overwrite) return;
        write_file(p, "older");
        fs::permissions(p, fs::perms(0606));
      };
      write_file(plain_file, "plain text");
      // In the replacing round, an older file waits at each output name: first the encrypted name,
      // then the plain name that decryption writes over.
      lay_old(encrypted);
      ASSERT_TRUE(run(Operation::Encrypt, plain_file, overwrite));
      EXPECT_EQ(access_of(encrypted), plain) << "encrypted file";
      lay_old(plain_file);
      ASSERT_TRUE(run(Operation::Decrypt, encrypted, overwrite));
      EXPECT_EQ(access_of(plain_file), plain) << "decrypted file";
      EXPECT_EQ(read_file(plain_file), "plain text");
      // After decryption only the plain file remains: the encrypted input is gone and no other
      // file is left.
      EXPECT_EQ(listing(box), std::vector<fs::path>{"f.txt"});
      // Removed so the next round creates its input anew instead of reusing one whose rights the
      // previous round set.
      fs::remove(plain_file);
    }
  }
  if (acl_skipped) GTEST_SKIP() << "no POSIX ACLs on this file system: the ACL rows did not run";
}

void check_hidden_form_names_are_ordinary(const fs::path& folder, const RunOperation& run) {
  // Names shaped like the program's hidden files. own is encrypted and decrypted back; neighbour
  // only sits beside them and must never change.
  const std::string own = ".brimsafe-0123456789abcdef", neighbour = ".brimsafe-fedcba9876543210.tmp";
  const std::string own_content = "the user's own file", neighbour_content = "another of the user's";
  struct Step {
    Operation op;
    std::string input;
    std::vector<fs::path> after;  // the folder's names, sorted
  };
  // The file encrypted under the hidden form's stem comes back under its own name.
  const std::vector<Step> steps = {
      {Operation::Encrypt, "letter.txt", {own + ".tmp", neighbour, "letter.brim"}},
      {Operation::Encrypt, own + ".tmp", {own + ".brim", neighbour, "letter.brim"}},
      {Operation::Decrypt, "letter.brim", {own + ".brim", neighbour, "letter.txt"}},
      {Operation::Decrypt, own + ".brim", {own + ".tmp", neighbour, "letter.txt"}},
      {Operation::Encrypt, "letter.txt", {own + ".tmp", neighbour, "letter.brim"}},
  };
  // Both rounds start from the same three files, after removing whatever the previous round left.
  for (const bool overwrite : {false, true}) {
    for (const auto& name : listing(folder)) fs::remove(folder / name);
    write_file(folder / (own + ".tmp"), own_content);
    write_file(folder / neighbour, neighbour_content);
    write_file(folder / "letter.txt", "a letter");
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(n++) + (overwrite ? ", replacing" : ""));
      // Each expected listing traces the step. Encrypting own's .tmp yields own's .brim, and
      // decrypting that gives back the .tmp, just as letter.txt and letter.brim swap.
      ASSERT_TRUE(run(s.op, folder / s.input, overwrite)) << s.input;
      EXPECT_EQ(listing(folder), s.after);
      EXPECT_EQ(read_file(folder / neighbour), neighbour_content);
    }
    // After the five steps own's .tmp still holds its first content, so the trip through
    // encryption lost nothing.
    EXPECT_EQ(read_file(folder / (own + ".tmp")), own_content);
  }
}

}  // namespace testing_support
