// The Lanczos-3 resampler, streamed on one thread.
//
// Sections:
//   1. Filter tables: for each axis, every output pixel's first source tap
//      and its normalised weights, computed once.
//   2. The resampler: the horizontal pass of each source row as it comes,
//      into a ring of the rows under the kernel, and the vertical pass of
//      each output row once the ring holds its rows.
//
// Definition met: scale = in / out and filterscale = max(scale, 1) per axis;
// output pixel i is centred at (i + 0.5) * scale; source pixel x weighs
// L((x + 0.5 - centre) / filterscale) with L(t) = sinc(t) sinc(t / 3) for
// |t| < 3; taps outside the image are dropped and the rest renormalised to
// sum to 1. Alpha is premultiplied before and divided out after.

#include "imaging/resample/resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/limits.h"
#include "imaging/resample/resample_kernels.h"

namespace imaging {

namespace {

using resample_detail::RowKernels;

[[noreturn]] void out_of_memory(int width, int height) {
  throw Error(ErrorKind::too_big, "out of memory resampling to " + std::to_string(width) + "x" + std::to_string(height));
}

std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// ---------------------------------------------------------------------------
// 1. Filter tables

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

// The taps of one axis: output pixel i reads count[i] source pixels from
// start[i] on, with the weights at weights[i * stride]. Weights past
// count[i] up to stride are 0, so a kernel may read whole vectors.
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;
  int stride = 0;     // max count, rounded up to the multiple asked for
  int max_count = 0;
  bool identity = false;  // in == out: every output pixel is its source pixel
  double scale = 1.0;
  int end(int i) const { return start[std::size_t(i)] + count[std::size_t(i)]; }
};

// Each tap weighs L((x + 0.5 - centre) / filterscale), in double precision,
// divided by the sum of the weights inside the image. With s = sin(pi t / 3),
// the triple-angle formula gives sin(pi t) = s (3 - 4 s^2), so
// L(t) = 3 s^2 (3 - 4 s^2) / (pi t)^2; and since t grows by 1 / filterscale
// from one tap to the next, s and its cosine are turned on by that angle
// rather than computed again: two sines per output pixel, not one per tap.
void fill_weights(Taps& taps, double filterscale, std::vector<double>& scratch) {
  const double step = kPi / (kLobes * filterscale);
  const double turn_sin = std::sin(step), turn_cos = std::cos(step);
  const int out = int(taps.start.size());
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * taps.scale;
    const int lo = taps.start[std::size_t(i)], n = taps.count[std::size_t(i)];
    const double t0 = (lo + 0.5 - centre) / filterscale;
    double s = std::sin(kPi * t0 / kLobes), c = std::cos(kPi * t0 / kLobes);
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      const double t = (lo + k + 0.5 - centre) / filterscale;
      double w = 0.0;
      if (t == 0.0) {
        w = 1.0;
      } else if (std::fabs(t) < kLobes) {
        w = kLobes * s * s * (3.0 - 4.0 * s * s) / (kPi * kPi * t * t);
      }
      scratch[std::size_t(k)] = w;
      sum += w;
      const double next_s = s * turn_cos + c * turn_sin;
      c = c * turn_cos - s * turn_sin;
      s = next_s;
    }
    float* dst = &taps.weights[std::size_t(i) * std::size_t(taps.stride)];
    for (int k = 0; k < n; ++k) dst[k] = float(scratch[std::size_t(k)] / sum);
  }
}

// The taps of an axis, weights included.
Taps make_taps(int in, int out, int multiple) {
  Taps taps;
  taps.start.resize(std::size_t(out));
  taps.count.resize(std::size_t(out));
  if (in == out) {
    // At scale 1 every other tap sits at a zero of the sinc, so the filter
    // is the identity; say so exactly rather than through rounded zeros.
    taps.identity = true;
    taps.max_count = 1;
    taps.stride = multiple;
    taps.weights.assign(std::size_t(out) * std::size_t(multiple), 0.0f);
    for (int i = 0; i < out; ++i) {
      taps.start[std::size_t(i)] = i;
      taps.count[std::size_t(i)] = 1;
      taps.weights[std::size_t(i) * std::size_t(multiple)] = 1.0f;
    }
    return taps;
  }

  taps.scale = double(in) / double(out);
  const double filterscale = std::max(taps.scale, 1.0);
  const double support = kLobes * filterscale;
  // The window [lo, hi) holds every x with |x + 0.5 - centre| < support; its
  // ends move monotonically with the centre, which the tiles rely on.
  int widest = 1;
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * taps.scale;
    const int lo = std::max(0, int(std::floor(centre - support - 0.5)) + 1);
    const int hi = std::max(lo + 1, std::min(in, int(std::ceil(centre + support - 0.5))));
    taps.start[std::size_t(i)] = lo;
    taps.count[std::size_t(i)] = hi - lo;
    widest = std::max(widest, hi - lo);
  }
  taps.max_count = widest;
  taps.stride = (widest + multiple - 1) / multiple * multiple;
  taps.weights.assign(std::size_t(out) * std::size_t(taps.stride), 0.0f);
  std::vector<double> scratch(static_cast<std::size_t>(widest));
  fill_weights(taps, filterscale, scratch);
  return taps;
}

RowKernels kernels_for(PixelFormat format) {
  static const bool avx2 = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
  }();
  return avx2 ? resample_detail::avx2_kernels(format) : resample_detail::generic_kernels(format);
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. The resampler

// Source row y is spread into float planes (one per channel, each ending in
// a tap vector of zeros so that the kernel may read whole vectors at the
// right edge) and filtered across into ring row y % ring_rows as soon as it
// comes. Output row j is made once the rows under its kernel are in, which
// is when row v.end(j) - 1 comes, since the ends of the kernels grow with
// j; the ring holds the last ring_rows rows, enough for any kernel.
//
// The horizontal pass comes first whatever the scale: shrinking, the other
// order does about as much arithmetic, but its ring holds whole source rows
// (megabytes for a photo), which the vertical pass reads again for every
// output row, and next to a decoder on another core that costs more than
// the arithmetic; the ring of output-wide rows stays in the core's cache.
struct Resampler::State {
  State(int src_w, int src_h, PixelFormat format, Image& image)
      : src_h(src_h), out(image), bpp(format.bytes_per_pixel()), channels(std::size_t(format.channels())),
        k(kernels_for(format)) {
    const int out_w = out.width(), out_h = out.height();
    try {
      h = make_taps(src_w, out_w, 8);
      v = make_taps(src_h, out_h, 1);
      ring_rows = std::min(src_h, v.max_count);
      lo = h.start[0];
      hi = h.end(out_w - 1);
      plane_stride = std::size_t(hi - lo) + std::size_t(h.stride);
      out_floats = round_up(std::size_t(out_w) * channels, 32);
      ring.assign(std::size_t(ring_rows) * out_floats, 0.0f);
      planes.assign(channels * plane_stride, 0.0f);
      sum.assign(out_floats, 0.0f);
      rows.resize(std::size_t(v.max_count));
    } catch (const std::bad_alloc&) {
      out_of_memory(out_w, out_h);
    }
  }

  void filter(const std::uint8_t* src, int y) {
    float* dst = &ring[std::size_t(y % ring_rows) * out_floats];
    if (h.identity) {
      k.to_floats(src, out.width(), dst);
      return;
    }
    k.to_planes(src + std::size_t(lo) * bpp, hi - lo, planes.data(), plane_stride);
    k.horizontal(planes.data(), plane_stride, out.width(), h.start.data(), lo, h.weights.data(), h.stride / 8, dst);
  }

  void make_row(int j) {
    const int first = v.start[std::size_t(j)];
    const int count = v.count[std::size_t(j)];
    for (int t = 0; t < count; ++t) rows[std::size_t(t)] = &ring[std::size_t((first + t) % ring_rows) * out_floats];
    if (v.identity) {
      k.store(rows[0], out.width(), out.row(j));
      return;
    }
    k.vertical(rows.data(), &v.weights[std::size_t(j) * std::size_t(v.stride)], count, int(out_floats), sum.data());
    k.store(sum.data(), out.width(), out.row(j));
  }

  const int src_h;
  Image& out;
  const std::size_t bpp, channels;
  const RowKernels k;
  Taps h, v;
  int ring_rows = 0;
  int lo = 0, hi = 0;            // the source columns under the kernels
  std::size_t plane_stride = 0;  // floats from one channel's plane to the next
  std::size_t out_floats = 0;    // floats in one ring row: an output row, rounded up
  std::vector<float> ring, planes, sum;
  std::vector<const float*> rows;
  int pushed = 0, made = 0;
};

Resampler::Resampler(int src_width, int src_height, PixelFormat format, Image& out) {
  if (format.channels() < 1 || (format.depth != 8 && format.depth != 16 && format.depth != 32)) {
    throw Error(ErrorKind::unsupported, "cannot resample samples of " + std::to_string(format.depth) + " bits");
  }
  // The source is streamed, so only its sides are bounded here; the output
  // is held whole, and its Image checked it against the budget.
  check_sides(src_width, src_height);
  if (out.empty()) throw Error(ErrorKind::malformed, "resampling: the output image is empty");
  if (out.format() != format) throw Error(ErrorKind::malformed, "resampling: the output's pixel format differs from the source's");
  state_ = std::make_unique<State>(src_width, src_height, format, out);
}

Resampler::~Resampler() = default;

int Resampler::push(const std::uint8_t* rows, std::size_t stride, int count) {
  State& s = *state_;
  if (count < 0 || count > s.src_h - s.pushed) throw Error(ErrorKind::malformed, "resampling: more rows than the source has");
  for (int i = 0; i < count; ++i) {
    s.filter(rows + stride * std::size_t(i), s.pushed++);
    for (; s.made < s.out.height() && s.v.end(s.made) <= s.pushed; ++s.made) s.make_row(s.made);
  }
  return s.made;
}

int Resampler::rows_made() const { return state_->made; }

}  // namespace imaging
