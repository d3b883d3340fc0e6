#include <gtest/gtest.h>

#include "brim_encrypt/core_error.hpp"
#include "commands/diagnostics.hpp"

using brim_encrypt::CoreError;
using brim_encrypt::IoError;
using brim_encrypt::IoErrorKind;
using commands::debug_form;
using commands::quote_debug;

TEST(DebugForm, QuotedTextEscapes) {
  struct Row { std::string in, out; };
  // The NUL row passes length 5 explicitly, since a plain literal would end the string at the NUL
  // byte.
  const Row rows[] = {
      {"plain", "\"plain\""},
      {"Couldn't create new file", "\"Couldn't create new file\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nfeed\rcr", "\"line\\nfeed\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"zero\u200Bwidth", "\"zero\\u{200b}width\""},        // Cf
      {"e\u0301", "\"e\\u{301}\""},                          // combining mark
      {"caf\u00E9 \u65E5\u672C", "\"caf\u00E9 \u65E5\u672C\""},  // printable beyond ASCII
      {"nb\u00A0sp", "\"nb\\u{a0}sp\""},                     // Zs other than the blank
      {"\x01\b\f\x7F", "\"\\u{1}\\u{8}\\u{c}\\u{7f}\""},        // other controls
      {"\u2028", "\"\\u{2028}\""},                           // Zl
      {"\xFF", "\"\uFFFD\""},                                // not UTF-8
  };
  // Streaming r.in after the check names the failing row in the test output.
  for (const auto& r : rows) EXPECT_EQ(quote_debug(r.in), r.out) << r.in;
}

// Records indent four spaces per level and put a comma after every field, so the Utf8 row nests
// Some's value eight spaces deep. The time row prints 2.5 seconds as "2.5s". The errno 2 row
// expects kind NotFound with its system message.
TEST(DebugForm, ByKind) {
  struct Row { CoreError error; std::string out; };
  const Row rows[] = {
      {CoreError::message("No file found"), "\"No file found\""},
      {CoreError::context("Couldn't get filename"), "Couldn't get filename"},
      {CoreError::context("Unknown location"), "Unknown location"},
      {CoreError::io(IoError::custom(IoErrorKind::AlreadyExists, "This file already exists. ")),
       "Custom {\n    kind: AlreadyExists,\n    error: \"This file already exists. \",\n}"},
      {CoreError::io(IoError::from_errno(2)),
       "Os {\n    code: 2,\n    kind: NotFound,\n    message: \"No such file or directory\",\n}"},
      {CoreError::io(brim_encrypt::unexpected_eof()),
       "Error {\n    kind: UnexpectedEof,\n    message: \"failed to fill whole buffer\",\n}"},
      {CoreError::io(IoError::simple(IoErrorKind::PermissionDenied)), "Kind(\n    PermissionDenied,\n)"},
      {CoreError::time_before_epoch(2.5), "SystemTimeError(\n    2.5s,\n)"},
      {CoreError::int_conversion(), "IntConversionError"},
      {CoreError::utf8(3, 1),
       "Utf8Error {\n    valid_up_to: 3,\n    error_len: Some(\n        1,\n    ),\n}"},
  };
  // Whole strings are compared, so every newline and space in a row must match.
  for (const auto& r : rows) EXPECT_EQ(debug_form(r.error), r.out);
}
