// The Lanczos-3 resampler.
//
// Sections:
//   1. Filter tables: for each axis, every output pixel's first source tap
//      and its normalised weights, computed once.
//   2. The pipeline: source rows arrive in bands, fetched by the calling
//      thread; the output is cut into vertical strips, and the threads take
//      the strips band by band, running both passes for the strip with a
//      small ring of intermediate rows of its own.
//   3. The two entry points, over one source of bands each.
//
// Definition met: scale = in / out and filterscale = max(scale, 1) per axis;
// output pixel i is centred at (i + 0.5) * scale; source pixel x weighs
// L((x + 0.5 - centre) / filterscale) with L(t) = sinc(t) sinc(t / 3) for
// |t| < 3; taps outside the image are dropped and the rest renormalised to
// sum to 1. Alpha is premultiplied before and divided out after.

#include "imaging/resample.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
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

// ---------------------------------------------------------------------------
// 1. Filter tables

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

// sinc(t) sinc(t / 3) with one sine: with s = sin(pi t / 3), the triple-angle
// formula gives sin(pi t) = s (3 - 4 s^2).
double lanczos3(double t) {
  if (t == 0.0) return 1.0;
  if (std::fabs(t) >= kLobes) return 0.0;
  const double s = std::sin(kPi * t / kLobes);
  return kLobes * s * s * (3.0 - 4.0 * s * s) / (kPi * kPi * t * t);
}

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
  double scale = 1.0, filterscale = 1.0;
};

// Lays out the taps of an axis; the weights come from fill_taps.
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
  taps.filterscale = std::max(taps.scale, 1.0);
  const double support = kLobes * taps.filterscale;
  // The window [lo, hi) holds every x with |x + 0.5 - centre| < support; its
  // ends move monotonically with the centre, which the pipeline relies on.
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
  return taps;
}

// The normalised weights of output pixels [first, last): each tap weighs
// lanczos3((x + 0.5 - centre) / filterscale), in double precision (kept in
// `scratch`, room for max_count), divided by the sum of the weights inside
// the image.
void fill_taps(Taps& taps, int first, int last, double* scratch) {
  if (taps.identity) return;
  for (int i = first; i < last; ++i) {
    const double centre = (i + 0.5) * taps.scale;
    const int lo = taps.start[std::size_t(i)], n = taps.count[std::size_t(i)];
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      scratch[k] = lanczos3((lo + k + 0.5 - centre) / taps.filterscale);
      sum += scratch[k];
    }
    float* dst = &taps.weights[std::size_t(i) * std::size_t(taps.stride)];
    for (int k = 0; k < n; ++k) dst[k] = float(scratch[k] / sum);
  }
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

// Rows [y, y + count) of the source: `rows` is the first, the others follow
// `stride` bytes apart.
struct Band {
  const std::uint8_t* rows = nullptr;
  std::size_t stride = 0;
};

// Where the bands come from, top to bottom. fetch(y, count, buffer) makes
// the next band readable; with buffers > 0 it reads into memory of its own
// numbered `buffer` (band index modulo buffers), which the pipeline reuses
// only once every strip is done with the band that used it before. With
// buffers == 0 the bands are views that stay valid throughout.
struct Source {
  std::function<Band(int y, int count, int buffer)> fetch;
  int buffers = 0;
  // Source rows per band: a strip's unit of work, and what a streamed source
  // reads at a time.
  int band_rows = 64;
};

// A streamed source reads small bands, so that few source rows are held and
// the first rows reach the other threads soon; the bands in flight take at
// most kStreamBudget bytes, so memory does not grow with the source's width.
constexpr int kStreamBandRows = 16;
constexpr std::size_t kStreamBudget = std::size_t(4) << 20;

std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

void check_request(int src_width, int src_height, PixelFormat format, int width, int height) {
  if (format.channels() < 1 || (format.depth != 8 && format.depth != 16)) {
    throw Error(ErrorKind::unsupported, "cannot resample samples of " + std::to_string(format.depth) + " bits");
  }
  check_size(src_width, src_height);
  try {
    check_size(width, height);
  } catch (const Error& e) {
    throw Error(e.kind(), std::string("resampling: ") + e.what());
  }
}

// The output is cut into vertical strips. A strip is resampled band by band,
// top to bottom, with both passes: each source row goes through the first
// pass into a small ring of intermediate rows of the strip's own, and each
// output row of the strip is made by the second pass as soon as the rows
// under its kernel are in the ring. The intermediate rows thus stay in the
// cache of the core that made them, and the strips share nothing but the
// source bands, which they only read.
//
// Any thread takes any strip whose next band is fetched and that no other
// thread holds, does that one band, and goes on with the same strip while
// it can. The calling thread fetches the bands, whenever a buffer is free,
// and takes strips itself only when no buffer is free or all bands are in.
//
// Only as many threads are awake as the bands need. With a streamed source
// the decoder is usually the slow part, and one or two threads keep up with
// it; more would only spin, wake and sleep for every band, taking processor
// time from the decoder on a busy machine. So the first two threads to run
// out of work keep polling for the next band, the others sleep, and a
// poller wakes one more whenever the strips fall behind by kBehind bands,
// and all of them once the last band is in.
class Pipeline {
 public:
  Pipeline(int src_w, int src_h, PixelFormat format, const Source& source, Image& out, Taps&& h, Taps&& v,
           int strips, const RowsDone* rows_done)
      : src_w_(src_w), src_h_(src_h), out_w_(out.width()), out_h_(out.height()), channels_(std::size_t(format.channels())),
        source_(source), out_(out), k_(kernels_for(format)), h_(std::move(h)), v_(std::move(v)), rows_done_(rows_done) {
    band_ = std::min(src_h, source.band_rows);
    bands_ = (src_h + band_ - 1) / band_;
    try {
      vertical_first_ = vertical_first(strips);
      strips_ = std::vector<Strip>(std::size_t(strips));
      for (int i = 0; i < strips; ++i) {
        Strip& strip = strips_[std::size_t(i)];
        strip.x0 = int(std::int64_t(out_w_) * i / strips);
        strip.x1 = int(std::int64_t(out_w_) * (i + 1) / strips);
        // The source columns under the strip's kernels; their ends move
        // monotonically with the output column.
        strip.lo = h_.start[std::size_t(strip.x0)];
        strip.hi = h_.start[std::size_t(strip.x1 - 1)] + h_.count[std::size_t(strip.x1 - 1)];
        // Each plane ends in a whole tap vector of zeros, so the kernel may
        // read full vectors at the right edge.
        strip.plane_stride = std::size_t(strip.hi - strip.lo) + std::size_t(h_.stride);
        const std::size_t out_floats = round_up(std::size_t(strip.x1 - strip.x0) * channels_, 32);
        // The ring rows are planes of source columns when the vertical pass
        // comes first, and interleaved output columns otherwise.
        strip.ring_floats = vertical_first_ ? round_up(channels_ * strip.plane_stride, 32) : out_floats;
        // A ring of as many rows as the widest vertical kernel: a row is
        // filtered only once every output row needing the one it replaces
        // has been made.
        strip.ring_rows = std::min(src_h, v_.max_count);
        strip.ring.assign(std::size_t(strip.ring_rows) * strip.ring_floats, 0.0f);
        strip.sum.assign(out_floats, 0.0f);
        strip.rows.resize(std::size_t(v_.max_count));
        strip.scratch.resize(std::size_t(std::max(h_.max_count, v_.max_count)));
        if (vertical_first_) {
          strip.planes.assign(strip.ring_floats, 0.0f);
        } else if (!h_.identity) {
          strip.planes.assign(channels_ * strip.plane_stride, 0.0f);
        }
      }
      fetched_.resize(std::size_t(source.buffers > 0 ? source.buffers : bands_));
      if (source.buffers > 0) band_done_ = std::vector<std::atomic<int>>(std::size_t(bands_));
      v_weighed_ = std::vector<std::atomic<int>>(std::size_t(out_h_));
    } catch (const std::bad_alloc&) {
      throw Error(ErrorKind::too_big,
                  "out of memory resampling to " + std::to_string(out_w_) + "x" + std::to_string(out_h_));
    }
  }

  // Works until all strips are done; thread `slot` of `threads` starts
  // looking for work at a strip of its own. The calling thread passes
  // `fetcher`. A failure is rethrown here and makes the other threads return
  // early.
  void work(int slot, int threads, bool fetcher) {
    const int strips = int(strips_.size());
    int cursor = int(std::int64_t(strips) * slot / threads);
    bool poller = false;
    try {
      for (int idle = 0; !finished();) {
        // Reading comes first: with a streamed source it is the decoder's
        // work, the slow part, which no other thread can do.
        if (fetcher && fetch()) {
          idle = 0;
          continue;
        }
        bool busy = false;
        // Stay with the last strip while it has bands to do: its ring is in
        // this core's cache.
        for (int n = 0; n < strips && !busy; ++n) {
          busy = try_strip(cursor);
          if (!busy) cursor = (cursor + 1) % strips;
        }
        if (poller && sleepers_.load() > 0) call_help();
        if (busy) {
          idle = 0;
        } else if (fetched_bands_.load(std::memory_order_acquire) == bands_) {
          // Every band is fetched and every strip with bands left is held:
          // its holder goes on with it, and no new work will come here.
          return;
        } else {
          pause(idle++, fetcher, poller);
        }
      }
    } catch (...) {
      failed_.store(true, std::memory_order_release);
      wake_all();
      throw;
    }
  }

 private:
  struct Strip {
    int x0 = 0, x1 = 0;  // output columns
    int lo = 0, hi = 0;  // source columns read
    std::size_t plane_stride = 0, ring_floats = 0;
    int ring_rows = 0;
    // planes: one source row spread into planes, or with the vertical pass
    // first, the planes it makes; sum: the interleaved floats to store.
    std::vector<float> ring, planes, sum;
    std::vector<const float*> rows;
    std::vector<double> scratch;  // for computing weights
    bool weighed = false;  // the strip's horizontal weights are computed
    int next_row = 0;      // the next output row to make
    // Polled by idle threads: on a cache line of their own, apart from the
    // fields the holder writes.
    alignas(64) std::atomic<int> bands{0};  // bands done
    std::atomic<bool> held{false};
    std::atomic<int> made{0};  // output rows made, next_row as others see it
    alignas(64) char end_of_strip = 0;
  };

  // Which pass to run first. Both give the same result up to float
  // rounding; what differs is the work. The horizontal pass costs per
  // output sample and tap vector, plus the sum of the lanes, and is run on
  // every row it is given; the vertical pass costs per sample and tap over
  // the width it is given. Shrinking a photo, the vertical pass over the
  // wide source rows and then the horizontal pass over the few output rows
  // is cheaper; enlarging, the other way round. The ring then holds source
  // rows, though, so the vertical pass comes first only while that ring
  // stays small.
  bool vertical_first(int strips) const {
    if (h_.identity || v_.identity) return false;
    const double samples = double(channels_);
    const double across = double(out_w_) * samples * (h_.stride / 8 + 1.5);
    const double down = double(v_.max_count) / 8.0;
    const double horizontal_first = double(src_h_) * across + double(out_h_) * double(out_w_) * samples * down;
    const double vertical_first = double(out_h_) * double(src_w_) * samples * down + double(out_h_) * across;
    const double ring_bytes = double(v_.max_count) * (double(src_w_) + double(strips) * h_.stride) * samples * 4;
    // A ring of source-wide rows grows with the source (with its width, and
    // its height through the kernel); past a few megabytes the other order,
    // whose ring grows with the output only, is taken even when it costs a
    // little more.
    return vertical_first < horizontal_first && ring_bytes <= 4.0 * 1024 * 1024;
  }

  int end(int j) const { return v_.start[std::size_t(j)] + v_.count[std::size_t(j)]; }
  int buffer_of(int band) const { return source_.buffers > 0 ? band % source_.buffers : band; }
  bool finished() const {
    return failed_.load(std::memory_order_acquire) ||
           strips_done_.load(std::memory_order_acquire) == int(strips_.size());
  }

  bool can_fetch() const {
    if (next_band_ == bands_) return false;
    // A buffer is free once every strip is done with the band that used it
    // before.
    return source_.buffers == 0 || next_band_ < source_.buffers ||
           band_done_[std::size_t(next_band_ - source_.buffers)].load(std::memory_order_acquire) ==
               int(strips_.size());
  }

  // Only the calling thread fetches.
  bool fetch() {
    if (!can_fetch()) return false;
    const int y = next_band_ * band_;
    fetched_[std::size_t(buffer_of(next_band_))] = source_.fetch(y, std::min(band_, src_h_ - y), buffer_of(next_band_));
    fetched_bands_.store(++next_band_, std::memory_order_seq_cst);
    // Waking a thread is the pollers' job (see pause): under a hypervisor a
    // wake costs the waker tens of microseconds, which the reading thread
    // is kept from. Only with no poller at all does it wake one itself.
    if (pollers_.load() == 0 && sleepers_.load() > 0) wake_one();
    return true;
  }

  // A poller's look at the sleepers: all of them once every band is in, so
  // that the last bands are done by all threads; one more while the strips
  // lag behind the reading.
  void call_help() {
    const int fetched = fetched_bands_.load(std::memory_order_acquire);
    if (fetched == bands_) {
      if (!all_woken_.exchange(true)) wake_all();
    } else if (fetched - slowest_strip() >= kBehind) {
      wake_one();
    }
  }

  int slowest_strip() const {
    int lowest = bands_;
    for (const Strip& strip : strips_) lowest = std::min(lowest, strip.bands.load(std::memory_order_relaxed));
    return lowest;
  }

  // Whether some strip has a fetched band to do and no holder.
  bool work_ready() const {
    const int fetched = fetched_bands_.load(std::memory_order_seq_cst);
    for (const Strip& strip : strips_) {
      if (strip.bands.load(std::memory_order_acquire) < fetched && !strip.held.load(std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Tells the caller's rows_done how many output rows, from the top, every
  // strip has made.
  void publish_rows() {
    int lowest = out_h_;
    for (const Strip& strip : strips_) lowest = std::min(lowest, strip.made.load(std::memory_order_seq_cst));
    int seen = rows_published_.load(std::memory_order_relaxed);
    while (lowest > seen) {
      if (rows_published_.compare_exchange_weak(seen, lowest, std::memory_order_acq_rel)) {
        (*rows_done_)(lowest);
        return;
      }
    }
  }

  // Does the next band of strip i if it is fetched and no one holds the
  // strip; says whether it did.
  bool try_strip(int i) {
    Strip& strip = strips_[std::size_t(i)];
    const int fetched = fetched_bands_.load(std::memory_order_acquire);
    if (strip.bands.load(std::memory_order_acquire) >= fetched) return false;
    if (strip.held.exchange(true, std::memory_order_acquire)) return false;
    const int b = strip.bands.load(std::memory_order_relaxed);
    const bool ready = b < fetched;
    if (ready) {
      try {
        run_band(strip, b);
      } catch (...) {
        strip.held.store(false, std::memory_order_release);
        throw;
      }
      // Sequentially consistent, as are the loads in publish_rows: two
      // threads finishing the last two strips must not both miss the
      // other's rows.
      strip.made.store(strip.next_row, std::memory_order_seq_cst);
      strip.bands.store(b + 1, std::memory_order_release);
    }
    strip.held.store(false, std::memory_order_release);
    if (ready) {
      if (rows_done_) publish_rows();
      const bool last = b + 1 == bands_ && strips_done_.fetch_add(1, std::memory_order_acq_rel) + 1 == int(strips_.size());
      const bool freed = source_.buffers > 0 &&
                         band_done_[std::size_t(b)].fetch_add(1, std::memory_order_acq_rel) + 1 == int(strips_.size());
      if (last) {
        wake_all();
      } else if (freed && fetcher_asleep_.load()) {
        wake_fetcher();
      }
    }
    return ready;
  }

  void run_band(Strip& strip, int b) {
    if (!strip.weighed) {
      fill_taps(h_, strip.x0, strip.x1, strip.scratch.data());
      strip.weighed = true;
    }
    const Band band = fetched_[std::size_t(buffer_of(b))];
    const int y0 = b * band_, y1 = std::min(src_h_, y0 + band_);
    for (int y = y0; y < y1; ++y) {
      filter(strip, band.rows + std::size_t(y - y0) * band.stride, y);
      for (; strip.next_row < out_h_ && end(strip.next_row) <= y + 1; ++strip.next_row) {
        weigh_row(strip, strip.next_row);
        make(strip, strip.next_row);
      }
    }
  }

  // The vertical weights of output row j, computed by the first strip to
  // need them while any other waits (0: not yet, 1: being computed, 2: done).
  void weigh_row(Strip& strip, int j) {
    std::atomic<int>& state = v_weighed_[std::size_t(j)];
    if (state.load(std::memory_order_acquire) == 2) return;
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      fill_taps(v_, j, j + 1, strip.scratch.data());
      state.store(2, std::memory_order_release);
      return;
    }
    while (state.load(std::memory_order_acquire) != 2) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  void filter(Strip& strip, const std::uint8_t* src, int y) {
    float* dst = &strip.ring[std::size_t(y % strip.ring_rows) * strip.ring_floats];
    const std::size_t bpp = out_.format().bytes_per_pixel();
    if (h_.identity) {
      k_.to_floats(src + std::size_t(strip.x0) * bpp, strip.x1 - strip.x0, dst);
    } else if (vertical_first_) {
      k_.to_planes(src + std::size_t(strip.lo) * bpp, strip.hi - strip.lo, dst, strip.plane_stride);
    } else {
      k_.to_planes(src + std::size_t(strip.lo) * bpp, strip.hi - strip.lo, strip.planes.data(), strip.plane_stride);
      across(strip, strip.planes.data(), dst);
    }
  }

  void across(Strip& strip, const float* planes, float* dst) {
    k_.horizontal(planes, strip.plane_stride, strip.x1 - strip.x0, h_.start.data() + strip.x0, strip.lo,
                  &h_.weights[std::size_t(strip.x0) * std::size_t(h_.stride)], h_.stride / 8, dst);
  }

  void make(Strip& strip, int j) {
    const int first = v_.start[std::size_t(j)];
    const int count = v_.count[std::size_t(j)];
    for (int t = 0; t < count; ++t) {
      strip.rows[std::size_t(t)] = &strip.ring[std::size_t((first + t) % strip.ring_rows) * strip.ring_floats];
    }
    std::uint8_t* dst = out_.row(j) + std::size_t(strip.x0) * out_.format().bytes_per_pixel();
    if (v_.identity) {
      k_.store(strip.rows[0], strip.x1 - strip.x0, dst);
      return;
    }
    const float* weights = &v_.weights[std::size_t(j) * std::size_t(v_.stride)];
    if (vertical_first_) {
      k_.vertical(strip.rows.data(), weights, count, int(strip.ring_floats), strip.planes.data());
      across(strip, strip.planes.data(), strip.sum.data());
    } else {
      k_.vertical(strip.rows.data(), weights, count, int(strip.ring_floats), strip.sum.data());
    }
    k_.store(strip.sum.data(), strip.x1 - strip.x0, dst);
  }

  // Polls for a few microseconds, yields a few times, then sleeps until
  // there may be something to do; the first kPollers threads to get here
  // poll on instead (yielding now and then), so that a new band is taken up
  // without anyone having to wake them. Polling longer only takes the
  // processor from the threads with work when there are fewer cores than
  // threads.
  void pause(int idle, bool fetcher, bool& poller) {
    if (idle < 128 || (poller && idle % 32 != 0)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    if (idle < 160 || poller) {
      std::this_thread::yield();
      return;
    }
    if (!fetcher && pollers_.fetch_add(1) < kPollers) {
      poller = true;
      return;
    }
    if (!fetcher) pollers_.fetch_sub(1);
    std::unique_lock lock(sleep_mutex_);
    if (fetcher) {
      // Asleep only while every buffer is in use and every strip with work
      // is held; a freed buffer wakes it. The timeout is a backstop for a
      // strip released with work left, which its holder normally goes on
      // with.
      fetcher_asleep_.store(true);
      fetcher_wake_.wait_for(lock, std::chrono::milliseconds(1),
                             [&] { return finished() || can_fetch() || work_ready(); });
      fetcher_asleep_.store(false);
      return;
    }
    sleepers_.fetch_add(1);
    // Checked after saying so, under the mutex that the wakers take.
    wake_.wait(lock, [&] {
      return tokens_ > 0 || finished() || fetched_bands_.load() == bands_;
    });
    if (tokens_ > 0) --tokens_;
    sleepers_.fetch_sub(1);
  }

  void wake_one() {
    {
      std::lock_guard lock(sleep_mutex_);
      if (tokens_ >= sleepers_.load()) return;
      ++tokens_;
    }
    wake_.notify_one();
  }

  void wake_all() {
    { std::lock_guard lock(sleep_mutex_); }
    wake_.notify_all();
    fetcher_wake_.notify_all();
  }

  void wake_fetcher() {
    { std::lock_guard lock(sleep_mutex_); }
    fetcher_wake_.notify_all();
  }

  const int src_w_, src_h_, out_w_, out_h_;
  const std::size_t channels_;
  const Source& source_;
  Image& out_;
  const RowKernels k_;
  Taps h_, v_;
  int band_ = 0, bands_ = 0;
  bool vertical_first_ = false;
  std::vector<Strip> strips_;
  std::vector<Band> fetched_;  // by buffer (by band when the source has no buffers)
  int next_band_ = 0;          // the calling thread's alone
  std::vector<std::atomic<int>> band_done_;  // strips done with each band
  std::vector<std::atomic<int>> v_weighed_;  // by output row, see weigh_row
  alignas(64) std::atomic<int> fetched_bands_{0};
  alignas(64) std::atomic<int> strips_done_{0};
  std::atomic<bool> failed_{false};
  const RowsDone* rows_done_;
  alignas(64) std::atomic<int> rows_published_{0};
  static constexpr int kPollers = 2;
  static constexpr int kBehind = 3;
  alignas(64) std::atomic<int> pollers_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> all_woken_{false};
  std::atomic<bool> fetcher_asleep_{false};
  std::mutex sleep_mutex_;
  int tokens_ = 0;  // wakes sent to single threads and not yet taken
  std::condition_variable wake_, fetcher_wake_;
};

void run(int src_w, int src_h, PixelFormat format, const Source& source, Image& out,
         const ResampleOptions& options, const RowsDone* rows_done) {
  const int out_w = out.width(), out_h = out.height();
  // Strips at least 64 pixels wide, about three per thread so that no thread
  // waits long for the last ones, and no more threads than strips.
  const int wanted = thread_count(options.threads);
  const int strips = std::clamp(out_w / 64, 1, wanted == 1 ? 1 : 3 * wanted);
  const int threads = std::min(wanted, strips);
  Taps h, v;
  try {
    h = make_taps(src_w, out_w, 8);
    v = make_taps(src_h, out_h, 1);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "out of memory resampling to " + std::to_string(out_w) + "x" + std::to_string(out_h));
  }
  // The weights are computed as the strips need them, on all threads: they
  // take a sine per tap.
  Pipeline pipeline(src_w, src_h, format, source, out, std::move(h), std::move(v), strips, rows_done);
  parallel_run(
      threads, threads - 1, [&](int i, int) { pipeline.work(i + 1, threads, false); },
      [&] { pipeline.work(0, threads, true); });
  // Every row is made: say so once more, whatever the threads said last.
  if (rows_done) (*rows_done)(out_h);
}

Image run(int src_w, int src_h, PixelFormat format, const Source& source, int out_w, int out_h,
          const ResampleOptions& options) {
  check_request(src_w, src_h, format, out_w, out_h);
  Image out(out_w, out_h, format);
  run(src_w, src_h, format, source, out, options, nullptr);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. Entry points

Image resample(const Image& src, int width, int height, const ResampleOptions& options) {
  // The rows are already in memory: each band is a view into the image.
  const Source source{[&src](int y, int, int) { return Band{src.row(y), src.stride()}; }, 0};
  return run(src.width(), src.height(), src.format(), source, width, height, options);
}

void resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows, Image& out,
                   const RowsDone& rows_done, const ResampleOptions& options) {
  check_request(src_width, src_height, format, out.width(), out.height());
  if (out.format() != format) throw Error(ErrorKind::malformed, "resampling: the output's pixel format differs from the source's");
  // Spare buffers let the calling thread read on while a strip or two lag
  // behind (their thread held back by the system): up to 16 bands in
  // flight within kStreamBudget, and at least 3.
  const std::size_t stride = std::size_t(src_width) * format.bytes_per_pixel();
  const int band_rows = std::min(src_height, kStreamBandRows);
  const int count = int(std::clamp<std::size_t>(kStreamBudget / (stride * std::size_t(band_rows)), 3, 16));
  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(count));
  const Source source{[&](int, int count, int buffer) {
                        std::vector<std::uint8_t>& memory = buffers[std::size_t(buffer)];
                        if (memory.size() < stride * std::size_t(count)) {
                          try {
                            memory.resize(stride * std::size_t(count));
                          } catch (const std::bad_alloc&) {
                            throw Error(ErrorKind::too_big, "out of memory reading a " + std::to_string(src_width) +
                                                                "x" + std::to_string(src_height) + " image");
                          }
                        }
                        read_rows(memory.data(), stride, count);
                        return Band{memory.data(), stride};
                      },
                      count, band_rows};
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
