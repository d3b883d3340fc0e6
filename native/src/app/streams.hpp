#pragma once
#include <string_view>

namespace app {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened
// later (an output file, the display connection) takes a standard stream's number, and
// marks that stream absent. Runs first at start, before anything else opens a file.
void guard_standard_streams();

// Writes `text` whole to standard error / standard output, straight to the descriptor and
// under one lock per stream, so lines of concurrent operations never mix. A stream that was
// absent at start, or one that is closed, drops the text.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);

}  // namespace app
