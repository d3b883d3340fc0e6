/*
 * Reads the named arguments of a page call and builds the JSON string that a call is rejected with
 * when an argument is absent or of the wrong JSON type. member looks the key up in the argument
 * object. wrong_kind words the found value through describe. Both feed rejection, which sets the
 * command and the key into one fixed sentence. The text reader returns a view into the request's
 * own string, so the request must outlive that view.
 */
#include "commands/arguments.hpp"

#include <string>

#include "commands/diagnostics.hpp"

namespace commands {

namespace {

// How the JSON reader words a value it found; a text is quoted as the diagnostic lines quote.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // The text goes through quote_debug, so a value holding a line break is worded as string
    // "a\nb" with the escape written out.
    case Json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Example: command "c", key "k" and cause "x" give the JSON string "invalid args `k` for command
// `c`: x".
Json rejection(std::string_view command, std::string_view key, const std::string& cause) {
  std::string text = "invalid args `";
  text.append(key);
  text += "` for command `";
  text.append(command);
  text += "`: ";
  text += cause;
  return Json(text);
}

// The member, or the rejection for a missing one.
std::expected<const Json*, Json> member(std::string_view command, std::string_view key,
                                        const CommandRequest& request) {
  const Json& args = request.arguments;
  // Arguments that are not an object are treated like an object without the key, so they are
  // rejected as missing rather than as the wrong type.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  std::string cause = "command ";
  cause.append(command);
  cause += " missing required key ";
  cause.append(key);
  return std::unexpected(rejection(command, key, cause));
}

Json wrong_kind(std::string_view command, std::string_view key, const Json& found,
                std::string_view expected) {
  std::string cause = "invalid type: " + describe(found) + ", expected ";
  cause.append(expected);
  return rejection(command, key, cause);
}

}  // namespace

std::expected<std::string_view, Json> read_text_argument(std::string_view command,
                                                         std::string_view key,
                                                         const CommandRequest& request) {
  auto m = member(command, key, request);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!(*m)->is_string()) return std::unexpected(wrong_kind(command, key, **m, "a borrowed string"));
  // The view points into the request's JSON string and stays valid only while request.arguments is
  // neither replaced nor changed.
  return std::string_view((*m)->get_ref<const std::string&>());
}

std::expected<bool, Json> read_flag_argument(std::string_view command, std::string_view key,
                                             const CommandRequest& request) {
  auto m = member(command, key, request);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!(*m)->is_boolean()) return std::unexpected(wrong_kind(command, key, **m, "a boolean"));
  return (*m)->get<bool>();
}

}  // namespace commands
