#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into BUILD/corpus/<target>/:
# small valid files of each format and layout, made by our own encoders
# (BUILD/make_seeds) and by ImageMagick, a few damaged copies of them, and
# hand-made inputs for the resampler, the drop data and the width text.
# Nothing is downloaded, and nothing is written into the source tree.
#
#   fuzz/seeds.sh BUILD
set -euo pipefail

build=$1
corpus=$build/corpus
mkdir -p "$corpus"/{bmp,gif,jpeg,png,tiff,webp,resample,drop,width}

"$build/make_seeds" "$corpus" >/dev/null

# ---------------------------------------------------------------------------
# ImageMagick's layouts, from one small picture with a graded alpha channel.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert rose: -resize '19x13!' "$work/rgb.png"
convert "$work/rgb.png" -alpha set -channel A -fx 'i/w' +channel "$work/rgba.png"

im() {  # im OUTPUT SOURCE OPTIONS...: OUTPUT is "<target>/<name>.<ext>"
  local out=$1 src=$2
  shift 2
  convert "$work/$src.png" "$@" "$work/out.${out##*.}"
  mv "$work/out.${out##*.}" "$corpus/${out%.*}"
}

im bmp/im_bmp3_24.bmp rgb -type TrueColor -define bmp:format=bmp3
im bmp/im_bmp2_24.bmp rgb -type TrueColor -define bmp:format=bmp2
im bmp/im_v5_32_alpha.bmp rgba
im bmp/im_pal8.bmp rgb -colors 200 -type Palette -define bmp:format=bmp3
im bmp/im_pal4.bmp rgb -colors 12 -type Palette -define bmp:format=bmp3
im bmp/im_pal1.bmp rgb -monochrome -define bmp:format=bmp3
im bmp/im_rle8.bmp rgb -colors 60 -type Palette -compress RLE -define bmp:format=bmp3
im bmp/im_rgb565.bmp rgb -define bmp:subtype=RGB565
im bmp/im_argb1555.bmp rgba -define bmp:subtype=ARGB1555

im gif/im_plain.gif rgb
im gif/im_interlaced.gif rgb -interlace GIF
im gif/im_transparent.gif rgba -channel A -threshold 50% +channel
im gif/im_two_colours.gif rgb -monochrome
convert "$work/rgb.png" \( "$work/rgb.png" -flip \) -delay 10 -loop 0 "$work/anim.gif"
mv "$work/anim.gif" "$corpus/gif/im_animated"

im jpeg/im_baseline.jpg rgb
im jpeg/im_progressive.jpg rgb -interlace JPEG
im jpeg/im_gray.jpg rgb -colorspace Gray
im jpeg/im_cmyk.jpg rgb -colorspace CMYK
im jpeg/im_444.jpg rgb -sampling-factor 1x1
im jpeg/im_restart.jpg rgb -define jpeg:restart-interval=1
im jpeg/im_arithmetic.jpg rgb -define jpeg:arithmetic-coding=true

im png/im_pal8.png rgb -define png:format=png8
im png/im_pal8_trns.png rgba -channel A -threshold 50% +channel -type PaletteAlpha
im png/im_rgb8.png rgb -define png:color-type=2
im png/im_rgba8.png rgba -define png:color-type=6
im png/im_rgb16.png rgb -depth 16 -define png:color-type=2
im png/im_rgba16.png rgba -depth 16 -define png:color-type=6
im png/im_gray1.png rgb -monochrome
im png/im_gray16.png rgb -colorspace Gray -depth 16
im png/im_gray_alpha.png rgba -colorspace Gray -define png:color-type=4
im png/im_interlaced.png rgba -interlace PNG

im tiff/im_none.tif rgb -compress None
im tiff/im_lzw.tif rgb -compress LZW
im tiff/im_zip_predictor.tif rgb -compress Zip -define tiff:predictor=2
im tiff/im_jpeg.tif rgb -compress JPEG
im tiff/im_packbits.tif rgb -compress RLE
im tiff/im_tiles.tif rgba -define tiff:tile-geometry=16x16
im tiff/im_palette.tif rgb -colors 30 -type Palette
im tiff/im_group4.tif rgb -monochrome -compress Group4
im tiff/im_gray16.tif rgb -colorspace Gray -depth 16
im tiff/im_rgba16.tif rgba -depth 16
im tiff/im_cmyk.tif rgb -colorspace CMYK
im tiff/im_planar.tif rgb -interlace Plane
im tiff/im_big_endian.tif rgb -define tiff:endian=msb
im tiff/im_strip_rows.tif rgb -define tiff:rows-per-strip=1
im tiff/im_float.tif rgb -define quantum:format=floating-point -depth 32

im webp/im_lossy.webp rgb
im webp/im_lossless.webp rgb -define webp:lossless=true
im webp/im_lossy_alpha.webp rgba
im webp/im_lossless_alpha.webp rgba -define webp:lossless=true
convert "$work/rgba.png" \( "$work/rgb.png" -flip \) -delay 10 -loop 0 "$work/anim.webp"
mv "$work/anim.webp" "$corpus/webp/im_animated"

# ---------------------------------------------------------------------------
# Damaged copies of a few seeds of each format: cut short, and one byte
# flipped in the header and in the data.
for format in bmp gif jpeg png tiff webp; do
  for seed in $(find "$corpus/$format" -maxdepth 1 -type f -name 'im_*' | sort | head -n 3); do
    size=$(stat -c %s "$seed")
    head -c $((size / 2)) "$seed" >"$seed.cut_half"
    head -c 40 "$seed" >"$seed.cut_40"
    for at in 20 $((size * 2 / 3)); do
      cp "$seed" "$seed.flip_$at"
      printf '\xff' | dd of="$seed.flip_$at" bs=1 seek="$at" conv=notrunc status=none
    done
  done
done

# ---------------------------------------------------------------------------
# The resampler: format, source width and height, target width and height,
# flags (1 constant, 8 read error, 16 bad size), then pixels.
seed() {  # seed TARGET NAME BYTES (printf format of the bytes)
  printf "$3" >"$corpus/$1/$2"
}
seed resample shrink_rgb8 '\x04\x20\x18\x08\x06\x00\x10\x80\xff\x33\x99'
seed resample enlarge_rgba16 '\x07\x05\x03\x40\x2f\x02\x00\xff\x00\x00\x10\x80'
seed resample constant_gray_alpha '\x02\x11\x09\x05\x30\x01\x7f\x00'
seed resample transparent_rgba '\x06\x10\x10\x07\x07\x00\x00\x00\x00\x00\xff\xff\xff\xff'
seed resample read_error_cmyk '\x08\x0c\x1f\x0c\x0a\x08\x05\x01\x02\x03'
seed resample bad_size '\x04\x04\x04\x04\x04\x10\x03'
# Float samples (bit 7 of the format): infinities, NaN, the largest float
# and mid-grey; and a constant colour under a denormal alpha.
seed resample float_rgb_infinities '\x86\x20\x18\x08\x06\x00\x00\x00\x80\x7f\x00\x00\x80\xff\x00\x00\xc0\x7f\xff\xff\x7f\x7f\x00\x00\x00\x3f'
seed resample float_rgba_denormal_alpha '\x88\x10\x10\x07\x07\x01\x00\x00\x00\x3f\x00\x00\x00\xc0\x00\x00\x40\x40\x98\xe3\x0a\x00'

# The width text, as typed.
for text in '1248' '  1248  ' '+1248' '1_248' '-5' '0' '12.5' '12px' '_1248' '1__248' '1248_' '' \
  '99999999999999999999999' '-9223372036854775808' $'\t42\n' '65535' '65536' $'1248\r' \
  $'1248\xc2\xa0' $'\xe3\x80\x801248\xe2\x80\x83' $'\xe2\x80\x8b1248' $'\xc2' $'\xef\xbc\x91\xef\xbc\x92'; do
  printf '%s' "$text" >"$corpus/width/$(printf '%s' "$text" | md5sum | cut -c1-12)"
done

# Drop data: uri lists as file managers send them, and Tcl lists of paths.
drop() {  # drop NAME TEXT
  printf '%s' "$2" >"$corpus/drop/$1"
}
drop uri_crlf $'file:///tmp/a.jpg\r\nfile:///tmp/My%20Photos/b.png\r\n'
drop uri_hosts $'file://localhost/x.gif\nfile://fuzzhost/y.tif\nfile://elsewhere/z.bmp\nfile:/w.webp\n'
drop uri_escapes $'# comment\nfile:///caf%C3%A9.jpg\nfile:///bad%zz%4.png\nfile:///nul%00.jpg\n'
drop uri_plain $'/tmp/plain name.jpg\rhttp://example.invalid/p.png\r'
drop tcl_braces '{/tmp/My Photos/a.jpg} /tmp/b.PNG {{/tmp/c.tiff}}'
drop tcl_quoting '/tmp/a\ b.jpg "/tmp/c d.jpeg" {[exec touch pwned].png} $env(HOME).gif'
drop tcl_names '.png x..png notes. /tmp/dir/ /tmp/Photo.JPG photo_resized.jpg'
drop tcl_unbalanced '{/tmp/open.jpg'

echo "seeds: $(find "$corpus" -type f | wc -l) files in $corpus"
