#pragma once
// A process-wide request that running file operations stop, made once when the program is
// closing. The block loops check it between batches; an operation that sees it removes its
// unfinished output, keeps its input and fails with STOPPED_MESSAGE.

#include <string_view>

namespace brim_encrypt {

inline constexpr std::string_view STOPPED_MESSAGE = "Stopped because the program is closing";

void request_stop();
bool stop_requested();

}  // namespace brim_encrypt
