#pragma once
// One page call as the shell hands it to the command handler. The shell owns the protocol
// (this request and its responder); the commands only read and answer it.

#include <string>

#include "shell/responder.hpp"

namespace shell {

struct CommandRequest {
  std::string command;
  Json arguments = Json::object();
  WindowRef window;
  Responder responder;
};

}  // namespace shell
