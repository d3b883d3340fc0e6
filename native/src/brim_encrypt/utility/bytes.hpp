#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace brim_encrypt::utility {

// Big-endian byte fields of 1, 2, 4, 8 or 16 bytes (16: the low 64 bits); any other
// length gives an empty value.
std::optional<std::uint64_t> be_bytes_to_u64(std::vector<std::uint8_t> bytes);
std::optional<std::int64_t> be_bytes_to_i64(std::vector<std::uint8_t> bytes);

}  // namespace brim_encrypt::utility
