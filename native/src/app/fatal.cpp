/*
 * Writes "fatal error at <position>: <report>" as one line to standard error, flushes it, then
 * exits with code 101 through _Exit, so no exit handlers run.
 */
#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {

void fatal_error(std::string_view report, std::string_view position) {
  std::string line = "fatal error at ";
  line.append(position);
  line += ": ";
  line.append(report);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace app
