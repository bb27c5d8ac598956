// The Lanczos-3 resampler.
//
// Sections:
//   1. Filter tables: for each axis, every output pixel's first source tap
//      and its normalised weights, computed once.
//   2. The plan: which pass comes first, and how the output is cut into
//      tiles (vertical strips times bands of rows), each of which can be
//      made on its own from the source rows under it.
//   3. The pipeline: the threads take the tiles in order, each running both
//      passes for its tile with a small ring of intermediate rows; with a
//      streamed source the calling thread reads the rows meanwhile.
//   4. The entry points.
//
// Definition met: scale = in / out and filterscale = max(scale, 1) per axis;
// output pixel i is centred at (i + 0.5) * scale; source pixel x weighs
// L((x + 0.5 - centre) / filterscale) with L(t) = sinc(t) sinc(t / 3) for
// |t| < 3; taps outside the image are dropped and the rest renormalised to
// sum to 1. Alpha is premultiplied before and divided out after.

#include "imaging/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "imaging/error.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "imaging/resample_kernels.h"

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

// ---------------------------------------------------------------------------
// 2. The plan

// Strips are at least this many output pixels wide: a narrow strip reads
// only a little of each source row, and the jumps between rows cost more
// than the filtering.
constexpr int kMinStripWidth = 256;
// A tile fills its ring from scratch with the source rows it shares with the
// band above, which costs a little more work the shorter the band; bands are
// made tall enough that at most a quarter of the rows a tile filters are
// rows another tile filters too.
constexpr int kRefillShare = 4;
// Enough tiles for each thread to take several, so that threads held back by
// the system, or strips that cost more than others, leave no one waiting
// long at the end.
constexpr int kTilesPerThread = 4;
// A streamed source is read in bands of this many rows, into buffers that
// hold together at most kStreamBudget bytes (and at least three bands): a
// source row is kept only until its first pass is made.
constexpr int kStreamBandRows = 16;
constexpr std::size_t kStreamBudget = std::size_t(4) << 20;

// Columns [x0, x1) of the output, reading source columns [lo, hi).
struct Strip {
  int x0 = 0, x1 = 0;
  int lo = 0, hi = 0;
  std::size_t plane_stride = 0;  // floats from one channel's plane to the next
  std::size_t ring_floats = 0;   // floats in one ring row
  std::size_t out_floats = 0;    // floats in one output row of the strip
};

struct Plan {
  bool vertical_first = false;
  std::vector<Strip> strips;
  int band = 0;  // output rows per band
  int bands = 0;
  int ring_rows = 0;
};

// Which pass to run first. Both give the same result up to float rounding;
// what differs is the work. The horizontal pass costs per output sample and
// tap vector, plus the sum of the lanes, and is run on every row it is
// given; the vertical pass costs per sample and tap over the width it is
// given. Shrinking a photo, the vertical pass over the wide source rows and
// then the horizontal pass over the few output rows is cheaper; enlarging,
// the other way round. The ring then holds source rows, though, so the
// vertical pass comes first only while a ring across the whole source stays
// within a few megabytes (each thread making tiles holds one). Nothing here
// depends on the number of threads, so that every thread count gives the
// same image to the bit.
bool vertical_first(int src_w, int src_h, int out_w, int out_h, std::size_t channels, const Taps& h, const Taps& v) {
  if (h.identity || v.identity) return false;
  const double samples = double(channels);
  const double across = double(out_w) * samples * (h.stride / 8 + 1.5);
  const double down = double(v.max_count) / 8.0;
  const double horizontal_first = double(src_h) * across + double(out_h) * double(out_w) * samples * down;
  const double vertical_first = double(out_h) * double(src_w) * samples * down + double(out_h) * across;
  const double ring_bytes = double(v.max_count) * double(src_w) * samples * 4;
  return vertical_first < horizontal_first && ring_bytes <= 4.0 * 1024 * 1024;
}

Plan make_plan(int src_w, int src_h, int out_w, int out_h, std::size_t channels, const Taps& h, const Taps& v,
               int threads, bool streamed) {
  Plan plan;
  plan.vertical_first = vertical_first(src_w, src_h, out_w, out_h, channels, h, v);
  plan.ring_rows = std::min(src_h, v.max_count);

  // One strip unless the threads need more tiles than the bands give:
  // strips cost a one-thread run more than they save (their rings are
  // smaller, but each row of the source is read in parts).
  int strips = 1;

  // Bands. Taken one after another by one thread, each tile goes on from
  // the rows its strip's ring already holds (see make_tile), so bands can be
  // short: a band's new rows about as many as the kernel's. With a streamed
  // source the tiles are made one after the other, as the rows come in (see
  // Pipeline), and short bands tell the caller of finished rows often.
  int band = std::max(1, int(std::ceil(double(v.max_count) / v.scale)));
  if (!streamed && threads > 1) {
    // With all rows there, the threads take neighbouring bands at once, and
    // each tile fills its ring from scratch: enough bands for several tiles
    // a thread, but tall enough to keep the refilled rows few, and strips
    // when that leaves too few bands (the strips of a band are made at the
    // same time, so that its source rows are read from memory about once).
    const int wanted = kTilesPerThread * threads;
    const double overlap = std::max(0.0, double(v.max_count) - v.scale);
    const int shortest = std::max(1, int(std::ceil(kRefillShare * overlap / v.scale)));
    band = std::max(shortest, (out_h + wanted - 1) / wanted);
    const int bands = (out_h + band - 1) / band;
    strips = std::clamp((wanted + bands - 1) / bands, 1, std::max(1, out_w / kMinStripWidth));
  }
  plan.band = std::min(band, out_h);
  plan.bands = (out_h + plan.band - 1) / plan.band;

  plan.strips.resize(std::size_t(strips));
  for (int i = 0; i < strips; ++i) {
    Strip& strip = plan.strips[std::size_t(i)];
    strip.x0 = int(std::int64_t(out_w) * i / strips);
    strip.x1 = int(std::int64_t(out_w) * (i + 1) / strips);
    // The source columns under the strip's kernels; their ends move
    // monotonically with the output column.
    strip.lo = h.start[std::size_t(strip.x0)];
    strip.hi = h.end(strip.x1 - 1);
    // Each plane ends in a whole tap vector of zeros, so that the kernel may
    // read full vectors at the right edge.
    strip.plane_stride = std::size_t(strip.hi - strip.lo) + std::size_t(h.stride);
    strip.out_floats = round_up(std::size_t(strip.x1 - strip.x0) * channels, 32);
    // The ring rows are planes of source columns when the vertical pass
    // comes first, and interleaved output columns otherwise.
    strip.ring_floats = plan.vertical_first ? round_up(channels * strip.plane_stride, 32) : strip.out_floats;
  }
  return plan;
}

// ---------------------------------------------------------------------------
// 3. The pipeline

// Where the source rows come from: all in memory from the start (`image`),
// or read top to bottom by `read`, rows of `stride` bytes, into buffers of
// the pipeline's own.
struct Source {
  const Image* image = nullptr;
  const ReadRows* read = nullptr;
  std::size_t stride = 0;
};

// Tile n is strip n % strips of band n / strips. The threads take the tiles
// in that order and make each alone: fill a ring with the first pass of the source rows under
// the tile, and make each output row with the second pass as soon as the
// rows under its kernel are in the ring. A tile made right after the one
// above it in the same strip goes on with that one's ring instead of
// filling its own. The tiles share nothing but the source rows, which they
// only read.
//
// With a streamed source the calling thread reads the rows, a band at a
// time whenever a buffer is free, and takes tiles too when none is. There is
// one strip, and its tiles are made one after the other, each going on with
// the ring of the one before and filtering each source row as soon as it is
// read, so that a row is kept only until then: memory holds a few bands of
// the source whatever the scale. Reading (decoding, for the caller) is
// usually the slow part, and one more thread keeps up with it.
class Pipeline {
 public:
  Pipeline(int src_h, PixelFormat format, const Source& source, Image& out, Taps&& h, Taps&& v, Plan&& plan,
           const RowsDone* rows_done)
      : src_h_(src_h), out_w_(out.width()), out_h_(out.height()), bpp_(format.bytes_per_pixel()),
        channels_(std::size_t(format.channels())), source_(source), out_(out), k_(kernels_for(format)),
        h_(std::move(h)), v_(std::move(v)), plan_(std::move(plan)), strips_(int(plan_.strips.size())),
        tiles_(plan_.bands * strips_), rows_done_(rows_done) {
    try {
      bands_done_ = std::vector<std::atomic<int>>(std::size_t(plan_.bands));
      if (source.image) {
        fetched_.store(src_h);
      } else {
        // Spare buffers let the calling thread read on while the tiles lag
        // behind (their thread held back by the system).
        band_rows_ = std::min(src_h, kStreamBandRows);
        const std::size_t band_bytes = source.stride * std::size_t(band_rows_);
        const int buffers = int(std::clamp<std::size_t>(kStreamBudget / band_bytes, 3, 64));
        buffers_.resize(std::size_t(std::min(buffers, (src_h + band_rows_ - 1) / band_rows_)));
      }
    } catch (const std::bad_alloc&) {
      out_of_memory(out_w_, out_h_);
    }
  }

  // Takes tiles until none is left; the calling thread passes `reader`. A
  // failure is rethrown here, and makes the other threads stop early.
  void work(bool reader) {
    try {
      for (int idle = 0; !failed_.load(std::memory_order_acquire);) {
        if (reader && read_band()) {
          idle = 0;
          continue;
        }
        const int n = claim();
        // Once every tile is taken, the calling thread still reads the rows
        // the last one is waiting for.
        if (n == kDone && !(reader && fetched_.load(std::memory_order_relaxed) < src_h_)) return;
        if (n < 0) {
          // With a streamed source: the tile before is still being made,
          // and every buffer holds rows it has yet to filter.
          pause(idle++);
          continue;
        }
        idle = 0;
        // make_tile gives its scratch back before the tile counts as made,
        // so that the next tile of a streamed source finds that ring.
        if (!make_tile(n, reader)) return;
        tile_done(n);
      }
    } catch (...) {
      failed_.store(true, std::memory_order_release);
      throw;
    }
  }

 private:
  static constexpr int kDone = -1, kWait = -2;

  // The memory a tile is made in. The ring holds the first pass of the
  // source rows [first_y, next_y) of `strip`, or of its last ring_rows.
  struct Scratch {
    std::vector<float> ring, planes, sum;
    std::vector<const float*> rows;
    int strip = -1;
    int first_y = 0, next_y = 0;
  };

  int band_end(int b) const { return std::min(out_h_, (b + 1) * plan_.band); }

  // The next tile, if it can be made: with a streamed source, once the one
  // before it is.
  int claim() {
    int n = next_.load(std::memory_order_acquire);
    for (;;) {
      if (n >= tiles_) return kDone;
      if (!source_.image && n > 0 && bands_done_[std::size_t(n - 1)].load(std::memory_order_acquire) < strips_) {
        return kWait;
      }
      if (next_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return n;
    }
  }

  const std::uint8_t* row(int y) const {
    if (source_.image) return source_.image->row(y);
    return buffers_[std::size_t((y / band_rows_) % int(buffers_.size()))].data() +
           std::size_t(y % band_rows_) * source_.stride;
  }

  // Only the calling thread reads. A buffer is free once every row it held
  // has been filtered.
  bool read_band() {
    if (source_.image || next_band_ * band_rows_ >= src_h_) return false;
    const int buffers = int(buffers_.size());
    if (next_band_ >= buffers && (next_band_ - buffers + 1) * band_rows_ > free_below_.load(std::memory_order_acquire)) {
      return false;
    }
    const int y = next_band_ * band_rows_, count = std::min(band_rows_, src_h_ - y);
    std::vector<std::uint8_t>& memory = buffers_[std::size_t(next_band_ % buffers)];
    if (memory.empty()) {
      try {
        memory.resize(source_.stride * std::size_t(band_rows_));
      } catch (const std::bad_alloc&) {
        out_of_memory(out_w_, out_h_);
      }
    }
    (*source_.read)(memory.data(), source_.stride, count);
    ++next_band_;
    fetched_.store(y + count, std::memory_order_release);
    return true;
  }

  // Says false, with the tile unfinished, when another thread has failed.
  bool make_tile(int n, bool reader) {
    const int s = n % strips_;
    const Strip& strip = plan_.strips[std::size_t(s)];
    const int first = (n / strips_) * plan_.band, last = band_end(n / strips_);
    const int y0 = v_.start[std::size_t(first)];
    std::unique_ptr<Scratch> scratch = take_scratch(s, y0);
    // Go on from the rows in the ring when it holds the strip's rows from
    // y0 on: the thread that made the band above, going on with this one,
    // filters no row twice. With a streamed source this is always so (one
    // tile at a time, one scratch), and the rows above next_y are gone.
    if (!goes_on(*scratch, s, y0)) {
      scratch->strip = s;
      scratch->first_y = scratch->next_y = y0;
    }
    int y = scratch->next_y;
    for (int j = first;; ++y) {
      for (; j < last && v_.end(j) <= y; ++j) make_row(*scratch, strip, j);
      if (j == last) break;
      if (!source_.image && !wait_for_row(y, reader)) return false;
      filter(*scratch, strip, row(y), y);
      if (!source_.image) free_below_.store(y + 1, std::memory_order_release);
    }
    scratch->next_y = y;
    give_scratch(std::move(scratch));
    return true;
  }

  // Until source row y is read: the calling thread reads it itself (its
  // buffer is free, since every row above y has been filtered).
  bool wait_for_row(int y, bool reader) {
    for (int idle = 0; fetched_.load(std::memory_order_acquire) <= y; ++idle) {
      if (failed_.load(std::memory_order_acquire)) return false;
      if (!(reader && read_band())) pause(idle);
    }
    return true;
  }

  // Whether the ring of `scratch` holds strip s's rows from y0 on.
  bool goes_on(const Scratch& scratch, int s, int y0) const {
    return scratch.strip == s && y0 <= scratch.next_y && y0 >= std::max(scratch.first_y, scratch.next_y - plan_.ring_rows);
  }

  // A scratch whose ring goes on to row y0 of strip s if there is one, any
  // free one otherwise, or a new one: as many as tiles are made at once.
  std::unique_ptr<Scratch> take_scratch(int s, int y0) {
    {
      std::lock_guard lock(scratch_mutex_);
      if (!free_scratch_.empty()) {
        auto pick = free_scratch_.end() - 1;
        for (auto it = free_scratch_.begin(); it != free_scratch_.end(); ++it) {
          if (goes_on(**it, s, y0)) pick = it;
        }
        std::unique_ptr<Scratch> scratch = std::move(*pick);
        free_scratch_.erase(pick);
        return scratch;
      }
    }
    // Sized for the widest strip.
    std::size_t ring = 0, planes = 0, sum = 0;
    for (const Strip& strip : plan_.strips) {
      ring = std::max(ring, strip.ring_floats);
      planes = std::max(planes, plan_.vertical_first ? strip.ring_floats : channels_ * strip.plane_stride);
      sum = std::max(sum, strip.out_floats);
    }
    try {
      auto scratch = std::make_unique<Scratch>();
      scratch->ring.assign(std::size_t(plan_.ring_rows) * ring, 0.0f);
      scratch->planes.assign(planes, 0.0f);
      scratch->sum.assign(sum, 0.0f);
      scratch->rows.resize(std::size_t(v_.max_count));
      return scratch;
    } catch (const std::bad_alloc&) {
      out_of_memory(out_w_, out_h_);
    }
  }

  void give_scratch(std::unique_ptr<Scratch> scratch) {
    std::lock_guard lock(scratch_mutex_);
    free_scratch_.push_back(std::move(scratch));
  }

  // The first pass of source row y, into its place in the ring.
  void filter(Scratch& scratch, const Strip& strip, const std::uint8_t* src, int y) {
    float* dst = &scratch.ring[std::size_t(y % plan_.ring_rows) * strip.ring_floats];
    if (h_.identity) {
      k_.to_floats(src + std::size_t(strip.x0) * bpp_, strip.x1 - strip.x0, dst);
    } else if (plan_.vertical_first) {
      // Past the strip's columns each plane holds zeros, or samples of a
      // wider strip made here before, which the kernel weighs 0.
      k_.to_planes(src + std::size_t(strip.lo) * bpp_, strip.hi - strip.lo, dst, strip.plane_stride);
    } else {
      k_.to_planes(src + std::size_t(strip.lo) * bpp_, strip.hi - strip.lo, scratch.planes.data(), strip.plane_stride);
      across(strip, scratch.planes.data(), dst);
    }
  }

  void across(const Strip& strip, const float* planes, float* dst) {
    k_.horizontal(planes, strip.plane_stride, strip.x1 - strip.x0, h_.start.data() + strip.x0, strip.lo,
                  &h_.weights[std::size_t(strip.x0) * std::size_t(h_.stride)], h_.stride / 8, dst);
  }

  // The second pass of output row j, from the ring.
  void make_row(Scratch& scratch, const Strip& strip, int j) {
    const int first = v_.start[std::size_t(j)];
    const int count = v_.count[std::size_t(j)];
    for (int t = 0; t < count; ++t) {
      scratch.rows[std::size_t(t)] = &scratch.ring[std::size_t((first + t) % plan_.ring_rows) * strip.ring_floats];
    }
    std::uint8_t* dst = out_.row(j) + std::size_t(strip.x0) * bpp_;
    if (v_.identity) {
      k_.store(scratch.rows[0], strip.x1 - strip.x0, dst);
      return;
    }
    const float* weights = &v_.weights[std::size_t(j) * std::size_t(v_.stride)];
    if (plan_.vertical_first) {
      k_.vertical(scratch.rows.data(), weights, count, int(strip.ring_floats), scratch.planes.data());
      across(strip, scratch.planes.data(), scratch.sum.data());
    } else {
      k_.vertical(scratch.rows.data(), weights, count, int(strip.out_floats), scratch.sum.data());
    }
    k_.store(scratch.sum.data(), strip.x1 - strip.x0, dst);
  }

  // Counts the tile as made; once every tile of the bands from the top is,
  // their rows are final.
  void tile_done(int n) {
    const int band = n / strips_;
    if (bands_done_[std::size_t(band)].fetch_add(1, std::memory_order_acq_rel) + 1 != strips_) return;
    std::lock_guard lock(progress_mutex_);
    const int before = bands_complete_;
    while (bands_complete_ < plan_.bands && bands_done_[std::size_t(bands_complete_)].load(std::memory_order_acquire) == strips_) {
      ++bands_complete_;
    }
    if (bands_complete_ == before) return;
    if (rows_done_) (*rows_done_)(bands_complete_ == plan_.bands ? out_h_ : bands_complete_ * plan_.band);
  }

  static void spin() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Waiting for the other thread: a few microseconds of spinning, then
  // giving the processor to any other thread that wants it between looks,
  // since with fewer cores than threads the one waited for may need it.
  static void pause(int idle) {
    if (idle < 256) {
      spin();
    } else {
      std::this_thread::yield();
    }
  }

  const int src_h_, out_w_, out_h_;
  const std::size_t bpp_, channels_;
  const Source& source_;
  Image& out_;
  const RowKernels k_;
  const Taps h_, v_;
  const Plan plan_;
  const int strips_, tiles_;
  const RowsDone* rows_done_;
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<Scratch>> free_scratch_;

  // Reading, the calling thread's alone but for the counters.
  std::vector<std::vector<std::uint8_t>> buffers_;
  int band_rows_ = 0;
  int next_band_ = 0;
  alignas(64) std::atomic<int> fetched_{0};     // source rows read, from the top
  alignas(64) std::atomic<int> free_below_{0};  // source rows filtered, from the top
  alignas(64) std::atomic<int> next_{0};        // the next tile to take
  alignas(64) std::atomic<bool> failed_{false};

  std::vector<std::atomic<int>> bands_done_;  // tiles made, by band
  std::mutex progress_mutex_;
  int bands_complete_ = 0;  // bands from the top with every tile made (under progress_mutex_)

};

void run(int src_w, int src_h, PixelFormat format, const Source& source, Image& out, const ResampleOptions& options,
         const RowsDone* rows_done) {
  const int out_w = out.width(), out_h = out.height();
  const int wanted = thread_count(options.threads);
  Taps h, v;
  Plan plan;
  try {
    h = make_taps(src_w, out_w, 8);
    v = make_taps(src_h, out_h, 1);
    plan = make_plan(src_w, src_h, out_w, out_h, std::size_t(format.channels()), h, v, wanted, !source.image);
  } catch (const std::bad_alloc&) {
    out_of_memory(out_w, out_h);
  }
  // No more threads than tiles; with a streamed source, the calling thread
  // to read and one more to make the tiles.
  const int tiles = plan.bands * int(plan.strips.size());
  const int threads = std::min(wanted, source.image ? tiles : 2);
  Pipeline pipeline(src_h, format, source, out, std::move(h), std::move(v), std::move(plan), rows_done);
  parallel_run(
      threads, threads - 1, [&](int, int) { pipeline.work(false); }, [&] { pipeline.work(true); });
  // Every row is made: say so once more, whatever the threads said last.
  if (rows_done) (*rows_done)(out_h);
}

void check_request(int src_width, int src_height, PixelFormat format, int width, int height) {
  if (format.channels() < 1 || (format.depth != 8 && format.depth != 16 && format.depth != 32)) {
    throw Error(ErrorKind::unsupported, "cannot resample samples of " + std::to_string(format.depth) + " bits");
  }
  // The source may be streamed, so only its sides are bounded here; the
  // output is held whole, and its Image checks it against the budget.
  check_sides(src_width, src_height);
  try {
    check_sides(width, height);
  } catch (const Error& e) {
    throw Error(e.kind(), std::string("resampling: ") + e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. Entry points

Image resample(const Image& src, int width, int height, const ResampleOptions& options) {
  check_request(src.width(), src.height(), src.format(), width, height);
  Image out(width, height, src.format());
  run(src.width(), src.height(), src.format(), Source{&src, nullptr, src.stride()}, out, options, nullptr);
  return out;
}

void resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows, Image& out,
                   const RowsDone& rows_done, const ResampleOptions& options) {
  check_request(src_width, src_height, format, out.width(), out.height());
  if (out.format() != format) throw Error(ErrorKind::malformed, "resampling: the output's pixel format differs from the source's");
  const Source source{nullptr, &read_rows, std::size_t(src_width) * format.bytes_per_pixel()};
  run(src_width, src_height, format, source, out, options, rows_done ? &rows_done : nullptr);
}

Image resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows, int width,
                    int height, const ResampleOptions& options) {
  check_request(src_width, src_height, format, width, height);
  Image out(width, height, format);
  resample_rows(src_width, src_height, format, read_rows, out, {}, options);
  return out;
}

}  // namespace imaging
