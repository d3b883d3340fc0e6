#include "shell/responder.hpp"

namespace shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, "command was not answered");
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) answer(false, "command was not answered");
}

void Responder::answer(bool resolved, Json value) {
  if (!sink_) return;  // answering twice is a programming error; the second is dropped
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(resolved, std::move(value));
}

}  // namespace shell
