#include "imaging/formats/tiff_holdings.h"

#include <sys/types.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "imaging/error.h"
#include "imaging/limits.h"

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

// One entry of the strip or tile table, as check_striles sorts them.
struct Span {
  std::uint64_t offset, size;
  std::uint32_t index;
};
// What one strip or tile costs in tables: libtiff's offset and byte count,
// 8 bytes each, and the Span that checks it.
constexpr std::uint64_t kStrileBytes = 16 + sizeof(Span);

// The largest of `bytes_for` over the first bytes of every strip or tile.
std::uint64_t largest_of_striles(TIFF* tif, bool tiles, std::FILE* file,
                                 const std::function<std::uint64_t(std::span<const std::uint8_t>)>& bytes_for) {
  const std::uint32_t count = tiles ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::vector<std::uint8_t> head(kStripHeadBytes);
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
    const std::size_t want = std::size_t(std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), head.size()));
    std::size_t got = 0;
    if (want > 0 && fseeko(file, off_t(offset), SEEK_SET) == 0) got = std::fread(head.data(), 1, want, file);
    largest = std::max(largest, bytes_for(std::span<const std::uint8_t>(head.data(), got)));
  }
  return largest;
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
  check_budget(directory.striles * kStrileBytes, tiled ? "the TIFF tile table" : "the TIFF strip table");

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

// Each strip or tile must lie within the file, apart from the others, and
// hold its rows: one that runs past the end is a truncated file, and one
// that overlaps another or, uncompressed, holds fewer bytes than its rows
// need is damage. (Two that share exactly the same bytes, as some writers
// store repeated content, are allowed.) libtiff reads an uncompressed
// strip or tile by the size its rows need, whatever its byte count says,
// so without this the bytes after a short one would become pixels.
// Checking before any read also means that no compressed data is ever
// asked for beyond what the file holds.
std::uint64_t check_striles(TIFF* tif, const Reading& reading, const Directory& directory, std::uint64_t file_size) {
  const bool tiled = reading.tiles;
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const char* what = tiled ? "tile" : "strip";
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool uncompressed = compression == COMPRESSION_NONE;
  const std::uint32_t height = reading.height;
  const auto short_of = [&](std::uint32_t index, std::uint64_t stored, std::uint64_t need) {
    return Error(ErrorKind::malformed, std::string("reading TIFF: ") + what + " " + std::to_string(index) +
                                           " ends before its rows do (" + std::to_string(stored) + " of " +
                                           std::to_string(need) + " bytes)");
  };
  if (uncompressed && !tiled && directory.striles == 1 && directory.single_strip_bytes != 0) {
    // libtiff replaces the byte count of a single strip that looks wrong
    // with one computed from the image size (and may then cut the strip
    // into smaller ones), so the count the file gives is checked here. 0
    // is what writers use for "unknown".
    const std::uint64_t need = TIFFVStripSize64(tif, height);
    if (directory.single_strip_bytes < need) throw short_of(0, directory.single_strip_bytes, need);
  }
  std::uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
  const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
  const std::uint64_t decoded = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  // libtiff reads a strip's compressed bytes whole, but no more than ten
  // times its decoded size (and a few KiB) once they are over 1 MiB;
  // uncompressed strips read whole go straight into our buffer.
  const bool reads_raw = !uncompressed || reading.scanlines;
  const auto raw_bytes = [&](std::uint64_t size) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return size > kMiB && (size - 4096) / 10 > decoded ? decoded * 10 + 4096 : size;
  };
  check_budget(std::uint64_t(count) * sizeof(Span), "the TIFF strip table");
  std::uint64_t largest_raw = 0;
  std::vector<Span> spans;
  spans.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    int err = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const std::uint64_t size = TIFFGetStrileByteCountWithErr(tif, i, &err);
    if (err) throw Error(ErrorKind::malformed, std::string("reading TIFF: cannot read the ") + what + " table");
    if (size == 0) continue;  // libtiff decides what an empty one means
    if (offset > file_size || size > file_size - offset) {
      throw Error(ErrorKind::truncated, std::string("reading TIFF: ") + what + " " + std::to_string(i) +
                                            " runs past the end of the file");
    }
    if (uncompressed) {
      const std::uint32_t first_row = i % strips_per_plane * rows_per_strip;
      const std::uint64_t need = tiled ? decoded : TIFFVStripSize64(tif, std::min(rows_per_strip, height - first_row));
      if (size < need) throw short_of(i, size, need);
    }
    if (reads_raw) largest_raw = std::max(largest_raw, raw_bytes(size));
    spans.push_back({offset, size, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.offset < b.offset || (a.offset == b.offset && a.size < b.size); });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const Span& a = spans[i - 1];
    const Span& b = spans[i];
    if (a.offset == b.offset && a.size == b.size) continue;
    if (b.offset < a.offset + a.size) {
      throw Error(ErrorKind::malformed, std::string("reading TIFF: ") + what + "s " +
                                            std::to_string(std::min(a.index, b.index)) + " and " +
                                            std::to_string(std::max(a.index, b.index)) + " overlap");
    }
  }
  return largest_raw;
}

// What the codec keeps of its own while it decodes one strip or tile,
// beyond the buffer it decodes into, as libtiff and the libraries under it
// allocate it: a WebP strip decoded whole (and lossless WebP's own 4 bytes
// a pixel), the coefficients of a JPEG of several scans, LERC's decoded
// blob and mask, LZMA's dictionary and ZSTD's window (each up to the
// strip's decoded size), PixarLog's and LogLuv's strip of intermediate
// values, and JBIG's bitmap. The other codecs decode as a stream.
std::uint64_t codec_bytes(TIFF* tif, const Reading& reading, std::FILE* file) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t width = reading.width, height = reading.height;
  std::uint64_t pixels = 0, decoded = 0;
  if (reading.tiles) {
    pixels = std::uint64_t(reading.tile_width) * reading.tile_height;
    decoded = TIFFTileSize64(tif);
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    pixels = width * std::clamp<std::uint64_t>(rows, 1, height);
    decoded = TIFFStripSize64(tif);
  }
  const std::uint64_t samples = std::uint64_t(reading.samples);
  // Where the worst case is small it is counted as it is; a larger one is
  // read from each strip's own header, of which there are then few.
  constexpr std::uint64_t kCountedUnread = std::uint64_t{64} << 20;
  switch (compression) {
    case COMPRESSION_JPEG: {
      const std::uint64_t worst = pixels * samples * 2;
      if (worst <= kCountedUnread) return worst;
      return largest_of_striles(tif, reading.tiles, file, [worst](std::span<const std::uint8_t> head) {
        return jpeg_coefficient_bytes(head, worst);
      });
    }
    case COMPRESSION_WEBP: {
      const std::uint64_t lossy = pixels * (samples + 1), lossless = pixels * (samples + 4);
      if (lossless <= kCountedUnread) return lossless;
      return largest_of_striles(tif, reading.tiles, file, [=](std::span<const std::uint8_t> head) {
        return webp_lossless(head) ? lossless : lossy;
      });
    }
    case COMPRESSION_LERC: return 2 * decoded + pixels;
    case COMPRESSION_LZMA: return decoded;
    case COMPRESSION_ZSTD: return std::min<std::uint64_t>(decoded, std::uint64_t{128} << 20);
    case COMPRESSION_PIXARLOG: return pixels * samples * 2;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24: return pixels * 4;
    case COMPRESSION_JBIG: return decoded;
    default: return 0;
  }
}

void show(const Directory& directory, std::uint64_t at, std::uint8_t* buffer, std::uint64_t size) {
  const std::uint64_t begin = std::max(at, directory.shown_at);
  const std::uint64_t end = std::min(at + size, directory.shown_at + directory.shown.size());
  if (begin < end) std::memcpy(buffer + (begin - at), directory.shown.data() + (begin - directory.shown_at), end - begin);
}

std::uint64_t opening_bytes(const Directory& directory) {
  return saturating_product(directory.striles, kStrileBytes) + kMaxTagBytes;
}

}  // namespace imaging::tiff
