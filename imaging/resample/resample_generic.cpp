// The resampler's row kernels compiled for the baseline instruction set, for
// CPUs without AVX2 and FMA.
#include <cstddef>
#include <cstdint>

#include "imaging/resample/resample_kernels.h"

// The kernels return 32-byte vectors from inline functions of this file; GCC
// warns that without AVX their calling convention differs from an AVX
// build's, which matters only for functions called across files. (GCC
// reports it at the end of the file, so the pragma stays on to the end.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace imaging::resample_detail::generic {

typedef float v8sf __attribute__((vector_size(32)));
typedef float v8sf_u __attribute__((vector_size(32), aligned(4), may_alias));
typedef int v8si __attribute__((vector_size(32)));

inline v8sf madd(const v8sf& a, const v8sf& b, const v8sf& c) { return a * b + c; }
inline void store_u8(std::uint8_t* dst, const v8si& v) {
  for (int i = 0; i < 8; ++i) dst[i] = std::uint8_t(v[i]);
}
inline void store_u16(std::uint16_t* dst, const v8si& v) {
  for (int i = 0; i < 8; ++i) dst[i] = std::uint16_t(v[i]);
}
inline int rgb8_to_planes(const std::uint8_t*, int, float*, std::size_t) { return 0; }

#include "imaging/resample/resample_kernels.inc"

}  // namespace imaging::resample_detail::generic

namespace imaging::resample_detail {

RowKernels generic_kernels(PixelFormat format) { return generic::kernels(format); }

}  // namespace imaging::resample_detail
