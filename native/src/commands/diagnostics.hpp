#pragma once
// The diagnostic lines of the commands and the printed debug form of a core error.

#include <string>
#include <string_view>

#include "brim_encrypt/core_error.hpp"

namespace commands {

// `text` between double quotes, with backslash, quote, NUL, tab, LF and CR escaped and every
// other non-printable character or combining mark written as \u{hex}.
std::string quote_debug(std::string_view text);

// A structured value in the multi-line layout, nested `indent` blanks deep.
std::string format_debug_value(const brim_encrypt::DebugValue& value, int indent = 0);

// A message quoted, a context text bare, a wrapped error as its structure.
std::string debug_form(const brim_encrypt::CoreError& error);

// "[src\main:<line>] err = <debug form>\n" on standard error, written whole.
void report_failure(int line, const brim_encrypt::CoreError& error);

}  // namespace commands
