#pragma once
// The one-shot answer channel of one page call. It may be used from any thread: the shell
// carries the answer to the page on its own thread.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

class Responder {
 public:
  // Receives the answer: `resolved` true settles the promise with `value`, false rejects it.
  using Sink = std::function<void(bool resolved, Json value)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // A call that nobody answered is rejected rather than left hanging.
  ~Responder();

  void resolve(Json value) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  bool answered() const { return !sink_; }

 private:
  void answer(bool resolved, Json value);
  Sink sink_;
};

// The window that sent a call.
struct WindowRef {
  std::string label;
};

}  // namespace shell
