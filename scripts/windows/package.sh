#!/usr/bin/env bash
# Makes the zip and the installer of a Windows build from what its install
# rules put in a folder (packaging/windows/CMakeLists.txt):
#
#   scripts/windows/package.sh BUILD DIST
#
# gives DIST/ornavel-VERSION-windows-x64.zip, the folder ornavel-VERSION/,
# and DIST/ornavel-VERSION-windows-x64-setup.exe, made by makensis from
# packaging/windows/ornavel.nsi. Every file has the time of the last commit
# (or SOURCE_DATE_EPOCH), and the zip lists them in byte order, so the same
# tree gives the same zip.
set -euo pipefail

build="$(cd "$1" && pwd)"
mkdir -p "$2"
dist="$(cd "$2" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "package.sh: $build is not a configured build" >&2; exit 1; }
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}"
# zip keeps local times, as DOS did; UTC makes them the same everywhere.
export TZ=UTC LC_ALL=C

name="ornavel-$version"
work="$build/package"
stage="$work/$name"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$stage" >/dev/null

# The installer's scripts below name every file in NSIS strings, where "$",
# quotes and backslashes mean something; the names the layout has need none.
if bad="$(cd "$stage" && find . -mindepth 1 | grep -v '^[./A-Za-z0-9_+-]*$')"; then
  echo "package.sh: file names NSIS would misread: $bad" >&2
  exit 1
fi
find "$stage" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +

zip_file="$dist/$name-windows-x64.zip"
rm -f "$zip_file"
(cd "$work" && find "$name" -type f | sort | zip -q -X -D "$zip_file" -@)

# install.nsh puts each folder's files in place; uninstall.nsh deletes the
# same files, then each folder, deepest first, if it is empty then.
(
  cd "$stage"
  for dir in $(find . -type d | sort); do
    win="${dir#.}"
    echo "SetOutPath \"\$INSTDIR${win//\//\\}\""
    for file in $(find "$dir" -maxdepth 1 -type f | sort); do
      echo "File \"$stage/${file#./}\""
    done
  done >"$work/install.nsh"
  for file in $(find . -type f | sort); do
    win="${file#.}"
    echo "Delete \"\$INSTDIR${win//\//\\}\""
  done >"$work/uninstall.nsh"
  for dir in $(find . -mindepth 1 -type d | sort -r); do
    win="${dir#.}"
    echo "RMDir \"\$INSTDIR${win//\//\\}\""
  done >>"$work/uninstall.nsh"
)
size_kb="$(find "$stage" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%d", (n + 1023) / 1024 }')"
setup="$dist/$name-windows-x64-setup.exe"
makensis -V2 -DVERSION="$version" -DFILES="$work" -DSIZE_KB="$size_kb" -DOUTFILE="$setup" \
  "$source_dir/packaging/windows/ornavel.nsi"
touch -d "@$epoch" "$zip_file" "$setup"
echo "$zip_file"
echo "$setup"
