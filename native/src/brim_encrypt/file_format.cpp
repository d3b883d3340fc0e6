/*
 * Serialises a FileHeader; the part after offset 8 is built first, since its size is the stored
 * header_length.
 */
#include "brim_encrypt/file_format.hpp"

namespace brim_encrypt {

namespace {

// Appends the low `bytes` bytes of value, most significant first: 0x0102 over 2 bytes gives 01 02.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  // The length check in header_bytes keeps this at most 255, so the one-byte cast loses nothing.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> header_bytes(const FileHeader& header) {
  if (header.extension.size() > MAX_HEADER_TEXT || header.user_name.size() > MAX_HEADER_TEXT)
    return std::nullopt;
  // The part after offset 8 first: its length is the stored header_length.
  std::vector<std::uint8_t> tail;
  put_be(tail, static_cast<std::uint64_t>(header.timestamp), 8);
  put_text(tail, header.extension);
  put_text(tail, header.user_name);

  std::vector<std::uint8_t> out(FILE_MAGIC.begin(), FILE_MAGIC.end());
  out.reserve(8 + tail.size());
  put_be(out, header.version, 2);
  // The tail is 8 + (1 + E) + (1 + U) bytes: extension "jpg" with an empty user name stores 13.
  put_be(out, tail.size(), 2);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace brim_encrypt
