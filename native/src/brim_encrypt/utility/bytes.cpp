/*
 * Reads big-endian byte vectors 1, 2, 4, 8 or 16 bytes long as 64-bit integers. Any other length
 * gives no value.
 */
#include "brim_encrypt/utility/bytes.hpp"

namespace brim_encrypt::utility {

namespace {

std::uint64_t read_be(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::uint64_t v = 0;
  // Folds the bytes from `from` to the end, most significant first, so {0x01, 0x02} gives 0x0102.
  for (std::size_t i = from; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

std::optional<std::uint64_t> be_bytes_to_u64(std::vector<std::uint8_t> bytes) {
  switch (bytes.size()) {
    case 1: case 2: case 4: case 8: return read_be(bytes, 0);
    // Only the last 8 of the 16 bytes are kept; the first 8 are dropped.
    case 16: return read_be(bytes, 8);
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> be_bytes_to_i64(std::vector<std::uint8_t> bytes) {
  switch (bytes.size()) {
    // Casting through the narrow signed type extends the sign. For example, {0xFF} gives -1, while
    // {0x00, 0x80} gives 128.
    case 1: return static_cast<std::int8_t>(read_be(bytes, 0));
    case 2: return static_cast<std::int16_t>(read_be(bytes, 0));
    case 4: return static_cast<std::int32_t>(read_be(bytes, 0));
    case 8: return static_cast<std::int64_t>(read_be(bytes, 0));
    case 16: return static_cast<std::int64_t>(read_be(bytes, 8));
    default: return std::nullopt;
  }
}

}  // namespace brim_encrypt::utility
