#include "imaging/formats/tiff_holdings.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "imaging/error.h"

namespace imaging::tiff {
namespace {

// The tags libtiff needs to decode what the decoder reads, in tag order:
// the image's structure, the strip and tile tables, the codecs' own tags
// (fax options, predictor, JPEG tables, old-style JPEG's stream and tables,
// LERC's parameters), the colour tags the conversions use, and the old
// Matteing, DataType, ImageDepth and TileDepth that libtiff maps onto newer
// ones. Every other tag (descriptions, resolution, colour profiles, XMP,
// private blocks) is never shown to libtiff.
constexpr std::uint16_t kUsedTags[] = {
    254,   255,   256,   257,   258,   259,   262,   266,   273,   274,   277,   278,   279,   284,
    292,   293,   317,   318,   320,   322,   323,   324,   325,   332,   338,   339,   347,   512,
    513,   514,   515,   517,   518,   519,   520,   521,   529,   530,   531,   532,   32995, 32996,
    32997, 32998, 50674};

bool is_strile_table(std::uint16_t tag) { return tag == 273 || tag == 279 || tag == 324 || tag == 325; }

// Bytes of one value of a field type; 0 for a type libtiff does not know.
std::uint64_t type_size(std::uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;           // BYTE ASCII SBYTE UNDEFINED
    case 3: case 8: return 2;                           // SHORT SSHORT
    case 4: case 9: case 11: case 13: return 4;         // LONG SLONG FLOAT IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONALs DOUBLE LONG8 SLONG8 IFD8
    default: return 0;
  }
}

bool read_at(std::FILE* file, std::uint64_t at, std::uint8_t* buffer, std::size_t size) {
  return fseeko(file, off_t(at), SEEK_SET) == 0 && std::fread(buffer, 1, size, file) == size;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kBig = std::uint64_t{1} << 62;
  return a != 0 && b > kBig / a ? kBig : a * b;
}

std::uint64_t parts(std::uint64_t whole, std::uint64_t part) {
  return part == 0 || part >= whole ? 1 : (whole + part - 1) / part;
}

}  // namespace

Directory read_first_directory(std::FILE* file, std::uint64_t file_size) {
  Directory directory;
  std::uint8_t head[16] = {};
  if (!read_at(file, 0, head, 8)) return directory;
  const bool little = head[0] == 'I';
  const auto value = [little](const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
    return v;
  };
  const bool big = value(head + 2, 2) == 43;
  if (big && !read_at(file, 8, head + 8, 8)) return directory;
  const std::uint64_t ifd = big ? value(head + 8, 8) : value(head + 4, 4);
  const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, field = big ? 8 : 4;
  std::uint8_t count[8];
  if (ifd >= file_size || !read_at(file, ifd, count, std::size_t(count_bytes))) return directory;
  const std::uint64_t entries = value(count, count_bytes);
  if (entries > 4096) return directory;  // libtiff refuses such a directory itself
  std::vector<std::uint8_t> table(std::size_t(entries) * std::size_t(entry_bytes));
  if (!read_at(file, ifd + std::uint64_t(count_bytes), table.data(), table.size())) return directory;

  // What sizes libtiff's strip and tile tables, from the single values of
  // the image's structure tags (defaults as libtiff has them).
  std::uint64_t width = 0, height = 0, samples = 1, rows = 0, planar = 1, tile_width = 0, tile_height = 0;
  bool tiled = false;
  std::uint64_t tag_bytes = 0;
  std::vector<std::uint8_t> used;
  std::uint64_t used_count = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = table.data() + i * std::uint64_t(entry_bytes);
    const auto tag = std::uint16_t(value(entry, 2));
    if (std::find(std::begin(kUsedTags), std::end(kUsedTags), tag) == std::end(kUsedTags)) continue;
    used.insert(used.end(), entry, entry + entry_bytes);
    ++used_count;
    const std::uint64_t type = value(entry + 2, 2), n = value(entry + 4, field), size = type_size(type);
    const std::uint8_t* field_bytes = entry + 4 + field;
    // Values that do not fit in the entry lie elsewhere in the file, and
    // libtiff reads no more of them than the file holds.
    const std::uint64_t bytes = n > file_size ? file_size + 1 : n * size;
    if (bytes > std::uint64_t(field) && !is_strile_table(tag)) {
      const std::uint64_t at = value(field_bytes, field);
      if (at < file_size) tag_bytes += std::min(bytes, file_size - at);
    }
    if (n != 1 || !(type == 3 || type == 4 || type == 16)) continue;
    const std::uint64_t v = value(field_bytes, int(size));
    switch (tag) {
      case 256: width = v; break;
      case 257: height = v; break;
      case 277: samples = v; break;
      case 278: rows = v; break;
      case 279: directory.single_strip_bytes = v; break;
      case 284: planar = v; break;
      case 322: tile_width = v, tiled = true; break;
      case 323: tile_height = v, tiled = true; break;
      default: break;
    }
  }
  if (tag_bytes > kMaxTagBytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    throw Error(ErrorKind::too_big, "reading TIFF: the values of its tags take " +
                                        std::to_string((tag_bytes + kMiB - 1) / kMiB) + " MiB, over the limit of " +
                                        std::to_string(kMaxTagBytes / kMiB) + " MiB");
  }
  // Sides are at most 2^32 - 1 to libtiff; larger ones it refuses.
  width = std::min<std::uint64_t>(width, 0xFFFFFFFF);
  height = std::min<std::uint64_t>(height, 0xFFFFFFFF);
  const std::uint64_t planes = planar == 2 ? samples : 1;
  directory.striles = tiled ? saturating_product(saturating_product(parts(width, tile_width), parts(height, tile_height)), planes)
                            : saturating_product(rows == 0 ? std::max<std::uint64_t>(height, 1) : parts(height, rows), planes);
  directory.tiled = tiled;

  // The table libtiff reads: the used entries, then a next-directory
  // offset of none, in the place of the file's table and its next offset.
  directory.shown_at = ifd;
  directory.shown.assign(std::size_t(count_bytes) + table.size() + std::size_t(field), 0);
  for (int i = 0; i < count_bytes; ++i) {
    directory.shown[std::size_t(little ? i : count_bytes - 1 - i)] = std::uint8_t(used_count >> (8 * i));
  }
  std::copy(used.begin(), used.end(), directory.shown.begin() + count_bytes);
  return directory;
}

std::uint64_t jpeg_coefficient_bytes(std::span<const std::uint8_t> head, std::uint64_t unknown) {
  const auto be16 = [&](std::size_t at) { return std::uint32_t(head[at]) << 8 | head[at + 1]; };
  if (head.size() < 2 || head[0] != 0xFF || head[1] != 0xD8) return unknown;
  std::uint64_t coefficients = 0;
  std::uint32_t components = 0;
  bool progressive = false;
  std::size_t at = 2;
  while (at + 4 <= head.size()) {
    if (head[at] != 0xFF) return unknown;
    const std::uint8_t marker = head[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      at += 2;
      continue;
    }
    const std::size_t length = be16(at + 2);
    if (length < 2 || at + 2 + length > head.size()) return unknown;
    const std::size_t body = at + 4;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8) return unknown;
      const std::uint64_t height = be16(body + 1), width = be16(body + 3);
      components = head[body + 5];
      if (height == 0 || components == 0 || length < 8 + 3 * std::size_t(components)) return unknown;
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      std::uint64_t h_max = 1, v_max = 1;
      for (std::uint32_t c = 0; c < components; ++c) {
        const std::uint8_t factors = head[body + 7 + 3 * c];
        h_max = std::max<std::uint64_t>(h_max, factors >> 4);
        v_max = std::max<std::uint64_t>(v_max, factors & 15);
      }
      // As libjpeg sizes each component's blocks, rounded up to whole MCUs.
      for (std::uint32_t c = 0; c < components; ++c) {
        const std::uint8_t factors = head[body + 7 + 3 * c];
        const std::uint64_t h = std::max(1, factors >> 4), v = std::max(1, factors & 15);
        const std::uint64_t across = parts(width * h, h_max * 8), down = parts(height * v, v_max * 8);
        coefficients += (across + h - 1) / h * h * ((down + v - 1) / v * v) * 128;
      }
    }
    if (marker == 0xDA) {  // the first scan: are there others?
      if (components == 0) return unknown;
      const std::uint32_t in_scan = head[body];
      return progressive || in_scan < components ? coefficients : 0;
    }
    if (marker == 0xD9) return 0;
    at += 2 + length;
  }
  return unknown;
}

bool webp_lossless(std::span<const std::uint8_t> head) {
  return head.size() >= 16 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBPVP8L", 8) == 0;
}

void show(const Directory& directory, std::uint64_t at, std::uint8_t* buffer, std::uint64_t size) {
  const std::uint64_t begin = std::max(at, directory.shown_at);
  const std::uint64_t end = std::min(at + size, directory.shown_at + directory.shown.size());
  if (begin < end) std::memcpy(buffer + (begin - at), directory.shown.data() + (begin - directory.shown_at), end - begin);
}

}  // namespace imaging::tiff
