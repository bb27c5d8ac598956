#!/usr/bin/env bash
# Installs every Debian package that Ornavel needs to build, run and test.
# Idempotent: it asks apt only for what is missing, and refreshes the package
# lists only then. Groups beyond the default: "bench" (the tools the benchmark
# compares against), "fuzz" (clang and its sanitizer runtime), "windows" (the
# MinGW-w64 cross compilers, nasm for libjpeg-turbo's SIMD, Wine to run what
# they build, NSIS for the installer, zip, and inotifywait, which the
# installer's test waits for a dropped file's result with).
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libjpeg62-turbo-dev libpng-dev libwebp-dev libtiff-dev libgif-dev
  tcl8.6-dev tk8.6-dev
  # run: tkdnd, and the open counterparts of the window's fonts (Open Sans
  # for "Segoe UI", Inconsolata for "Consolas"), which the window tests use
  tkdnd fonts-open-sans fonts-inconsolata
  # test
  libgtest-dev xvfb xauth xdotool x11-utils x11-xserver-utils imagemagick python3-gi gir1.2-gtk-3.0
  desktop-file-utils
  # package checks: lintian on the .deb, appstreamcli on the metainfo
  lintian appstream
)
for group in "$@"; do
  case "$group" in
    bench) packages+=(libbenchmark-dev python3-pil libvips-tools imagemagick libjpeg-turbo-progs netpbm) ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix nasm wine64 nsis dpkg-dev xz-utils bzip2 zip inotify-tools) ;;
    *) echo "setup.sh: unknown group '$group' (known: bench, fuzz, windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
