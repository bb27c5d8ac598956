#pragma once
// The little the program reads of an EXIF block: whether it is a TIFF
// structure, and its orientation. The block itself is carried byte for
// byte; nothing here changes one.

#include <cstdint>
#include <span>
#include <vector>

namespace imaging {

// Whether `exif` starts with a TIFF header's byte order mark, "II" or "MM".
// A JPEG's APP1 may carry anything after its "Exif" mark; a PNG eXIf chunk
// must hold a TIFF structure.
bool starts_tiff_header(std::span<const std::uint8_t> exif);

// The Orientation (1 to 8) in the first directory of an EXIF block, 0 when
// it has none or the block is not one. Every offset is checked against the
// block.
std::uint16_t orientation_of(std::span<const std::uint8_t> exif);

// The EXIF block that holds `orientation` alone: a little-endian TIFF
// header and one directory with that one tag.
std::vector<std::uint8_t> orientation_block(std::uint16_t orientation);

}  // namespace imaging
