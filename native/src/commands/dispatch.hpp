#pragma once
#include "commands/command_request.hpp"

namespace commands {

// The program's single command handler: answers every page call exactly once, inline or
// from a detached task on the worker pool.
void dispatch_command(CommandRequest request);

// Whether "private.key" is a regular file in the key folder.
bool check_private_key();

}  // namespace commands
