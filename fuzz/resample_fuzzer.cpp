// The resampler through its public face, on small random sizes in every
// pixel format. The first bytes choose the format, the sizes, the thread
// count and what to try; the rest are the pixels, repeated as needed.
//
// Oracles:
// - the result has the size and format asked for;
// - a constant image stays exactly constant (its colour 0 under alpha 0);
// - a pixel whose alpha is 0 has colour 0;
// - threads and streaming change nothing: every thread count, and rows read
//   in bands by resample_rows, give the image of one thread, bit for bit;
// - a read error reaches the caller unchanged, with no hang or leak;
// - a bad size fails with imaging::Error before any row is read.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/resample.h"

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

// Hands the rows of `src` to resample_rows in the bands it asks for,
// checking that it asks for them in order and never past the end; throws a
// read error once `fail_at` rows are asked for.
struct Rows {
  const Image& src;
  int fail_at = INT_MAX;
  int next = 0;
  void operator()(std::uint8_t* dst, std::size_t stride, int count) {
    fuzz::check(count >= 1 && next + count <= src.height(),
                "asked for rows " + std::to_string(next) + "+" + std::to_string(count) + " of " +
                    std::to_string(src.height()));
    fuzz::check(stride >= src.stride(), "asked for rows with a stride shorter than a row");
    if (next + count > fail_at) throw Error(ErrorKind::truncated, "fuzz: premature end of data");
    for (int i = 0; i < count; ++i) std::memcpy(dst + stride * std::size_t(i), src.row(next + i), src.stride());
    next += count;
  }
};

void check_bad_size(const Image& src, int w, int h) {
  bool read = false;
  try {
    resample(src, w, h, {.threads = 1});
    fuzz::fail("resampled to the bad size " + std::to_string(w) + "x" + std::to_string(h));
  } catch (const Error&) {
  }
  try {
    resample_rows(
        src.width(), src.height(), src.format(), [&](std::uint8_t*, std::size_t, int) { read = true; }, w, h,
        {.threads = 2});
    fuzz::fail("streamed to the bad size " + std::to_string(w) + "x" + std::to_string(h));
  } catch (const Error&) {
  }
  fuzz::check(!read, "read rows before checking the size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const std::uint8_t kind = in.next();
  const PixelFormat format{kModels[(kind >> 1) % 5], kind & 1 ? 16 : 8};
  const int sw = 1 + in.next() % 48, sh = 1 + in.next() % 48;
  const int w = 1 + in.next() % 96, h = 1 + in.next() % 96;
  const std::uint8_t flags = in.next();
  const bool constant = flags & 1;
  const int threads = 2 + (flags >> 1) % 3;  // 2, 3 or 4, compared against 1
  const int fail_at = flags & 8 ? in.next() % sh : INT_MAX;  // below sh: it must be reached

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
    const int bad[][2] = {{0, h}, {w, 0}, {-w, h}, {w, INT_MIN}, {65536, 1}, {INT_MAX, h}, {30000, 30000}};
    const auto& b = bad[in.next() % 7];
    check_bad_size(src, b[0], b[1]);
    return 0;
  }

  const std::string what = describe(src, w, h);
  const Image one = resample(src, w, h, {.threads = 1});
  fuzz::check(one.width() == w && one.height() == h && one.format() == format, "wrong size or format: " + what);

  const int channels = format.channels();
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

  fuzz::check(same(resample(src, w, h, {.threads = threads}), one),
              std::to_string(threads) + " threads differ from one: " + what);

  Rows rows{src, fail_at};
  try {
    const Image streamed =
        resample_rows(sw, sh, format, [&](std::uint8_t* d, std::size_t s, int n) { rows(d, s, n); }, w, h,
                      {.threads = threads});
    fuzz::check(fail_at == INT_MAX, "a read error was lost: " + what);
    fuzz::check(rows.next == sh, "not every source row was read: " + what);
    fuzz::check(same(streamed, one), "streamed rows differ from the whole image: " + what);
  } catch (const Error& e) {
    fuzz::check(fail_at != INT_MAX && std::strcmp(e.what(), "fuzz: premature end of data") == 0,
                std::string("unexpected error ") + e.what() + ": " + what);
  }
  return 0;
}
