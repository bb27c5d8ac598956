#pragma once
// Opening images by their content and writing them by their name.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "imaging/formats/codec.h"
#include "imaging/image.h"

namespace imaging {

// Opens `path` and identifies its format from the first bytes, never from
// the name. Reads the header and EXIF only. "cannot identify image file"
// when it is none of the six formats. Only a regular file is opened
// (file.h's open_regular): a FIFO, socket, device, /proc or /sys entry or
// Windows device name is refused before anything is read, "not a regular
// file (a FIFO)", so no open or read can wait for ever.
std::unique_ptr<Decoder> open_image(const std::string& path);

// The most that opening `path` can make its decoder hold whole, before its
// header says what the job holds: what the format's row says where it can
// be more (for a TIFF, libtiff's strip or tile tables, which its first
// directory sizes by the image, and the values of the tags it reads), else
// the EXIF block, which can be no larger than the file nor than the
// largest block read. What else opening holds is small and of a fixed
// size. 0 for what is no regular file.
std::uint64_t opening_bytes(const std::string& path);

// Everything about one job that is known before a pixel is decoded: the
// source's header, the output's size, and the format that `out_path`'s
// extension names. Throws Error (too_big or unsupported) when that format
// cannot hold an image of this size or the source's EXIF block, and when
// what the job must hold whole, the output image and what the decoder
// holds, is over the memory budget. Returns those bytes.
std::uint64_t check_job(const Header& source, std::int64_t width, std::int64_t height, std::string_view out_path);

// Decodes all remaining rows of `decoder` into one image.
Image decode(Decoder& decoder);

// The codec of the table row that names the suffix of `path`'s final
// component (path.h's rule, compared in lower case), or nullptr.
const Codec* codec_for_path(std::string_view path);

// Converts `image` to what the encoder of `codec` can hold: alpha over white,
// CMYK to RGB, 16 bits to 8, floats to 16 or 8 bits (0.0 to 1.0 onto the
// full range, clamped). Returns an empty image when nothing changes.
Image convert_for(const Codec& codec, const Image& image);

// Writes `image` to `path` in the format its extension names, with `exif`
// where the format stores it. The file at `path` is replaced only by a
// complete new one: on any failure it stays exactly as it was.
void write_image(const std::string& path, const Image& image, std::span<const std::uint8_t> exif);

// Told that the first `rows` rows of the image being written hold their
// final pixels.
using RowsMade = std::function<void(int rows)>;

// The same while `image` is still being made: `make` makes its rows top to
// bottom, and calls `made` each time more of them are final, and the
// encoder writes those before `made` returns. Where the format's encoder
// needs the whole image, or the pixels need converting first, the image is
// written once `make` has returned. A failed write throws from `made`, so
// that `make` goes no further. An exception from `make` abandons the write:
// it is passed on as it was thrown, and the file at `path` stays as it was.
void write_image(const std::string& path, const Image& image, std::span<const std::uint8_t> exif,
                 const std::function<void(const RowsMade& made)>& make);

}  // namespace imaging
