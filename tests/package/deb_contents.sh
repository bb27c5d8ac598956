#!/usr/bin/env bash
# Checks the Debian package's fields and files: it is called ornavel, holds
# the program, its desktop files, its manual page and its copyright file and
# changelog under /usr and nothing else, its Depends names the package of
# every shared library the program links, as well as the ones it loads at
# run time, which no linker sees, and it recommends the window's fonts.
# Usage: deb_contents.sh DEB_DIR
set -euo pipefail

debs=("$1"/*.deb)
deb="${debs[0]}"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ "$(dpkg-deb -f "$deb" Package)" = ornavel ] || fail "Package is '$(dpkg-deb -f "$deb" Package)'"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] || fail "Maintainer '$maintainer' is not 'Name <address>'"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"

# The names in Depends, without versions or alternatives' bars.
depends="$(dpkg-deb -f "$deb" Depends)"
mapfile -t wanted < <(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | sed '/^$/d')
depends_on() {
  local name
  for name in "${wanted[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

# Tk's own scripts and tkdnd are loaded when the window starts.
for package in libtk8.6 libtcl8.6 tkdnd; do
  depends_on "$package" || fail "Depends lacks $package (loaded at run time): $depends"
done

recommends="$(dpkg-deb -f "$deb" Recommends)"
for package in fonts-open-sans fonts-inconsolata; do
  grep -qw -- "$package" <<<"$recommends" || fail "Recommends lacks $package (the window's fonts): $recommends"
done

files="$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$')"
for want in ./usr/bin/ornavel ./usr/share/applications/ornavel.desktop \
            ./usr/share/icons/hicolor/scalable/apps/ornavel.svg \
            ./usr/share/icons/hicolor/48x48/apps/ornavel.png \
            ./usr/share/man/man1/ornavel.1.gz \
            ./usr/share/doc/ornavel/copyright ./usr/share/doc/ornavel/changelog.gz; do
  grep -qxF -- "$want" <<<"$files" || fail "the package lacks $want"
done
grep -qE '^\./usr/share/metainfo/[^/]+\.metainfo\.xml$' <<<"$files" || fail "the package lacks its metainfo"
stray="$(grep -vE '^\./usr/(bin/ornavel|share/applications/ornavel\.desktop|share/icons/hicolor/[^/]+/apps/ornavel\.(png|svg)|share/man/man1/ornavel\.1\.gz|share/doc/ornavel/(copyright|changelog\.gz)|share/metainfo/[^/]+\.metainfo\.xml)$' <<<"$files" || true)"
[ -z "$stray" ] || fail "the package holds files that are not the program's: $stray"

# Every library the program links comes from a package that Depends names.
unpacked="$(mktemp -d)"
trap 'rm -rf -- "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# The copyright file in Debian's machine-readable form, under the project's
# MIT (Expat) licence; the changelog's latest entry is this version, signed
# by the maintainer; the manual page has the sections a user looks for.
doc="$unpacked/usr/share/doc/ornavel"
[ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no Expat (MIT) licence"
version="$(dpkg-deb -f "$deb" Version)"
changelog="$(zcat -- "$doc/changelog.gz")"
[ "$(head -n 1 <<<"$changelog")" = "ornavel ($version) unstable; urgency=medium" ] ||
  fail "the changelog's latest entry is '$(head -n 1 <<<"$changelog")', want version $version"
grep -qF -- " -- $maintainer  " <<<"$changelog" || fail "the changelog is not signed by the maintainer $maintainer"
sections="$(zcat -- "$unpacked/usr/share/man/man1/ornavel.1.gz" | sed -n 's/^\.SH //p' | tr -d '"')"
for section in NAME SYNOPSIS DESCRIPTION FORMATS "WHAT IS KEPT" FILES "EXIT STATUS"; do
  grep -qxF -- "$section" <<<"$sections" || fail "the manual page has no $section section"
done
owner() {
  # Debian 12 merges /lib into /usr/lib, and dpkg knows each file by the
  # name its package ships it under, so ask by both.
  local path="$1" other
  case "$path" in
    /usr/lib/*) other="${path#/usr}" ;;
    /lib/*) other="/usr$path" ;;
    *) other="$path" ;;
  esac
  { dpkg -S -- "$path" || dpkg -S -- "$other"; } 2>/dev/null | head -n 1 | cut -d: -f1
}
program="$unpacked/usr/bin/ornavel"
# ldd resolves every library as the loader would; the program's own NEEDED
# entries pick out the ones it links directly.
resolved="$(ldd -- "$program")"
while read -r library; do
  path="$(awk -v lib="$library" '$1 == lib && $2 == "=>" {print $3; exit}' <<<"$resolved")"
  if [ -z "$path" ] || [ "$path" = "not" ]; then
    fail "the program links $library, which this machine does not have"
    continue
  fi
  package="$(owner "$path")"
  [ -z "$package" ] && package="$(owner "$(readlink -f -- "$path")")"
  if [ -z "$package" ]; then
    fail "no installed package owns $path (linked as $library)"
  elif ! depends_on "$package"; then
    fail "the program links $library from $package, which Depends does not name: $depends"
  fi
done < <(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')

[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$deb") depends on the packages of all it links and loads"
