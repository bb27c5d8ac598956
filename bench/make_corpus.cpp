// Makes the pictures of the whole-job benchmark (job_compare.py runs it on
// first use):
//
//   make_corpus FOLDER
//
// writes into FOLDER
//   photo-12mp.ppm, photo-24mp.ppm, photo-50mp.ppm,
//   small-640x480.ppm                               (for cjpeg to compress)
//   photo-12mp-rgb.png, photo-12mp-rgba.png, photo-12mp-rgb16.png,
//   photo-12mp-rgb16.tif, photo-12mp.webp,
//   small-800x600.png                               (through our own encoders,
//                                                    with their defaults)
//
// The pictures are one made-up scene at several sizes: a sky gradient over a
// rolling horizon, soft and hard-edged shapes, detail at every scale from a
// quarter of the frame down to a few pixels, and a fine sensor-like grain. A
// codec then meets what it meets on a photo: smooth areas, edges, texture and
// noise, rather than flat colour (which compresses to nothing) or white noise
// (which no photo is). Everything is computed from integer hashes, so the
// same sizes give the same bytes on every machine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image.h"
#include "imaging/io.h"

namespace {

using imaging::ColorModel;
using imaging::Image;

std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

double unit(std::uint32_t h) { return double(h >> 8) / double(1u << 24); }

// Smoothly interpolated lattice noise in [0, 1) with one lattice point every
// `cell` pixels.
double value_noise(double x, double y, double cell, std::uint32_t seed) {
  const double fx = x / cell, fy = y / cell;
  const double ix = std::floor(fx), iy = std::floor(fy);
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const auto at = [&](double dx, double dy) {
    return unit(hash(std::uint32_t(std::int64_t(ix + dx)), std::uint32_t(std::int64_t(iy + dy)), seed));
  };
  const double top = at(0, 0) + (at(1, 0) - at(0, 0)) * sx;
  const double bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * sx;
  return top + (bottom - top) * sy;
}

// Detail from `coarsest` pixels down to 2 pixels, each octave half as strong.
double texture(double x, double y, double coarsest, std::uint32_t seed) {
  double sum = 0, weight = 0, amplitude = 1;
  for (double cell = coarsest; cell >= 2.0; cell /= 2, amplitude *= 0.85, ++seed) {
    sum += amplitude * value_noise(x, y, cell, seed);
    weight += amplitude;
  }
  return sum / weight;
}

struct Pixel {
  double r, g, b, a;  // in [0, 1]
};

// The scene at (x, y) of a width x height frame.
Pixel scene(int x, int y, int width, int height) {
  const double u = (x + 0.5) / width, v = (y + 0.5) / height;
  const double scale = width / 4000.0;  // detail sizes follow the frame
  const double px = x / scale, py = y / scale;

  const double horizon = 0.45 + 0.08 * std::sin(u * 7.0) + 0.05 * (value_noise(px, 0, 600, 11) - 0.5);
  const double fine = texture(px, py, 512, 1);
  Pixel p;
  if (v < horizon) {
    // Sky: a gradient with soft clouds.
    const double cloud = std::clamp((texture(px, py * 2.2, 900, 21) - 0.48) * 3.0, 0.0, 1.0);
    p.r = 0.35 + 0.35 * v + 0.45 * cloud;
    p.g = 0.55 + 0.25 * v + 0.38 * cloud;
    p.b = 0.90 - 0.10 * v + 0.08 * cloud;
    p.r += 0.15 * (fine - 0.5) * cloud;
    p.g += 0.15 * (fine - 0.5) * cloud;
    p.b += 0.10 * (fine - 0.5) * cloud;
  } else {
    // Ground: fields of colour with strong texture.
    const double field = value_noise(px, py, 380, 31);
    const double grass = 0.6 + 1.2 * (fine - 0.5);
    p.r = (0.25 + 0.35 * field) * grass;
    p.g = (0.40 + 0.25 * (1 - field)) * grass;
    p.b = (0.12 + 0.10 * field) * grass;
  }
  // Hard-edged buildings along the horizon and a few soft discs.
  for (int k = 0; k < 14; ++k) {
    const double left = unit(hash(k, 1, 41)), w = 0.02 + 0.06 * unit(hash(k, 2, 41));
    const double top = horizon - 0.05 - 0.25 * unit(hash(k, 3, 41));
    if (u >= left && u < left + w && v >= top && v < horizon + 0.02) {
      const double shade = 0.3 + 0.5 * unit(hash(k, 4, 41));
      const bool window = (int(px / 23) + int(py / 31)) % 3 == 0;
      p.r = p.g = p.b = shade * (window ? 1.4 : 1.0) * (0.9 + 0.2 * fine);
      p.b += 0.05;
    }
  }
  for (int k = 0; k < 9; ++k) {
    const double cu = unit(hash(k, 5, 43)), cv = 0.55 + 0.4 * unit(hash(k, 6, 43));
    const double radius = 0.02 + 0.05 * unit(hash(k, 7, 43));
    const double d = std::hypot((u - cu) * width / height, v - cv) / radius;
    const double edge = std::clamp((1.0 - d) * 6.0, 0.0, 1.0);
    p.r += edge * (0.5 * unit(hash(k, 8, 43)) - 0.1);
    p.g += edge * (0.4 * unit(hash(k, 9, 43)) - 0.1);
    p.b += edge * (0.3 * unit(hash(k, 10, 43)) - 0.1);
  }
  // Vignetting, and an alpha that has transparent, translucent and opaque
  // areas.
  const double vignette = 1.0 - 0.35 * ((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5));
  p.r *= vignette;
  p.g *= vignette;
  p.b *= vignette;
  p.a = std::clamp((value_noise(px, py, 700, 51) - 0.3) * 2.5, 0.0, 1.0);
  return p;
}

// The scene as samples of `depth` bits, with grain of about 3 levels of 8
// bits (a photo at a moderate ISO).
Image render(int width, int height, ColorModel model, int depth) {
  Image image(width, height, {model, depth});
  const int channels = image.format().channels();
  const double max = depth == 16 ? 65535.0 : 255.0;
  const auto rows = [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < width; ++x) {
        const Pixel p = scene(x, y, width, height);
        const double values[4] = {p.r, p.g, p.b, p.a};
        const std::uint32_t h = hash(std::uint32_t(x), std::uint32_t(y), 97);
        const double luma_grain = (unit(h) + unit(hash(h, 1, 98)) - 1.0) * 8.0 / 255.0;
        for (int c = 0; c < channels; ++c) {
          double value = values[c];
          if (c < 3) value += luma_grain + (unit(hash(h, c, 99)) - 0.5) * 3.0 / 255.0;
          const double level = std::clamp(std::round(value * max), 0.0, max);
          const std::size_t i = std::size_t(x) * std::size_t(channels) + std::size_t(c);
          if (depth == 16) {
            reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(level);
          } else {
            image.row(y)[i] = std::uint8_t(level);
          }
        }
      }
    }
  };
  const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(rows, height * t / threads, height * (t + 1) / threads);
  for (auto& thread : pool) thread.join();
  return image;
}

void write_ppm(const std::string& path, const Image& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path);
  std::fprintf(file, "P6\n%d %d\n255\n", image.width(), image.height());
  const bool ok = std::fwrite(image.data(), 1, image.size_bytes(), file) == image.size_bytes();
  if (std::fclose(file) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  try {
    write_ppm(folder + "/photo-12mp.ppm", render(4000, 3000, ColorModel::rgb, 8));
    write_ppm(folder + "/photo-24mp.ppm", render(6000, 4000, ColorModel::rgb, 8));
    write_ppm(folder + "/photo-50mp.ppm", render(8660, 5773, ColorModel::rgb, 8));
    write_ppm(folder + "/small-640x480.ppm", render(640, 480, ColorModel::rgb, 8));
    const std::vector<std::uint8_t> no_exif;
    imaging::write_image(folder + "/photo-12mp-rgb.png", render(4000, 3000, ColorModel::rgb, 8), no_exif);
    imaging::write_image(folder + "/photo-12mp-rgba.png", render(4000, 3000, ColorModel::rgba, 8), no_exif);
    const Image deep = render(4000, 3000, ColorModel::rgb, 16);
    imaging::write_image(folder + "/photo-12mp-rgb16.png", deep, no_exif);
    imaging::write_image(folder + "/photo-12mp-rgb16.tif", deep, no_exif);
    imaging::write_image(folder + "/photo-12mp.webp", render(4000, 3000, ColorModel::rgb, 8), no_exif);
    imaging::write_image(folder + "/small-800x600.png", render(800, 600, ColorModel::rgb, 8), no_exif);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
