#pragma once
// Pixels in memory: interleaved samples, rows top to bottom, no padding
// between rows. 8-bit samples are uint8_t, 16-bit samples native uint16_t,
// 32-bit samples native float, whose 0.0 to 1.0 is black to white and which
// may go beyond it (alpha stays within it).
// CMYK holds ink amounts: 0 is no ink, the maximum is full ink.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace imaging {

enum class ColorModel : std::uint8_t { gray, gray_alpha, rgb, rgba, cmyk };

struct PixelFormat {
  ColorModel model = ColorModel::rgb;
  int depth = 8;  // bits per sample: 8 or 16, or 32 for float (gray or RGB, with or without alpha)

  int channels() const;
  bool has_alpha() const { return model == ColorModel::gray_alpha || model == ColorModel::rgba; }
  std::size_t bytes_per_pixel() const { return std::size_t(channels()) * (depth / 8); }
  bool operator==(const PixelFormat&) const = default;
};

class Image {
 public:
  Image() = default;
  // Checks the side limit and the memory budget first; a failed allocation
  // is Error{too_big}.
  Image(int width, int height, PixelFormat format);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  std::size_t stride() const { return stride_; }
  std::size_t size_bytes() const { return stride_ * std::size_t(height_); }
  bool empty() const { return !data_; }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* row(int y) { return data_.get() + stride_ * std::size_t(y); }
  const std::uint8_t* row(int y) const { return data_.get() + stride_ * std::size_t(y); }

 private:
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_;
  std::size_t stride_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace imaging
