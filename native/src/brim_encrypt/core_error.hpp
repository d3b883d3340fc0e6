#pragma once
// The error value of the encryption core: a message, a context text for a missing value,
// or a lower-level error kept whole so that its structured debug form can be printed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brim_encrypt {

// A value in the structured debug layout: records print as `Name { field: value, }`,
// tuples as `Name(elem, )`, bare names and numbers as they are, texts quoted.
struct DebugValue {
  enum class Kind { Record, Tuple, Bare, Text };
  Kind kind = Kind::Bare;
  std::string name;                     // record/tuple name, or the bare word/number
  std::string text;                     // for Text
  std::vector<std::string> field_names; // for Record, parallel to `items`
  std::vector<DebugValue> items;        // record field values or tuple elements

  static DebugValue record(std::string name, std::vector<std::string> fields,
                           std::vector<DebugValue> values);
  static DebugValue tuple(std::string name, std::vector<DebugValue> elements);
  static DebugValue bare(std::string word);
  static DebugValue number(std::int64_t n);
  static DebugValue quoted(std::string text);
  bool operator==(const DebugValue&) const = default;
};

// Categories of input/output errors, named in the debug form.
enum class IoErrorKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, StaleNetworkFileHandle, InvalidInput, InvalidData,
  TimedOut, WriteZero, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge,
  ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof,
  OutOfMemory, Other, Uncategorized,
};

std::string_view io_kind_name(IoErrorKind kind);
IoErrorKind io_kind_from_errno(int code);

class IoError {
 public:
  // From an operating-system error number: debug form `Os { code, kind, message }`.
  static IoError from_errno(int code);
  // A category with an error value of its own: `Custom { kind, error }`.
  static IoError custom(IoErrorKind kind, std::string error);
  // A category with a fixed text: `Error { kind, message }`.
  static IoError with_message(IoErrorKind kind, std::string message);
  // A category alone: `Kind(kind)`.
  static IoError simple(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const;
  std::string to_string() const;  // one-line text
  DebugValue debug() const;
  bool operator==(const IoError&) const = default;

 private:
  enum class Repr { Os, Custom, Message, Simple };
  Repr repr_ = Repr::Simple;
  IoErrorKind kind_ = IoErrorKind::Other;
  int code_ = 0;
  std::string text_;
};

// The short read of an exact-length read: "failed to fill whole buffer".
IoError unexpected_eof();

// Which lower-level library or facility a wrapped error came from.
enum class ErrorSource { Io, Time, IntConversion, Utf8, KeyCodec, Rsa, Argon2 };

struct WrappedError {
  ErrorSource source;
  std::string text;          // the lower-level error's own one-line text
  DebugValue debug;          // its structured form
  std::optional<IoError> io; // kept whole for I/O errors
  bool operator==(const WrappedError&) const = default;
};

class CoreError {
 public:
  enum class Kind { Message, Context, Wrapped };

  static CoreError message(std::string text);
  static CoreError context(std::string text);
  static CoreError wrap(WrappedError error);
  static CoreError io(IoError error);
  // Time before the epoch: the tuple `SystemTimeError(<difference>)`.
  static CoreError time_before_epoch(double seconds_before);
  static CoreError int_conversion();
  // Invalid UTF-8: `valid_up_to` bytes were fine; `error_len` is empty for a cut-off sequence.
  static CoreError utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len);
  // Errors of the key codec made from an I/O error ("file not found", ...).
  static CoreError key_codec_io(const IoError& error);
  static CoreError key_codec(std::string detail);
  // The oldest error queued by OpenSSL (the queue is cleared).
  static CoreError rsa_from_openssl(std::string_view fallback = "RSA operation failed");
  static CoreError argon2(std::string text);

  Kind kind() const;
  // The message or context text; for a wrapped error its own text.
  std::string to_string() const;
  const WrappedError* wrapped() const { return std::get_if<WrappedError>(&value_); }
  bool operator==(const CoreError&) const = default;

 private:
  struct Message { std::string text; bool operator==(const Message&) const = default; };
  struct Context { std::string text; bool operator==(const Context&) const = default; };
  explicit CoreError(std::variant<Message, Context, WrappedError> v) : value_(std::move(v)) {}
  std::variant<Message, Context, WrappedError> value_;
};

// The first invalid UTF-8 sequence at or after `from`: where it starts and how many bytes
// it spans (empty when the text ends inside the sequence).
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes, std::size_t from = 0);

// Checks that `bytes` is UTF-8; on failure returns the wrapped UTF-8 error.
std::optional<CoreError> check_utf8(std::string_view bytes);

}  // namespace brim_encrypt
