// The resampler's row kernels compiled for AVX2 with FMA. Chosen at run time
// only on a CPU that has both (see resample.cpp); nothing else in the
// program is compiled for them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "imaging/resample/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace imaging::resample_detail::avx2 {

typedef float v8sf __attribute__((vector_size(32)));
typedef float v8sf_u __attribute__((vector_size(32), aligned(4), may_alias));
typedef int v8si __attribute__((vector_size(32)));

inline v8sf madd(const v8sf& a, const v8sf& b, const v8sf& c) { return _mm256_fmadd_ps(a, b, c); }

inline __m128i pack_u16(const v8si& v) {
  const __m256i i = __m256i(v);
  return _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
}
inline void store_u16(std::uint16_t* dst, const v8si& v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), pack_u16(v)); }
inline void store_u8(std::uint8_t* dst, const v8si& v) {
  const __m128i words = pack_u16(v);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
}

// Eight pixels at a time: their 24 bytes as 16 + 8, each channel's bytes
// gathered from both, widened to 32 bits and converted.
inline int rgb8_to_planes(const std::uint8_t* src, int width, float* planes, std::size_t ps) {
  const __m128i low[3] = {_mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                          _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                          _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)};
  const __m128i high[3] = {_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1),
                           _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1),
                           _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1)};
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 3 * x + 16));
    for (int c = 0; c < 3; ++c) {
      const __m128i bytes = _mm_or_si128(_mm_shuffle_epi8(a, low[c]), _mm_shuffle_epi8(b, high[c]));
      _mm256_storeu_ps(planes + std::size_t(c) * ps + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
  }
  return x;
}

#include "imaging/resample/resample_kernels.inc"

}  // namespace imaging::resample_detail::avx2

#pragma GCC pop_options

namespace imaging::resample_detail {

RowKernels avx2_kernels(PixelFormat format) { return avx2::kernels(format); }

}  // namespace imaging::resample_detail

#else

namespace imaging::resample_detail {

// Never chosen on a CPU without AVX2.
RowKernels avx2_kernels(PixelFormat format) { return generic_kernels(format); }

}  // namespace imaging::resample_detail

#endif
