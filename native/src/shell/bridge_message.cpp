/*
 * Turns the text of one page call into a command name and an argument object in two passes. First
 * a SAX walk with DepthCheck counts the nesting and stops past kMaxMessageDepth; only after it
 * does the text get parsed into values. The message must be a JSON object with a string cmd. args
 * is optional and defaults to an empty object, but when given it must be an object.
 */
#include "shell/bridge_message.hpp"

namespace shell {

namespace {

// Walks the text without building anything and stops at the first level too deep. The
// library's SAX parser keeps its own state on the heap, so depth costs no stack here.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // A syntax error ends the walk without setting too_deep; the second parse then reports it as a
    // discarded value.
    return false;
  }

 private:
  std::size_t depth_ = 0;

  bool enter() {
    // The message object itself counts as depth 1, so with the limit of 64 the 65th nested array
    // or object stops the walk.
    if (++depth_ <= kMaxMessageDepth) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
};

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  DepthCheck check;
  // The return value is ignored because only too_deep matters here; the strict flag makes any text
  // after the value a parse error.
  Json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, true, false);
  if (check.too_deep)
    return std::unexpected("a bridge message may nest at most " +
                           std::to_string(kMaxMessageDepth) + " levels of arrays and objects");

  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string())
    return std::unexpected("a bridge message is an object with a command name");
  BridgeMessage out{message["cmd"].get<std::string>(),
                    message.contains("args") ? std::move(message["args"]) : Json::object()};
  if (!out.args.is_object()) return std::unexpected("the arguments of a call are one JSON object");
  return out;
}

}  // namespace shell
