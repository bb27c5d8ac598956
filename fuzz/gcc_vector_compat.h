#pragma once
// Forced into the image library's sources in the fuzz build only. The
// resampler's kernels use GCC's vector extensions; clang has all of them
// but __builtin_shuffle, whose one- and two-vector forms are given here as
// plain lane-by-lane loops. The fuzz build checks behaviour, not speed.

#if defined(__clang__)

#include <cstddef>
#include <type_traits>

namespace ornavel_fuzz_compat {

template <class V>
constexpr std::size_t lanes = sizeof(V) / sizeof(std::remove_cvref_t<decltype(V{}[0])>);

template <class V, class M>
inline V shuffle(V a, M mask) {
  V out{};
  for (std::size_t i = 0; i < lanes<V>; ++i) out[i] = a[std::size_t(mask[i]) % lanes<V>];
  return out;
}

template <class V, class M>
inline V shuffle(V a, V b, M mask) {
  V out{};
  for (std::size_t i = 0; i < lanes<V>; ++i) {
    const std::size_t k = std::size_t(mask[i]) % (2 * lanes<V>);
    out[i] = k < lanes<V> ? a[k] : b[k - lanes<V>];
  }
  return out;
}

}  // namespace ornavel_fuzz_compat

#define __builtin_shuffle(...) ::ornavel_fuzz_compat::shuffle(__VA_ARGS__)

#endif
