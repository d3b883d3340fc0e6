#pragma once
// The encrypted file: a header in the clear, then one RSA block per plain chunk.
//
//   offset 0        4  "brim"
//          4        2  version, big-endian
//          6        2  header_length = 10 + E + U, big-endian
//          8        8  timestamp (seconds since 1970), signed, big-endian
//          16       1  E, then E bytes of extension (UTF-8, no dot)
//          17 + E   1  U, then U bytes of user name (UTF-8)
//          18 + E + U  blocks of CIPHER_BLOCK_SIZE bytes
//
// Every file ends with a block whose chunk is shorter than PLAIN_CHUNK_SIZE (possibly empty),
// which is how a reader tells a complete file from one cut at a block boundary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim_encrypt {

inline constexpr std::string_view FILE_MAGIC = "brim";
inline constexpr std::string_view ENCRYPTED_EXTENSION = "brim";
inline constexpr std::size_t PLAIN_CHUNK_SIZE = 245;   // 256 - 11 bytes of PKCS#1 v1.5 padding
inline constexpr std::size_t CIPHER_BLOCK_SIZE = 256;  // modulus length of a 2048-bit key
inline constexpr std::size_t MAX_HEADER_TEXT = 255;    // each text length is stored in one byte
inline constexpr std::size_t FIXED_HEADER_SIZE = 18;   // header size with both texts empty

struct FileHeader {
  std::uint16_t version = 0;
  std::uint16_t header_length = 0;  // filled in when the header is serialised
  std::int64_t timestamp = 0;
  std::string extension;
  std::string user_name;
  bool operator==(const FileHeader&) const = default;
};

// The header's bytes with `header_length` computed from the texts; empty when a text is
// longer than MAX_HEADER_TEXT bytes.
std::optional<std::vector<std::uint8_t>> header_bytes(const FileHeader& header);

}  // namespace brim_encrypt
