#include "commands/diagnostics.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "app/streams.hpp"

namespace commands {

namespace {

bool needs_unicode_escape(UChar32 c) {
  // A plain space stays as it is although it is a space separator, so a b is quoted as "a b".
  if (c == 0x20) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:          // Cc
    case U_FORMAT_CHAR:           // Cf
    case U_SURROGATE:             // Cs
    case U_PRIVATE_USE_CHAR:      // Co
    case U_UNASSIGNED:            // Cn
    case U_LINE_SEPARATOR:        // Zl
    case U_PARAGRAPH_SEPARATOR:   // Zp
    case U_SPACE_SEPARATOR:       // Zs
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point, or past an invalid sequence while setting c
    // negative; start keeps where it began so that the original bytes can be copied unchanged.
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;  // not UTF-8: shown as the replacement character
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xFFFD) {
      // A replaced bad sequence and a real U+FFFD both come out as the three UTF-8 bytes of
      // U+FFFD, however many input bytes were replaced.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string format_debug_value(const brim_encrypt::DebugValue& v, int indent) {
  using Kind = brim_encrypt::DebugValue::Kind;
  const std::string inner(indent + 4, ' ');
  const std::string outer(indent, ' ');
  switch (v.kind) {
    case Kind::Bare: return v.name;
    case Kind::Text: return quote_debug(v.text);
    case Kind::Record: {
      // A record with no fields prints as its bare name, with no braces.
      if (v.items.empty()) return v.name;
      std::string out = v.name + " {\n";
      for (std::size_t k = 0; k < v.items.size(); ++k)
        out += inner + v.field_names[k] + ": " + format_debug_value(v.items[k], indent + 4) + ",\n";
      return out + outer + "}";
    }
    case Kind::Tuple: {
      std::string out = v.name + "(\n";
      for (const auto& item : v.items) out += inner + format_debug_value(item, indent + 4) + ",\n";
      return out + outer + ")";
    }
  }
  return v.name;
}

std::string debug_form(const brim_encrypt::CoreError& error) {
  using Kind = brim_encrypt::CoreError::Kind;
  switch (error.kind()) {
    case Kind::Message: return quote_debug(error.to_string());
    case Kind::Context: return error.to_string();
    case Kind::Wrapped: return format_debug_value(error.wrapped()->debug);
  }
  return error.to_string();
}

void report_failure(int line, const brim_encrypt::CoreError& error) {
  app::write_stderr("[src\\main:" + std::to_string(line) + "] err = " + debug_form(error) + "\n");
}

}  // namespace commands
