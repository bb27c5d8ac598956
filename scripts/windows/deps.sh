#!/usr/bin/env bash
# Builds the libraries Ornavel links on Windows (zlib, libjpeg-turbo, libpng,
# giflib, libwebp, zstd, liblzma, LERC, libtiff, Tcl and Tk) for
# x86_64-w64-mingw32, from Debian's own source packages with Debian's
# patches applied, into a cache folder.
#
#   scripts/windows/deps.sh            prints the prefix, building it first
#                                      if the cache does not hold it yet
#
# The prefix is keyed by the source packages' versions and by this script
# and the toolchain file, so a new Debian update or a changed recipe builds
# afresh, and an unchanged one is reused. The machine's own apt sources are
# left as they are: apt reads a private source list and keeps its lists in
# the cache (Dir::Etc::sourcelist, Dir::State::Lists).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
toolchain="$here/mingw-w64.cmake"
cache="${ORNAVEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ornavel/windows}"
jobs="${JOBS:-$(nproc)}"
triple=x86_64-w64-mingw32
packages=(zlib libjpeg-turbo libpng1.6 giflib libwebp libzstd xz-utils lerc tiff tcl8.6 tk8.6)

log() { echo "windows deps: $*" >&2; }

# The archive's source packages, read through a list of our own.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
EOF
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root")
if [ -z "$(ls "$apt_dir/lists" | grep -v partial || true)" ] || [ -n "${ORNAVEL_WINDOWS_REFRESH:-}" ]; then
  log "reading Debian's source lists"
  apt-get "${apt_opts[@]}" update -qq
fi

versions=()
for p in "${packages[@]}"; do
  v="$(apt-cache "${apt_opts[@]}" showsrc "$p" | awk '/^Version:/ {print $2}' | sort -V | tail -1)"
  [ -n "$v" ] || { log "no source package $p"; exit 1; }
  versions+=("$p=$v")
done
key="$( { printf '%s\n' "${versions[@]}"; cat "$0" "$toolchain"; } | sha256sum | cut -c1-16)"
prefix="$cache/prefix-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build of a prefix at a time: two at once would share its folders.
exec 8>"$cache/.lock-$key"
flock 8
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
log "fetching ${versions[*]}"
apt-get "${apt_opts[@]}" source --download-only -qq "${versions[@]}" >/dev/null
for dsc in *.dsc; do
  dpkg-source --no-check -x "$dsc" >/dev/null
done
src() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -1; }

export ORNAVEL_WINDOWS_PREFIX="$prefix"
cmake_build() {  # folder, then its CMake options
  local dir="$1"; shift
  cmake -S "$dir" -B "$dir/build-win" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$dir/build-win.log" 2>&1 \
    || { tail -30 "$dir/build-win.log"; exit 1; }
  cmake --build "$dir/build-win" -j "$jobs" >>"$dir/build-win.log" 2>&1 \
    && cmake --install "$dir/build-win" >>"$dir/build-win.log" 2>&1 \
    || { tail -30 "$dir/build-win.log"; exit 1; }
}

log "zlib"
dir="$(src zlib)"
# Built by hand as libz.a, the one name the linkers below take statically
# (zlib's own CMake build names its static library otherwise, and Debian's
# source leaves out win32/Makefile.gcc).
(
  cd "$dir"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    $triple-gcc-posix -O2 -c "$f.c" -o "$f.o"
  done
  $triple-ar rcs libz.a ./*.o
)
install -D -m 644 "$dir/libz.a" "$prefix/lib/libz.a"
install -D -m 644 -t "$prefix/include" "$dir/zlib.h" "$dir/zconf.h"
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
Name: zlib
Description: zlib compression library
Version: ${versions[0]#*=}
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
EOF

log "libjpeg-turbo"
cmake_build "$(src libjpeg-turbo)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_SIMD=ON -DREQUIRE_SIMD=ON

log "libpng"
cmake_build "$(src libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"

# giflib has no build of its own for Windows: its library is eight C files.
log "giflib"
dir="$(src giflib)"
(
  cd "$dir"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $triple-gcc-posix -O2 -c "$f.c" -o "$f.o"
  done
  $triple-ar rcs libgif.a ./*.o
)
install -D -m 644 "$dir/libgif.a" "$prefix/lib/libgif.a"
install -D -m 644 "$dir/gif_lib.h" "$prefix/include/gif_lib.h"

log "libwebp"
cmake_build "$(src libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON

# Three more of libtiff's codec libraries, which Debian's libtiff has too.
# zstd without threads, which only its encoder uses.
log "zstd"
cmake_build "$(src libzstd)/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
# liblzma alone: told there is no getopt_long, xz's build makes none of its
# programs. That build writes no .pc file, and libtiff's names one.
log "liblzma"
dir="$(src xz-utils)"
cmake_build "$dir" -DHAVE_GETOPT_LONG=OFF
cat >"$prefix/lib/pkgconfig/liblzma.pc" <<EOF
prefix=$prefix
Name: liblzma
Description: General purpose data compression library
Version: ${dir##*/xz-utils-}
Libs: -L\${prefix}/lib -llzma
Cflags: -I\${prefix}/include
EOF
log "LERC"
cmake_build "$(src lerc)"

# libtiff with the codecs of Debian's libtiff but two: JBIG, whose library
# (JBIG-KIT) is under the GPL, which would bind the program it is linked
# into statically; and libdeflate, which decodes what zlib does, only
# faster. Files in any other codec are refused as unsupported.
log "libtiff"
cmake_build "$(src tiff)" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
  -Dtiff-deprecated=OFF -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dwebp=ON -Dlzma=ON -Dzstd=ON -Djbig=OFF \
  -Dlerc=ON -Dlibdeflate=OFF -Dold-jpeg=ON -Djpeg12=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"

# Tcl and Tk as DLLs beside the program, with their script libraries.
log "Tcl"
tcl="$(src tcl8.6)"
(cd "$tcl/win" && ./configure --host=$triple --prefix="$prefix" --enable-64bit --enable-threads \
   CC=$triple-gcc-posix >"$tcl/build-win.log" 2>&1 && make -j "$jobs" >>"$tcl/build-win.log" 2>&1 \
   && make install >>"$tcl/build-win.log" 2>&1) || { tail -30 "$tcl/build-win.log"; exit 1; }
log "Tk"
tk="$(src tk8.6)"
(cd "$tk/win" && ./configure --host=$triple --prefix="$prefix" --enable-64bit --enable-threads \
   --with-tcl="$tcl/win" CC=$triple-gcc-posix >"$tk/build-win.log" 2>&1 && make -j "$jobs" >>"$tk/build-win.log" 2>&1 \
   && make install >>"$tk/build-win.log" 2>&1) || { tail -30 "$tk/build-win.log"; exit 1; }

# What each library's licence asks to ship with its binaries: the source
# package's copyright file, which names every licence of its files.
for p in "${packages[@]}"; do
  install -D -m 644 "$(src "$p")/debian/copyright" "$prefix/share/licenses/$p/copyright"
done

printf '%s\n' "${versions[@]}" >"$prefix/VERSIONS"
touch "$prefix/.complete"
rm -rf "$work"
log "built into $prefix"
echo "$prefix"
