#pragma once
// The inner loops of the resampler, one row at a time, compiled once for
// AVX2 with FMA (resample_avx2.cpp) and once for any x86-64 or other CPU
// (resample_generic.cpp); resample.cpp picks one set at run time.
//
// Intermediate samples are single-precision floats, premultiplied by alpha
// where the format has one, and neither rounded nor clamped between the two
// passes. A source row is first spread into one plane per channel, so that
// every output sample of the horizontal pass is a dot product of contiguous
// weights and contiguous samples.

#include <cstddef>
#include <cstdint>

#include "imaging/image.h"

namespace imaging::resample_detail {

struct RowKernels {
  // Source row (width pixels of the format) to one float plane per channel,
  // planes `plane_stride` floats apart, alpha premultiplied.
  void (*to_planes)(const void* src, int width, float* planes, std::size_t plane_stride);
  // Source row to interleaved floats, alpha premultiplied: the horizontal
  // pass when the width does not change.
  void (*to_floats)(const void* src, int width, float* out);
  // The horizontal pass: out[x * channels + c] is the dot product of
  // `vectors` * 8 weights at weights + x * vectors * 8 with plane c from
  // starts[x] - offset on (the planes begin at source column `offset`).
  // Planes must hold that many readable (finite) floats past each start;
  // weights past a pixel's last tap are 0.
  void (*horizontal)(const float* planes, std::size_t plane_stride, int out_width, const int* starts, int offset,
                     const float* weights, int vectors, float* out);
  // The vertical pass: out[i] = sum over t of weights[t] * rows[t][i], for i
  // below `floats`, a multiple of 32.
  void (*vertical)(const float* const* rows, const float* weights, int taps, int floats, float* out);
  // Interleaved floats to samples of the format: alpha divided out (colour 0
  // where alpha rounds to 0), rounded to nearest and clamped.
  void (*store)(const float* in, int width, void* dst);
};

// Throws nothing; the format has 1 to 4 channels of 8 or 16 bits, or of
// float (depth 32).
RowKernels generic_kernels(PixelFormat format);
RowKernels avx2_kernels(PixelFormat format);

}  // namespace imaging::resample_detail
