#pragma once
#include <string>

#include "shell/responder.hpp"

namespace commands {

using Json = shell::Json;

// One page call as the shell hands it to the command handler.
struct CommandRequest {
  std::string command;
  Json arguments = Json::object();
  shell::WindowRef window;
  shell::Responder responder;
};

}  // namespace commands
