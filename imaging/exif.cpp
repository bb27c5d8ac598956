/*
 * Reads the orientation out of an EXIF block and builds a minimal block that carries one. The
 * reader takes its byte order from the first two bytes, follows the header's offset to the first
 * directory and scans the entries there; a failed check yields 0, not an exception. A block built
 * for 1 to 8 reads back as the same value.
 */
#include "imaging/exif.h"

namespace imaging {

namespace {

// The TIFF tag and field type that carry an orientation (TIFF 6.0).
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;
constexpr std::uint16_t kTopLeft = 1;
constexpr std::uint16_t kLeftBottom = 8;

}  // namespace

bool starts_tiff_header(std::span<const std::uint8_t> exif) {
  return exif.size() >= 2 && exif[0] == exif[1] && (exif[0] == 'I' || exif[0] == 'M');
}

std::uint16_t orientation_of(std::span<const std::uint8_t> exif) {
  if (exif.size() < 8 || !starts_tiff_header(exif)) return 0;
  const bool little = exif[0] == 'I';
  const auto u16 = [&](std::size_t at) {
    return std::uint16_t(little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1]);
  };
  const auto u32 = [&](std::size_t at) {
    return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
  };
  if (u16(2) != 42) return 0;
  const std::uint32_t ifd = u32(4);
  // Leaves room for the two-byte entry count; the subtraction cannot wrap, as at least 8 bytes are
  // present.
  if (ifd > exif.size() - 2) return 0;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each, after the count: with the directory at 8 they start at 10, 22,
    // 34.
    const std::size_t at = std::size_t(ifd) + 2 + 12 * i;
    if (at + 12 > exif.size()) return 0;
    if (u16(at) != kOrientationTag) continue;
    if (u16(at + 2) != kShortType || u32(at + 4) != 1) return 0;
    // A SHORT fills the first two bytes of the four-byte value field in either byte order:
    // big-endian 00 06 00 00 gives 6.
    const std::uint16_t value = u16(at + 8);
    return value >= kTopLeft && value <= kLeftBottom ? value : 0;
  }
  return 0;
}

std::vector<std::uint8_t> orientation_block(std::uint16_t orientation) {
  return {'I', 'I', 42, 0, 8, 0, 0, 0,                            // header, directory at 8
          1, 0,                                                   // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0,                           // Orientation, SHORT, 1
          std::uint8_t(orientation), std::uint8_t(orientation >> 8), 0, 0,
          0, 0, 0, 0};                                            // no next directory
}

}  // namespace imaging
