#pragma once
#include <string_view>

namespace app {

// Ends the process with exit code 101 after a report on standard error. Only for
// conditions that no input can lead to.
[[noreturn]] void fatal_error(std::string_view report, std::string_view position);

}  // namespace app
