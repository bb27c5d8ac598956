// The Lanczos-3 resampler against a slow double-precision reference written
// straight from the filter's definition, and its properties: constant images
// stay constant, colour under transparent pixels never shows, bad sizes fail
// cleanly, and neither the bands the rows come in nor the instruction set
// changes the result.

#include "imaging/resample/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/resample/resample_kernels.h"
#include "testing.h"

namespace imaging {
namespace {

using testing::max_difference;
using testing::resample;

// ---------------------------------------------------------------------------
// The reference

double sinc(double x) {
  constexpr double pi = 3.14159265358979323846;
  return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
}

struct Tap {
  int x;
  double weight;
};

// For each output pixel of one axis, every source pixel under the kernel and
// its weight, renormalised over the taps inside the image.
std::vector<std::vector<Tap>> reference_taps(int in, int out) {
  const double scale = double(in) / out;
  const double filterscale = std::max(scale, 1.0);
  std::vector<std::vector<Tap>> taps(out);
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    double sum = 0;
    for (int x = 0; x < in; ++x) {
      const double t = (x + 0.5 - centre) / filterscale;
      if (std::fabs(t) < 3) {
        taps[i].push_back({x, sinc(t) * sinc(t / 3)});
        sum += taps[i].back().weight;
      }
    }
    for (Tap& tap : taps[i]) tap.weight /= sum;
  }
  return taps;
}

int get(const Image& image, int x, int y, int c) {
  const std::size_t i = std::size_t(x) * image.format().channels() + c;
  return image.format().depth == 16 ? reinterpret_cast<const std::uint16_t*>(image.row(y))[i] : image.row(y)[i];
}

void put(Image& image, int x, int y, int c, int value) {
  const std::size_t i = std::size_t(x) * image.format().channels() + c;
  if (image.format().depth == 16) {
    reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(value);
  } else {
    image.row(y)[i] = std::uint8_t(value);
  }
}

// Premultiplies, filters both axes in double precision with nothing rounded
// or clamped in between, divides alpha out (colour 0 where alpha rounds to
// 0), then rounds to nearest and clamps.
Image reference_resample(const Image& src, int width, int height) {
  const PixelFormat format = src.format();
  const int channels = format.channels();
  const bool alpha = format.has_alpha();
  const double max = format.depth == 16 ? 65535 : 255;
  const int sw = src.width(), sh = src.height();

  std::vector<double> pixels(std::size_t(sw) * sh * channels);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      const double a = alpha ? get(src, x, y, channels - 1) / max : 1.0;
      for (int c = 0; c < channels; ++c) {
        const bool colour = alpha && c < channels - 1;
        pixels[(std::size_t(y) * sw + x) * channels + c] = get(src, x, y, c) * (colour ? a : 1.0);
      }
    }
  }
  const auto htaps = reference_taps(sw, width);
  std::vector<double> across(std::size_t(width) * sh * channels, 0.0);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < width; ++x) {
      for (const Tap& tap : htaps[x]) {
        for (int c = 0; c < channels; ++c) {
          across[(std::size_t(y) * width + x) * channels + c] +=
              tap.weight * pixels[(std::size_t(y) * sw + tap.x) * channels + c];
        }
      }
    }
  }
  const auto vtaps = reference_taps(sh, height);
  Image out(width, height, format);
  std::vector<double> sum(channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (const Tap& tap : vtaps[y]) {
        for (int c = 0; c < channels; ++c) sum[c] += tap.weight * across[(std::size_t(tap.x) * width + x) * channels + c];
      }
      const auto level = [&](double v) { return int(std::floor(std::clamp(v, 0.0, max) + 0.5)); };
      if (alpha) {
        const int a = level(sum[channels - 1]);
        for (int c = 0; c < channels - 1; ++c) put(out, x, y, c, a == 0 ? 0 : level(sum[c] * max / sum[channels - 1]));
        put(out, x, y, channels - 1, a);
      } else {
        for (int c = 0; c < channels; ++c) put(out, x, y, c, level(sum[c]));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixtures

const PixelFormat kFormats[] = {
    {ColorModel::gray, 8},  {ColorModel::gray_alpha, 8},  {ColorModel::rgb, 8},  {ColorModel::rgba, 8},
    {ColorModel::cmyk, 8},  {ColorModel::gray, 16},       {ColorModel::gray_alpha, 16},
    {ColorModel::rgb, 16},  {ColorModel::rgba, 16},       {ColorModel::cmyk, 16},
};

std::string name(PixelFormat f) {
  const char* models[] = {"gray", "gray_alpha", "rgb", "rgba", "cmyk"};
  return std::string(models[int(f.model)]) + std::to_string(f.depth);
}

struct Sizes {
  int sw, sh, w, h;
  const char* what;
};

std::string describe(const Sizes& s) {
  return std::string(s.what) + " " + std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " +
         std::to_string(s.w) + "x" + std::to_string(s.h);
}

const Sizes kSizes[] = {
    {4000, 24, 1248, 7, "strong shrink across"},
    {24, 4000, 7, 1248, "strong shrink down"},
    {1500, 100, 1248, 83, "mild shrink"},
    {900, 64, 600, 64, "equal height"},
    {64, 900, 64, 600, "equal width"},
    {800, 40, 1248, 62, "enlarge across"},
    {60, 700, 90, 1100, "enlarge down"},
    {102, 153, 1248, 1871, "enlarge both"},
    {4000, 3, 3, 2, "shrink by a thousand"},
    {1, 50, 1, 77, "one pixel wide"},
    {1, 50, 4, 20, "from one pixel wide"},
    {50, 1, 20, 1, "one pixel high"},
    {50, 1, 77, 3, "from one pixel high"},
    {7, 5, 1, 1, "to one pixel"},
    {1, 1, 5, 3, "from one pixel"},
};

// Noise in every channel, alpha included, is the hardest input: it makes
// the filter overshoot everywhere and divides colour by small alphas.
Image noise_image(int width, int height, PixelFormat format, unsigned seed) {
  Image image(width, height, format);
  std::mt19937 random(seed);
  const int max = format.depth == 16 ? 65535 : 255;
  std::uniform_int_distribution<int> level(0, max);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < format.channels(); ++c) put(image, x, y, c, level(random));
    }
  }
  return image;
}

Image constant_image(int width, int height, PixelFormat format) {
  const int levels8[] = {17, 255, 128, 200};
  const int levels16[] = {65535, 4097, 30000, 1};
  Image image(width, height, format);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < format.channels(); ++c) put(image, x, y, c, (format.depth == 16 ? levels16 : levels8)[c]);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// Accuracy

// The largest difference between two samples, less one allowance at 16 bits.
// The colour of a pixel is its filtered premultiplied colour divided by its
// filtered alpha, and where alpha is tiny those are two sums that nearly
// cancel: single precision then leaves a few levels of error (5 seen at
// alpha 3 of 65535). The colour of a pixel with alpha a may be off by
// 1 + 256 / a levels, which once composited is within one level plus 1/256,
// and which is one level wherever alpha is above 256.
int reference_error(const Image& have, const Image& want) {
  const PixelFormat format = want.format();
  if (format.depth == 8 || !format.has_alpha()) return max_difference(have, want);
  EXPECT_EQ(have.width(), want.width());
  EXPECT_EQ(have.height(), want.height());
  const int channels = format.channels();
  int worst = 0;
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      const int alpha = get(want, x, y, channels - 1);
      for (int c = 0; c < channels; ++c) {
        int d = std::abs(get(have, x, y, c) - get(want, x, y, c));
        if (c < channels - 1 && alpha > 0 && d <= 1 + 256 / alpha) d = std::min(d, 1);
        worst = std::max(worst, d);
      }
    }
  }
  return worst;
}

// Within one level of the reference at both depths (see reference_error for
// the one allowance at 16 bits): the intermediate rows are floats, never
// rounded or clamped to the sample depth between the passes.
TEST(Resample, AgreesWithTheDoublePrecisionReference) {
  for (const Sizes& s : kSizes) {
    for (PixelFormat format : kFormats) {
      SCOPED_TRACE(describe(s) + " " + name(format));
      const Image src = noise_image(s.sw, s.sh, format, unsigned(s.sw * 31 + s.sh));
      const Image have = resample(src, s.w, s.h);
      ASSERT_EQ(have.width(), s.w);
      ASSERT_EQ(have.height(), s.h);
      EXPECT_LE(reference_error(have, reference_resample(src, s.w, s.h)), 1);
    }
  }
}

TEST(Resample, SmoothImageAgreesWithTheReference) {
  for (PixelFormat format : {PixelFormat{ColorModel::rgb, 8}, PixelFormat{ColorModel::rgba, 16}}) {
    SCOPED_TRACE(name(format));
    const Image src = testing::pattern_image(400, 300, format);
    for (auto [w, h] : {std::pair{125, 93}, std::pair{1248, 936}}) {
      EXPECT_LE(reference_error(resample(src, w, h), reference_resample(src, w, h)), 1) << w << "x" << h;
    }
  }
}

TEST(Resample, ConstantImageStaysExactlyConstant) {
  for (const Sizes& s : kSizes) {
    for (PixelFormat format : kFormats) {
      SCOPED_TRACE(describe(s) + " " + name(format));
      EXPECT_EQ(max_difference(resample(constant_image(s.sw, s.sh, format), s.w, s.h),
                               constant_image(s.w, s.h, format)),
                0);
    }
  }
}

// Left half fully transparent with a loud colour under it, right half an
// opaque colour: the loud colour must not show anywhere, and every pixel the
// filter leaves visible keeps the opaque colour.
TEST(Resample, ColourUnderTransparentPixelsDoesNotBleed) {
  for (PixelFormat format : {PixelFormat{ColorModel::rgba, 8}, PixelFormat{ColorModel::rgba, 16},
                             PixelFormat{ColorModel::gray_alpha, 8}}) {
    const int max = format.depth == 16 ? 65535 : 255;
    const int channels = format.channels();
    const int colour[] = {max / 25, max * 4 / 5, max / 8};
    const auto half_transparent = [&](int width, int height, int hidden) {
      Image image(width, height, format);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const bool visible = x >= width / 2;
          for (int c = 0; c < channels - 1; ++c) put(image, x, y, c, visible ? colour[c] : hidden);
          put(image, x, y, channels - 1, visible ? max : 0);
        }
      }
      return image;
    };
    for (auto [sw, sh, w, h] : {std::array{400, 30, 125, 9}, std::array{40, 30, 97, 70}, std::array{33, 4, 33, 9}}) {
      SCOPED_TRACE(name(format) + " " + std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(w) +
                   "x" + std::to_string(h));
      const Image have = resample(half_transparent(sw, sh, max), w, h);
      EXPECT_EQ(max_difference(have, resample(half_transparent(sw, sh, 0), w, h)), 0);
      int visible = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const bool shows = get(have, x, y, channels - 1) > 0;
          visible += shows;
          for (int c = 0; c < channels - 1; ++c) {
            ASSERT_EQ(get(have, x, y, c), shows ? colour[c] : 0) << "at " << x << "," << y << " channel " << c;
          }
        }
      }
      EXPECT_GT(visible, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST(Resample, BadSizesFailCleanly) {
  const Image src = noise_image(40, 30, {ColorModel::rgb, 8}, 1);
  struct Case {
    int w, h;
    ErrorKind kind;
  };
  for (const Case& c : {Case{0, 5, ErrorKind::malformed}, Case{5, 0, ErrorKind::malformed},
                        Case{-3, 5, ErrorKind::malformed}, Case{70000, 10, ErrorKind::too_big},
                        Case{30000, 30000, ErrorKind::too_big}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    try {
      resample(src, c.w, c.h);
      ADD_FAILURE() << "resampled to a bad size";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.w) + "x" + std::to_string(c.h)), std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(resample(Image(), 10, 10), Error);
  Image out(5, 5, {ColorModel::rgb, 8});
  EXPECT_THROW(Resampler(10, 10, {ColorModel::rgb, 12}, out), Error);
  EXPECT_THROW(Resampler(10, 10, {ColorModel::rgba, 8}, out), Error) << "the output in another format";
  Resampler resampler(10, 2, {ColorModel::rgb, 8}, out);
  const Image rows(10, 3, {ColorModel::rgb, 8});
  EXPECT_THROW(resampler.push(rows.data(), rows.stride(), 3), Error) << "more rows than the source has";
}

// ---------------------------------------------------------------------------
// Streaming and instruction sets

// Rows given one at a time, in uneven bands or all at once make the same
// image, and each output row is final as soon as the rows under its kernel
// are in: the count of rows made never runs ahead of what the source rows
// given allow, nor lags behind it.
TEST(Resample, TheBandsTheRowsComeInChangeNothing) {
  const struct {
    Sizes sizes;
    PixelFormat format;
  } cases[] = {{{300, 2000, 187, 1248, "tall, strong shrink down"}, {ColorModel::rgba, 8}},
               {{90, 700, 140, 1100, "enlarge down"}, {ColorModel::rgb, 16}},
               {{500, 400, 500, 123, "equal width"}, {ColorModel::gray_alpha, 8}},
               {{8000, 359, 312, 14, "kernel taller than a band"}, {ColorModel::rgba, 16}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.sizes) + " " + name(c.format));
    const Sizes& s = c.sizes;
    const Image src = noise_image(s.sw, s.sh, c.format, 7);
    const Image whole = resample(src, s.w, s.h, s.sh);
    for (int band : {1, 7, 16}) {
      EXPECT_EQ(max_difference(resample(src, s.w, s.h, band), whole), 0) << "bands of " << band;
    }
    const auto taps = reference_taps(s.sh, s.h);
    Image out(s.w, s.h, c.format);
    Resampler resampler(s.sw, s.sh, c.format, out);
    for (int y = 0; y < s.sh; ++y) {
      const int made = resampler.push(src.row(y), src.stride(), 1);
      int complete = 0;
      while (complete < s.h && taps[std::size_t(complete)].back().x <= y) ++complete;
      ASSERT_EQ(made, complete) << "after source row " << y;
    }
    EXPECT_EQ(max_difference(out, whole), 0);
  }
}

// Float samples are filtered in floating point and stored unclamped: a
// constant stays that constant, values beyond 0.0 to 1.0 included, and a
// ramp comes out as the 16-bit ramp does (to its rounding); alpha stays
// within 0 to 1, and colour under it is not premultiplied away.
TEST(Resample, FloatSamplesStayFloatsBeyondBlackAndWhite) {
  const auto at = [](const Image& image, int x, int y, int c) {
    return reinterpret_cast<const float*>(image.row(y))[std::size_t(x) * image.format().channels() + c];
  };
  const float constant[4] = {-0.25f, 0.5f, 3.0f, 0.75f};
  for (PixelFormat format : {PixelFormat{ColorModel::gray, 32}, PixelFormat{ColorModel::rgba, 32}}) {
    SCOPED_TRACE(name(format));
    Image flat(40, 30, format);
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        for (int c = 0; c < format.channels(); ++c) {
          reinterpret_cast<float*>(flat.row(y))[x * format.channels() + c] = constant[c + (format.channels() == 1 ? 2 : 0)];
        }
      }
    }
    for (const auto& [w, h] : {std::pair{13, 9}, std::pair{97, 71}}) {
      const Image out = resample(flat, w, h);
      ASSERT_EQ(out.format(), format);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < format.channels(); ++c) {
            ASSERT_NEAR(at(out, x, y, c), constant[c + (format.channels() == 1 ? 2 : 0)], 1e-5) << x << "," << y;
          }
        }
      }
    }
  }
  Image ramp(64, 4, {ColorModel::gray, 32}), ramp16(64, 4, {ColorModel::gray, 16});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 64; ++x) {
      reinterpret_cast<float*>(ramp.row(y))[x] = float(x) / 63;
      reinterpret_cast<std::uint16_t*>(ramp16.row(y))[x] = std::uint16_t(std::lround(x * 65535.0 / 63));
    }
  }
  const Image have = resample(ramp, 23, 3), want = resample(ramp16, 23, 3);
  for (int x = 0; x < 23; ++x) {
    EXPECT_NEAR(at(have, x, 1, 0) * 65535, reinterpret_cast<const std::uint16_t*>(want.row(1))[x], 1.0) << x;
  }
}

// Colour under an alpha so small that its reciprocal is infinite (a
// denormal float) comes back out as itself, not as an infinity.
TEST(Resample, FloatColourUnderADenormalAlphaKeepsItsValue) {
  const float colour[3] = {0.5f, -2.0f, 3.0f};
  Image flat(40, 30, {ColorModel::rgba, 32});
  for (int y = 0; y < 30; ++y) {
    float* row = reinterpret_cast<float*>(flat.row(y));
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = colour[c];
      row[x * 4 + 3] = 1e-39f;
    }
  }
  const Image out = resample(flat, 13, 9);
  for (int y = 0; y < 9; ++y) {
    const float* row = reinterpret_cast<const float*>(out.row(y));
    for (int x = 0; x < 13; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(row[x * 4 + c], colour[c], 1e-3) << x << "," << y << " channel " << c;
    }
  }
}

// Where the AVX2 kernels run, the portable ones must give the same rows, up
// to the last bit of single-precision rounding.
TEST(Resample, PortableKernelsMatchTheAvx2Ones) {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 and FMA here";
#else
  GTEST_SKIP() << "no AVX2 on this architecture";
#endif
  using resample_detail::RowKernels;
  constexpr int width = 37, out_width = 13, vectors = 2;
  std::vector<int> starts(out_width);
  std::vector<float> weights(out_width * vectors * 8);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> weight(-0.2f, 0.6f);
  for (int x = 0; x < out_width; ++x) starts[x] = (x * (width - 1)) / out_width;
  for (float& w : weights) w = weight(random);

  for (PixelFormat format : kFormats) {
    SCOPED_TRACE(name(format));
    const Image src = noise_image(width, 3, format, 5);
    Image have[2] = {Image(out_width, 1, format), Image(out_width, 1, format)};
    std::vector<float> converted[2];
    int k = 0;
    for (const RowKernels& kernels : {resample_detail::generic_kernels(format), resample_detail::avx2_kernels(format)}) {
      const std::size_t stride = width + vectors * 8;
      std::vector<float> planes(format.channels() * stride, 0.0f);
      std::vector<float> rows[3], sum(96);
      for (int y = 0; y < 3; ++y) {
        rows[y].assign(96, 0.0f);
        kernels.to_planes(src.row(y), width, planes.data(), stride);
        kernels.horizontal(planes.data(), stride, out_width, starts.data(), 0, weights.data(), vectors, rows[y].data());
      }
      converted[k].resize(width * format.channels());
      kernels.to_floats(src.row(0), width, converted[k].data());
      const float* pointers[] = {rows[0].data(), rows[1].data(), rows[2].data()};
      const float vertical[] = {0.3f, 0.5f, 0.2f};
      kernels.vertical(pointers, vertical, 3, 96, sum.data());
      kernels.store(sum.data(), out_width, have[k++].row(0));
    }
    EXPECT_LE(max_difference(have[0], have[1]), 1);
    EXPECT_EQ(converted[0], converted[1]);
  }
}

}  // namespace
}  // namespace imaging
