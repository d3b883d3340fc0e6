#pragma once
#include <string_view>

namespace app {

// Writes `text` whole to standard error / standard output, straight to the descriptor and
// under one lock per stream, so lines of concurrent operations never mix. A missing or
// closed stream drops the text.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);

}  // namespace app
