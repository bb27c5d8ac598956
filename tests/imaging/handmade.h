#pragma once
// Small image files built byte by byte, for what the libraries' own encoders
// will not write: a GIF without any colour table or with any LZW code size,
// a PNG with chunks exactly as given.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace imaging::testing {

// A one-frame GIF89a of `width` x `height` indices and no colour table. The
// codes are the indices themselves, with a clear code after every two so
// that the table never widens them; `code_size` is written as it is given
// (codes are 12 bits wide for any size over 11).
inline std::vector<std::uint8_t> plain_gif(int width, int height, const std::vector<int>& indices, int code_size) {
  std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', std::uint8_t(width), std::uint8_t(width >> 8),
                                 std::uint8_t(height), std::uint8_t(height >> 8), 0x70, 0, 0};
  b.insert(b.end(), {',', 0, 0, 0, 0, std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height),
                     std::uint8_t(height >> 8), 0, std::uint8_t(code_size)});
  const int clear = 1 << std::min(code_size, 11), bits = std::min(code_size, 11) + 1;
  std::vector<std::uint8_t> data;
  std::uint32_t acc = 0;
  int filled = 0;
  auto put = [&](int code) {
    acc |= std::uint32_t(code) << filled;
    for (filled += bits; filled >= 8; filled -= 8, acc >>= 8) data.push_back(std::uint8_t(acc));
  };
  put(clear);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    put(indices[i]);
    if (i % 2 == 1) put(clear);
  }
  put(clear + 1);
  if (filled > 0) data.push_back(std::uint8_t(acc));
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    b.push_back(std::uint8_t(n));
    b.insert(b.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  b.insert(b.end(), {0, ';'});
  return b;
}

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// A PNG file of exactly these chunks, each with its CRC.
inline std::vector<std::uint8_t> png_file(const std::vector<PngChunk>& chunks) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
  };
  for (const PngChunk& c : chunks) {
    put32(std::uint32_t(c.data.size()));
    const std::size_t body = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = body; i < out.size(); ++i) crc = table[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
    put32(~crc);
  }
  return out;
}

// A zlib stream holding `raw` in one stored block (at most 65535 bytes).
inline std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
  const std::size_t n = raw.size();
  std::vector<std::uint8_t> out;
  out.reserve(n + 11);
  for (std::uint8_t v : {0x78, 0x01, 1, int(n & 0xFF), int(n >> 8), int(~n & 0xFF), int(~n >> 8 & 0xFF)}) out.push_back(v);
  for (std::uint8_t v : raw) out.push_back(v);
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(((b << 16) | a) >> shift));
  return out;
}

}  // namespace imaging::testing
