#pragma once
// Small image files built byte by byte, for what the libraries' own encoders
// will not write: a GIF without any colour table or with any LZW code size,
// a PNG with chunks exactly as given.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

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

// One PNG chunk as the file holds it: length, type, data and zlib's CRC-32
// of type and data (with its lowest bit flipped when `bad_crc`).
inline std::vector<std::uint8_t> png_chunk(std::string_view type, const std::vector<std::uint8_t>& data,
                                           bool bad_crc = false) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + data.size());
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
  };
  put32(std::uint32_t(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = std::uint32_t(::crc32(::crc32(0, nullptr, 0), out.data() + 4, uInt(out.size() - 4)));
  put32(crc ^ (bad_crc ? 1u : 0u));
  return out;
}

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
  bool bad_crc = false;  // store a CRC with its lowest bit flipped
};

// A PNG file of exactly these chunks, each with its CRC.
inline std::vector<std::uint8_t> png_file(const std::vector<PngChunk>& chunks) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const PngChunk& c : chunks) {
    const std::vector<std::uint8_t> chunk = png_chunk(c.type, c.data, c.bad_crc);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// A zlib stream holding `raw` in stored (uncompressed) blocks.
inline std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    out.insert(out.end(), {std::uint8_t(last ? 1 : 0), std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n),
                           std::uint8_t(~n >> 8)});
    out.insert(out.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
    at += n;
  } while (at < raw.size());
  const auto adler = std::uint32_t(::adler32(::adler32(0, nullptr, 0), raw.data(), uInt(raw.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(adler >> shift));
  return out;
}

// Sets the entry of `tag` in the first directory of a little-endian TIFF to
// the one LONG `value`, whatever type and count it had; throws when there
// is no such entry.
inline void set_tiff_entry(std::vector<std::uint8_t>& bytes, std::uint16_t tag, std::uint32_t value) {
  const auto get = [&](std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes.at(at + std::size_t(i));
    return v;
  };
  const auto put = [&](std::size_t at, int size, std::uint32_t v) {
    for (int i = 0; i < size; ++i) bytes.at(at + std::size_t(i)) = std::uint8_t(v >> (8 * i));
  };
  const std::size_t ifd = get(4, 4);
  for (std::size_t i = 0, entries = get(ifd, 2); i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (get(entry, 2) != tag) continue;
    put(entry + 2, 2, 4);  // LONG
    put(entry + 4, 4, 1);
    put(entry + 8, 4, value);
    return;
  }
  throw std::invalid_argument("no TIFF tag " + std::to_string(tag));
}

}  // namespace imaging::testing
