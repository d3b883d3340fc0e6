/*
 * Builds the program's error values. IoError holds an OS errno, a kind with custom or message
 * text, or a bare kind; its to_string and debug give the display text and a DebugValue tree.
 * CoreError holds a plain message, a context, or a WrappedError that carries a source tag, display
 * text, debug tree and, for I/O, the IoError itself. Its factories build each source's text and
 * debug form. find_utf8_fault and check_utf8 validate UTF-8 and turn the first fault into a
 * CoreError.
 */
#include "brim_encrypt/core_error.hpp"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brim_encrypt {

// A record pairs field_names with items by position; every call in this file passes two vectors of
// the same length.
DebugValue DebugValue::record(std::string name, std::vector<std::string> fields,
                              std::vector<DebugValue> values) {
  DebugValue v;
  v.kind = Kind::Record;
  v.name = std::move(name);
  v.field_names = std::move(fields);
  v.items = std::move(values);
  return v;
}

DebugValue DebugValue::tuple(std::string name, std::vector<DebugValue> elements) {
  DebugValue v;
  v.kind = Kind::Tuple;
  v.name = std::move(name);
  v.items = std::move(elements);
  return v;
}

// A bare value is an unquoted word kept in `name`; number reuses this form with the decimal text.
DebugValue DebugValue::bare(std::string word) {
  DebugValue v;
  v.kind = Kind::Bare;
  v.name = std::move(word);
  return v;
}

DebugValue DebugValue::number(std::int64_t n) { return bare(std::to_string(n)); }

// Quoted text is kept in `text` as Kind::Text, apart from bare words in `name`.
DebugValue DebugValue::quoted(std::string text) {
  DebugValue v;
  v.kind = Kind::Text;
  v.text = std::move(text);
  return v;
}

// Maps each kind to its identifier-style name; the final return covers a value outside the
// enumerators.
std::string_view io_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::QuotaExceeded: return "QuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

// Several codes share one kind (ELOOP and ENAMETOOLONG are InvalidFilename, EACCES and EPERM are
// PermissionDenied), and any unlisted code is Uncategorized.
IoErrorKind io_kind_from_errno(int code) {
  switch (code) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::InvalidFilename;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it maps here too.
    case EAGAIN: return IoErrorKind::WouldBlock;
    default: return IoErrorKind::Uncategorized;
  }
}

// Only the Os form keeps the code, which os_code returns; the kind is derived from it.
IoError IoError::from_errno(int code) {
  IoError e;
  e.repr_ = Repr::Os;
  e.code_ = code;
  e.kind_ = io_kind_from_errno(code);
  return e;
}

IoError IoError::custom(IoErrorKind kind, std::string error) {
  IoError e;
  e.repr_ = Repr::Custom;
  e.kind_ = kind;
  e.text_ = std::move(error);
  return e;
}

// Custom and Message both keep a kind and a text and display the same text; they differ only in
// debug form, a Custom record versus an Error record.
IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.repr_ = Repr::Message;
  e.kind_ = kind;
  e.text_ = std::move(message);
  return e;
}

IoError IoError::simple(IoErrorKind kind) {
  IoError e;
  e.repr_ = Repr::Simple;
  e.kind_ = kind;
  return e;
}

// A Message-form UnexpectedEof, so its to_string is this fixed text rather than the kind's words.
IoError unexpected_eof() {
  return IoError::with_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::optional<int> IoError::os_code() const {
  if (repr_ == Repr::Os) return code_;
  return std::nullopt;
}

// Example: code 2 gives the system's text followed by " (os error 2)".
static std::string system_text(int code) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::to_string() const {
  switch (repr_) {
    case Repr::Os: return system_text(code_);
    case Repr::Custom:
    case Repr::Message: return text_;
    case Repr::Simple: break;
  }
  // A bare category reads as its name in lower-case words.
  std::string out;
  for (char c : io_kind_name(kind_)) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The debug tree mirrors the representation: Os{code, kind, message}, Custom{kind, error},
// Error{kind, message}, or Kind(kind) for a bare kind.
DebugValue IoError::debug() const {
  const std::string kind(io_kind_name(kind_));
  switch (repr_) {
    case Repr::Os: {
      char buf[256];
      // The message here is the bare system text, without the "(os error N)" suffix that to_string
      // adds.
      const char* text = strerror_r(code_, buf, sizeof buf);
      return DebugValue::record("Os", {"code", "kind", "message"},
                                {DebugValue::number(code_), DebugValue::bare(kind),
                                 DebugValue::quoted(text)});
    }
    case Repr::Custom:
      return DebugValue::record("Custom", {"kind", "error"},
                                {DebugValue::bare(kind), DebugValue::quoted(text_)});
    case Repr::Message:
      return DebugValue::record("Error", {"kind", "message"},
                                {DebugValue::bare(kind), DebugValue::quoted(text_)});
    case Repr::Simple: break;
  }
  return DebugValue::tuple("Kind", {DebugValue::bare(kind)});
}

CoreError CoreError::message(std::string text) { return CoreError(Message{std::move(text)}); }
CoreError CoreError::context(std::string text) { return CoreError(Context{std::move(text)}); }
CoreError CoreError::wrap(WrappedError error) { return CoreError(std::move(error)); }

CoreError CoreError::io(IoError error) {
  // The IoError is kept alongside its text and debug form, so its kind and OS code can still be
  // read from the wrapped error.
  WrappedError w{ErrorSource::Io, error.to_string(), error.debug(), error};
  return wrap(std::move(w));
}

// %.9g keeps up to nine significant digits, so 1.5 becomes "1.5s".
CoreError CoreError::time_before_epoch(double seconds_before) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9gs", seconds_before);
  return wrap({ErrorSource::Time, "second time provided was later than self",
               DebugValue::tuple("SystemTimeError", {DebugValue::bare(buf)}), std::nullopt});
}

CoreError CoreError::int_conversion() {
  return wrap({ErrorSource::IntConversion, "out of range integral type conversion attempted",
               DebugValue::record("IntConversionError", {}, {}), std::nullopt});
}

// Example: valid_up_to 3 and error_len 2 give "invalid utf-8 sequence of 2 bytes from index 3" and
// a debug length of Some(2); with no error_len the sequence was cut off at the end, the text says
// incomplete and the length is None.
CoreError CoreError::utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  std::string text =
      error_len ? "invalid utf-8 sequence of " + std::to_string(*error_len) +
                      " bytes from index " + std::to_string(valid_up_to)
                : "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  DebugValue len = error_len ? DebugValue::tuple("Some", {DebugValue::number(
                                                             static_cast<std::int64_t>(*error_len))})
                             : DebugValue::bare("None");
  return wrap({ErrorSource::Utf8, std::move(text),
               DebugValue::record("Utf8Error", {"valid_up_to", "error_len"},
                                  {DebugValue::number(static_cast<std::int64_t>(valid_up_to)),
                                   std::move(len)}),
               std::nullopt});
}

// Only NotFound and PermissionDenied keep a form of their own; every other kind becomes "I/O
// error: " plus the kind's name, and the OS code and message are not carried.
CoreError CoreError::key_codec_io(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::NotFound:
      return wrap({ErrorSource::KeyCodec, "file not found", DebugValue::bare("FileNotFound"),
                   std::nullopt});
    case IoErrorKind::PermissionDenied:
      return wrap({ErrorSource::KeyCodec, "permission denied",
                   DebugValue::bare("PermissionDenied"), std::nullopt});
    default: {
      const std::string kind(io_kind_name(error.kind()));
      return wrap({ErrorSource::KeyCodec, "I/O error: " + kind,
                   DebugValue::tuple("Io", {DebugValue::bare(kind)}), std::nullopt});
    }
  }
}

// The detail is both the display text and the quoted payload of the debug tuple.
CoreError CoreError::key_codec(std::string detail) {
  return wrap({ErrorSource::KeyCodec, detail,
               DebugValue::tuple("KeyCodec", {DebugValue::quoted(detail)}), std::nullopt});
}

CoreError CoreError::rsa_from_openssl(std::string_view fallback) {
  // Only the earliest queued error is reported; ERR_clear_error below discards the rest, so the
  // next failure on this thread starts from an empty queue.
  unsigned long code = ERR_get_error();
  std::string lib, reason;
  if (code != 0) {
    if (const char* l = ERR_lib_error_string(code)) lib = l;
    if (const char* r = ERR_reason_error_string(code)) reason = r;
    // A code that OpenSSL has no reason string for still yields a non-empty text.
    if (reason.empty()) reason = "error code " + std::to_string(code);
  } else {
    // An empty queue means the failure left no record, so the caller's fallback text is used and
    // the library stays empty.
    reason = fallback;
  }
  ERR_clear_error();
  return wrap({ErrorSource::Rsa, reason,
               DebugValue::record("RsaError", {"library", "reason"},
                                  {DebugValue::quoted(lib), DebugValue::quoted(reason)}),
               std::nullopt});
}

CoreError CoreError::argon2(std::string text) {
  return wrap({ErrorSource::Argon2, text,
               DebugValue::tuple("Argon2Error", {DebugValue::quoted(text)}), std::nullopt});
}

// Relies on the variant holding Message at index 0 and Context at index 1; any other index is
// treated as Wrapped.
CoreError::Kind CoreError::kind() const {
  switch (value_.index()) {
    case 0: return Kind::Message;
    case 1: return Kind::Context;
    default: return Kind::Wrapped;
  }
}

// For a wrapped error this is the text its factory fixed when building it.
std::string CoreError::to_string() const {
  if (auto m = std::get_if<Message>(&value_)) return m->text;
  if (auto c = std::get_if<Context>(&value_)) return c->text;
  return std::get<WrappedError>(value_).text;
}

// Scans from `from` and returns the first fault: valid_up_to is its byte index, and error_len is
// the length of the bad prefix, or empty when the input ends inside a sequence.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) { ++i; continue; }
    // The lead byte fixes the length and the allowed range of the first continuation byte: E0
    // needs A0..BF to exclude overlong forms, ED needs 80..9F to exclude surrogates, F0 needs
    // 90..BF and F4 needs 80..8F to stay within U+10FFFF. C0, C1, F5..FF and a bare continuation
    // byte are faults of length 1.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return Utf8Fault{i, 1};
    // Count the good continuation bytes, to tell a cut-off sequence from a bad one.
    for (std::size_t k = 1; k <= need; ++k) {
      // Running out of input before the sequence is complete reports no length, since the bytes
      // seen so far were all good.
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      unsigned char cc = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // The length counts the lead and its good continuations: E2 41 gives a fault at the lead of
      // length 1, and E2 82 41 one of length 2.
      if (cc < l || cc > h) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

// Validates from the start; an empty result means the whole input is valid UTF-8, empty input
// included.
std::optional<CoreError> check_utf8(std::string_view bytes) {
  auto fault = find_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  return CoreError::utf8(fault->valid_up_to, fault->error_len);
}

}  // namespace brim_encrypt
