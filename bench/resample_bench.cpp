// Times the Lanczos-3 resampler on photo-sized images, the way the resize job
// runs it: streamed on one thread, the source rows given in bands of 16, as
// the decoder hands them over (here from memory, at no cost).
//
//   resample_bench [Google Benchmark flags]
//   resample_bench --write-sources=FOLDER
//
// The second form writes the source pixels of every case to FOLDER as raw
// samples (rows top to bottom, 16-bit samples in the machine's byte order),
// one file per source named as in the benchmark names, so that another tool
// can be timed on exactly the same pixels (see pillow_resample.py).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/resample/resample.h"

namespace {

using imaging::ColorModel;
using imaging::Image;
using imaging::PixelFormat;

struct Source {
  const char* name;  // also the file name written by --write-sources
  int width, height;
  PixelFormat format;
};

const Source kSources[] = {
    {"rgb8_4000x3000", 4000, 3000, {ColorModel::rgb, 8}},
    {"rgba8_4000x3000", 4000, 3000, {ColorModel::rgba, 8}},
    {"rgb16_4000x3000", 4000, 3000, {ColorModel::rgb, 16}},
    {"rgb8_800x600", 800, 600, {ColorModel::rgb, 8}},
};
constexpr int kWidth = 1248, kHeight = 936;

// A photo-like picture: smooth gradients with fine noise on top, and an
// alpha that varies (fully transparent and opaque areas included), so that
// no shortcut for constant or opaque input could flatter the timings.
Image make_source(const Source& s) {
  Image image(s.width, s.height, s.format);
  const int channels = s.format.channels();
  const int max = s.format.depth == 16 ? 65535 : 255;
  std::uint32_t noise = 2463534242u;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double smooth = 0.5 + 0.25 * (double(x) / s.width - double(y) / s.height) + 0.2 * ((c * 37 + x / 97 + y / 61) % 5) / 4.0;
        double v = smooth * max + (int(noise % 33) - 16) * (max / 255.0);
        if (s.format.has_alpha() && c == channels - 1) v = (x * 3 / s.width) == 0 ? 0 : (x * 3 / s.width == 1 ? v : max);
        const int level = std::clamp(int(v), 0, max);
        const std::size_t i = std::size_t(x) * channels + c;
        if (s.format.depth == 16) {
          reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(level);
        } else {
          image.row(y)[i] = std::uint8_t(level);
        }
      }
    }
  }
  return image;
}

const Image& source(const Source& s) {
  static std::vector<Image> made(std::size(kSources));
  Image& image = made[std::size_t(&s - kSources)];
  if (image.empty()) image = make_source(s);
  return image;
}

void resample_streamed(benchmark::State& state, const Source* s) {
  const Image& src = source(*s);
  for (auto _ : state) {
    Image out(kWidth, kHeight, s->format);
    imaging::Resampler resampler(s->width, s->height, s->format, out);
    for (int y = 0; y < s->height; y += 16) resampler.push(src.row(y), src.stride(), std::min(16, s->height - y));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["Mpix/s"] = benchmark::Counter(double(s->width) * s->height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

int write_sources(const std::string& folder) {
  for (const Source& s : kSources) {
    const std::string path = folder + "/" + s.name + ".raw";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
      std::perror(path.c_str());
      return 1;
    }
    const Image& image = source(s);
    const bool ok = std::fwrite(image.data(), 1, image.size_bytes(), file) == image.size_bytes();
    if (std::fclose(file) != 0 || !ok) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string flag = "--write-sources=";
  if (argc == 2 && std::strncmp(argv[1], flag.c_str(), flag.size()) == 0) return write_sources(argv[1] + flag.size());

  for (const Source& s : kSources) {
    const std::string name = std::string("resample/") + s.name + "/" + std::to_string(kWidth) + "x" + std::to_string(kHeight);
    benchmark::RegisterBenchmark(name.c_str(), resample_streamed, &s)->Unit(benchmark::kMillisecond)->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
