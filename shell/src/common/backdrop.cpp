/*
 * Converts a frame from RGBA bytes to packed 32-bit pixels with red in bits 16 to 23, green in 8
 * to 15 and blue in 0 to 7. Alpha is dropped and the top byte stays zero.
 */
#include <bit>
#include <cstring>

#include "qel/shell/shell.hpp"

namespace qel::shell {

Backdrop make_backdrop(const RgbaImage& frame) {
  static_assert(std::endian::native == std::endian::little);
  Backdrop out;
  out.width = frame.width();
  out.height = frame.height();
  const auto in = frame.pixels();
  out.pixels.resize(in.size() / 4);
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    std::uint32_t v = 0;  // R | G << 8 | B << 16 | A << 24
    std::memcpy(&v, in.data() + 4 * i, 4);
    // Red and blue trade places while green stays put: bytes 11 22 33 44 in hex load as 0x44332211
    // and become 0x00112233.
    out.pixels[i] = ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
  }
  return out;
}

}  // namespace qel::shell
