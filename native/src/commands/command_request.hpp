#pragma once
// The commands' names for the shell's command protocol.

#include "shell/command_request.hpp"

namespace commands {

using shell::CommandRequest;
using shell::Json;

}  // namespace commands
