// The Lanczos-3 resampler.
//
// Sections:
//   1. Filter tables: for each axis, every output pixel's first source tap
//      and its normalised weights, computed once.
//   2. The pipeline: source rows arrive in bands; the horizontal pass runs on
//      a band while the next one is read, into a ring of intermediate rows;
//      the vertical pass makes each output row as soon as its rows are in
//      the ring.
//   3. The two entry points, over one source of bands each.
//
// Definition met: scale = in / out and filterscale = max(scale, 1) per axis;
// output pixel i is centred at (i + 0.5) * scale; source pixel x weighs
// L((x + 0.5 - centre) / filterscale) with L(t) = sinc(t) sinc(t / 3) for
// |t| < 3; taps outside the image are dropped and the rest renormalised to
// sum to 1. Alpha is premultiplied before and divided out after.

#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "imaging/resample_kernels.h"

namespace imaging {

namespace {

using resample_detail::RowKernels;

// ---------------------------------------------------------------------------
// 1. Filter tables

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

double lanczos3(double t) { return std::fabs(t) < kLobes ? sinc(t) * sinc(t / kLobes) : 0.0; }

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
};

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

  const double scale = double(in) / double(out);
  const double filterscale = std::max(scale, 1.0);
  const double support = kLobes * filterscale;
  // The window [lo, hi) holds every x with |x + 0.5 - centre| < support; its
  // ends move monotonically with the centre, which the pipeline relies on.
  const auto window = [&](int i, int& lo, int& hi) {
    const double centre = (i + 0.5) * scale;
    lo = std::max(0, int(std::floor(centre - support - 0.5)) + 1);
    hi = std::min(in, int(std::ceil(centre + support - 0.5)));
    if (hi <= lo) hi = std::min(in, lo + 1);  // cannot happen; keeps one tap
  };
  int widest = 1;
  for (int i = 0; i < out; ++i) {
    int lo, hi;
    window(i, lo, hi);
    widest = std::max(widest, hi - lo);
  }
  taps.max_count = widest;
  taps.stride = (widest + multiple - 1) / multiple * multiple;
  taps.weights.assign(std::size_t(out) * std::size_t(taps.stride), 0.0f);

  std::vector<double> w(static_cast<std::size_t>(widest));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo, hi;
    window(i, lo, hi);
    double sum = 0.0;
    for (int x = lo; x < hi; ++x) {
      w[std::size_t(x - lo)] = lanczos3((x + 0.5 - centre) / filterscale);
      sum += w[std::size_t(x - lo)];
    }
    float* dst = &taps.weights[std::size_t(i) * std::size_t(taps.stride)];
    for (int x = lo; x < hi; ++x) dst[x - lo] = float(w[std::size_t(x - lo)] / sum);
    taps.start[std::size_t(i)] = lo;
    taps.count[std::size_t(i)] = hi - lo;
  }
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

// ---------------------------------------------------------------------------
// 2. The pipeline

// Rows [y, y + count) of the source, readable until the band after next is
// fetched: `rows` is the first, the others follow `stride` bytes apart.
struct Band {
  const std::uint8_t* rows = nullptr;
  std::size_t stride = 0;
};
// Fetches the next band, top to bottom; `buffer` (0 or 1) alternates from one
// band to the next, so a band may be read into memory of its own while the
// one before it is still in use.
using Fetch = std::function<Band(int y, int count, int buffer)>;

std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

void check_request(int src_width, int src_height, PixelFormat format, int width, int height) {
  if (format.channels() < 1 || (format.depth != 8 && format.depth != 16)) {
    throw Error(ErrorKind::unsupported,
                "cannot resample samples of " + std::to_string(format.depth) + " bits");
  }
  check_size(src_width, src_height);
  try {
    check_size(width, height);
  } catch (const Error& e) {
    throw Error(e.kind(), std::string("resampling: ") + e.what());
  }
}

Image run(int src_w, int src_h, PixelFormat format, const Fetch& fetch, int out_w, int out_h,
          const ResampleOptions& options) {
  check_request(src_w, src_h, format, out_w, out_h);
  Image out(out_w, out_h, format);
  const RowKernels k = kernels_for(format);
  const std::size_t channels = std::size_t(format.channels());

  // Enough threads that each has work, and bands big enough that each step
  // of the pipeline gives every thread several rows: a step ends with all
  // threads meeting, which costs microseconds.
  const int threads = std::min(thread_count(options.threads), std::max(1, (src_h + out_h) / 16));
  const int band = std::min(src_h, std::clamp(8 * threads, 16, 256));
  const int bands = (src_h + band - 1) / band;

  std::vector<float> ring, planes, sums;
  std::vector<const float*> row_pointers;
  Taps h, v;
  // The ring holds the intermediate rows still needed: those of the band
  // being filtered horizontally, those of the band before it, and the rows
  // under the vertical kernel of the first output row not yet made.
  int ring_rows = 0;
  const std::size_t row_floats = round_up(std::size_t(out_w) * channels, 32);
  std::size_t plane_stride = 0;
  try {
    h = make_taps(src_w, out_w, 8);
    v = make_taps(src_h, out_h, 1);
    ring_rows = std::min(src_h, 2 * band + v.max_count);
    ring.assign(std::size_t(ring_rows) * row_floats, 0.0f);
    if (!h.identity) {
      // Each plane ends in a whole tap vector of zeros, so the kernel may
      // read full vectors at the right edge.
      plane_stride = std::size_t(src_w) + std::size_t(h.stride);
      planes.assign(std::size_t(threads) * channels * plane_stride, 0.0f);
    }
    sums.assign(std::size_t(threads) * row_floats, 0.0f);
    row_pointers.resize(std::size_t(threads) * std::size_t(v.max_count));
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "out of memory resampling to " + std::to_string(out_w) + "x" +
                                        std::to_string(out_h));
  }

  ThreadGroup group(threads);
  Band fetched[2];
  int made = 0;  // output rows written
  int h_band = 0, h_rows = 0;

  const auto horizontal = [&](int i, int slot) {
    const int y = h_band * band + i;
    const std::uint8_t* src = fetched[h_band % 2].rows + std::size_t(i) * fetched[h_band % 2].stride;
    float* dst = &ring[std::size_t(y % ring_rows) * row_floats];
    if (h.identity) {
      k.to_floats(src, src_w, dst);
      return;
    }
    float* p = &planes[std::size_t(slot) * channels * plane_stride];
    k.to_planes(src, src_w, p, plane_stride);
    k.horizontal(p, plane_stride, out_w, h.start.data(), h.weights.data(), h.stride / 8, dst);
  };
  const auto vertical = [&](int j, int slot) {
    const int first = v.start[std::size_t(j)];
    const int count = v.count[std::size_t(j)];
    const float** rows = &row_pointers[std::size_t(slot) * std::size_t(v.max_count)];
    for (int t = 0; t < count; ++t) rows[t] = &ring[std::size_t((first + t) % ring_rows) * row_floats];
    if (v.identity) {
      k.store(rows[0], out_w, out.row(j));
      return;
    }
    float* sum = &sums[std::size_t(slot) * row_floats];
    k.vertical(rows, &v.weights[std::size_t(j) * std::size_t(v.stride)], count, int(row_floats), sum);
    k.store(sum, out_w, out.row(j));
  };

  // Step s reads band s on the calling thread while the others filter band
  // s - 1 horizontally and make the output rows whose source rows were all
  // filtered in earlier steps. Two steps past the last band, all is done.
  for (int s = 0; s <= bands + 1; ++s) {
    const int filtered = std::clamp((s - 1) * band, 0, src_h);
    int ready = made;
    while (ready < out_h && v.start[std::size_t(ready)] + v.count[std::size_t(ready)] <= filtered) ++ready;
    h_band = s - 1;
    h_rows = h_band >= 0 && h_band < bands ? std::min(band, src_h - h_band * band) : 0;
    const int first_made = made;
    std::function<void()> read;
    if (s < bands) {
      read = [&, s] { fetched[s % 2] = fetch(s * band, std::min(band, src_h - s * band), s % 2); };
    }
    group.run(
        h_rows + (ready - made),
        [&](int i, int slot) {
          if (i < h_rows) {
            horizontal(i, slot);
          } else {
            vertical(first_made + i - h_rows, slot);
          }
        },
        read);
    made = ready;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. Entry points

Image resample(const Image& src, int width, int height, const ResampleOptions& options) {
  // The rows are already in memory: each band is a view into the image.
  const Fetch fetch = [&src](int y, int, int) { return Band{src.row(y), src.stride()}; };
  return run(src.width(), src.height(), src.format(), fetch, width, height, options);
}

Image resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows, int width,
                    int height, const ResampleOptions& options) {
  check_request(src_width, src_height, format, width, height);
  const std::size_t stride = std::size_t(src_width) * format.bytes_per_pixel();
  std::vector<std::uint8_t> buffers[2];
  const Fetch fetch = [&](int, int count, int buffer) {
    std::vector<std::uint8_t>& memory = buffers[buffer];
    if (memory.size() < stride * std::size_t(count)) {
      try {
        memory.resize(stride * std::size_t(count));
      } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_big, "out of memory reading a " + std::to_string(src_width) + "x" +
                                            std::to_string(src_height) + " image");
      }
    }
    read_rows(memory.data(), stride, count);
    return Band{memory.data(), stride};
  };
  return run(src_width, src_height, format, fetch, width, height, options);
}

}  // namespace imaging
