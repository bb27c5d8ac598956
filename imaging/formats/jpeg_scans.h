#pragma once
// What the scans of a JPEG stream make a decoder do, found before any of
// them is decoded.
//
// Each scan makes the decoder go over every block of the components it
// holds, however few bytes the scan has: a file of a few megabytes can
// repeat a scan that covers a whole large image hundreds of times. The
// walk below reads only the markers and the frame and scan headers, passing
// over entropy-coded data, so it costs time linear in the stream and holds
// nothing. Used on a JPEG file and on the JPEG strips and tiles of a TIFF.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace imaging {

// The most times, on average over the blocks of all components, that the
// scans of one JPEG may go over its image. A sequential file goes over it
// once; the progressions that encoders write go over it at most 6 times
// (libjpeg's for one component and for any other count, and mozjpeg's);
// the factor leaves room for scripts written by hand.
inline constexpr int kMaxJpegPasses = 16;

// Throws Error{too_big}, "{doing}: its scans would decode the image more
// than 16 times over, the most a JPEG is read with", as soon as the scans
// of `stream` (from its start-of-image marker) are found to go over its
// blocks more than kMaxJpegPasses times. A stream it cannot make sense of
// (no frame header, a segment cut short) is left to the decoder to refuse:
// the walk counts the scans up to where the decoder would stop.
void check_jpeg_scans(std::span<const std::uint8_t> stream, std::string_view doing);

// The same for a JPEG file, read from its start in pieces. The file is left
// where it was. Throws Error{io} when it cannot be read.
void check_jpeg_scans(std::FILE* file, std::string_view doing);

// The same for the `length` bytes of `file` from `offset`: a JPEG stream
// inside another file, such as a TIFF's strip or tile.
void check_jpeg_scans(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::string_view doing);

}  // namespace imaging
