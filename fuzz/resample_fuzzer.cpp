// The resampler through its public face, on small random sizes in every
// pixel format. The first bytes choose the format, the sizes, the bands the
// rows come in and what to try; the rest are the pixels, repeated as needed.
//
// Oracles:
// - the result has the size and format asked for;
// - a constant image stays exactly constant (its colour 0 under alpha 0);
// - a pixel whose alpha is 0 has colour 0;
// - float samples, whatever their bits (NaN, infinities, the largest
//   floats), come out finite;
// - the bands change nothing: rows given in bands of any height give the
//   image of the rows given all at once, bit for bit, and every output row
//   is final once the last source row is in;
// - a bad size fails with imaging::Error.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/limits.h"
#include "imaging/resample/resample.h"

namespace {

using namespace imaging;

constexpr ColorModel kModels[] = {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb, ColorModel::rgba,
                                  ColorModel::cmyk};

// Reads the input's leading bytes; zero once they run out.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

std::string describe(const Image& src, int w, int h) {
  return std::to_string(src.width()) + "x" + std::to_string(src.height()) + " -> " + std::to_string(w) + "x" +
         std::to_string(h) + ", " + std::to_string(src.format().channels()) + " channels of " +
         std::to_string(src.format().depth) + " bits";
}

int sample(const Image& image, int x, int y, int c) {
  const std::size_t i = std::size_t(x) * image.format().channels() + std::size_t(c);
  return image.format().depth == 16 ? reinterpret_cast<const std::uint16_t*>(image.row(y))[i] : image.row(y)[i];
}

bool same(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height() || !(a.format() == b.format())) return false;
  for (int y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.row(y), b.row(y), a.stride()) != 0) return false;
  }
  return true;
}

// The whole of `src` scaled to w x h, its rows given in bands of `band`.
Image scaled(const Image& src, int w, int h, int band) {
  Image out(w, h, src.format());
  Resampler resampler(src.width(), src.height(), src.format(), out);
  int made = 0;
  for (int y = 0; y < src.height(); y += band) made = resampler.push(src.row(y), src.stride(), std::min(band, src.height() - y));
  fuzz::check(made == h, "not every output row is made after the last source row");
  return out;
}

void check_bad_size(const Image& src, int w, int h) {
  try {
    scaled(src, w, h, src.height());
    fuzz::fail("resampled to the bad size " + std::to_string(w) + "x" + std::to_string(h));
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const std::uint8_t kind = in.next();
  // Bit 7 asks for float samples; the others pick the model and 8 or 16 bits.
  const PixelFormat format{kModels[(kind >> 1) % 5], kind & 0x80 ? 32 : kind & 1 ? 16 : 8};
  const int sw = 1 + in.next() % 48, sh = 1 + in.next() % 48;
  const int w = 1 + in.next() % 96, h = 1 + in.next() % 96;
  const std::uint8_t flags = in.next();
  const bool constant = flags & 1;
  const int band = 1 + (flags >> 1) % 7;  // compared against all rows at once

  Image src(sw, sh, format);
  const std::size_t pixel = format.bytes_per_pixel();
  for (int y = 0; y < sh; ++y) {
    std::uint8_t* row = src.row(y);
    for (std::size_t i = 0; i < src.stride(); ++i) {
      const std::size_t k = constant ? i % pixel : std::size_t(y) * src.stride() + i;
      row[i] = in.size == 0 ? std::uint8_t(k * 37) : in.data[k % in.size];
    }
  }

  if (flags & 16) {
    // Each side of the last fits, but the image is over the memory budget.
    const int bad[][2] = {{0, h}, {w, 0}, {-w, h}, {w, INT_MIN}, {65536, 1}, {INT_MAX, h}, {kMaxSide, kMaxSide}};
    const auto& b = bad[in.next() % 7];
    check_bad_size(src, b[0], b[1]);
    return 0;
  }

  const std::string what = describe(src, w, h);
  const Image one = scaled(src, w, h, sh);
  fuzz::check(one.width() == w && one.height() == h && one.format() == format, "wrong size or format: " + what);

  const int channels = format.channels();
  if (format.depth == 32) {
    for (int y = 0; y < h; ++y) {
      const float* row = reinterpret_cast<const float*>(one.row(y));
      for (int i = 0; i < w * channels; ++i) {
        fuzz::check(std::isfinite(row[i]), "a float sample came out " + std::to_string(row[i]) + " at " +
                                               std::to_string(i / channels) + "," + std::to_string(y) + ": " + what);
      }
    }
    fuzz::check(same(scaled(src, w, h, band), one), "bands of " + std::to_string(band) + " rows differ: " + what);
    return 0;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        if (constant) {
          // Under alpha 0 the colour is 0, constant or not.
          const bool hidden = format.has_alpha() && c < channels - 1 && sample(src, 0, 0, channels - 1) == 0;
          fuzz::check(sample(one, x, y, c) == (hidden ? 0 : sample(src, 0, 0, c)),
                      "a constant image changed at " + std::to_string(x) + "," + std::to_string(y) + ": " + what);
        } else if (format.has_alpha() && c < channels - 1 && sample(one, x, y, channels - 1) == 0) {
          fuzz::check(sample(one, x, y, c) == 0, "colour under alpha 0: " + what);
        }
      }
    }
  }

  fuzz::check(same(scaled(src, w, h, band), one), "bands of " + std::to_string(band) + " rows differ: " + what);
  return 0;
}
