/*
 * Turns decoded TIFF samples into delivered pixels in two stages. make_plan checks a Layout once,
 * throws on what cannot be converted, and works out whatever stays the same from pixel to pixel:
 * the delivered format, a table of levels, the palette and libtiff's colour tables. convert_row
 * and ycbcr_units then only read that Plan and repeat none of its checks, so their indexing and
 * divisions rely on a plan that make_plan returned. convert_row fetches stored values through raw,
 * maps integer output through level, the palette or libtiff, and undoes premultiplication last.
 * ycbcr_units handles packed YCbCr, where several pixels share one Cb and Cr.
 */
#include "imaging/formats/tiff_convert.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "imaging/error.h"

namespace imaging::tiff {

// libtiff's YCbCr conversion keeps its tables right after the struct.
constexpr std::size_t kYCbCrBytes = sizeof(TIFFYCbCrToRGB) + 4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) +
                                    3 * 256 * sizeof(std::int32_t) + 64;

// Owned by the Plan through a shared pointer to const, so copies of a plan share one set. ycbcr
// points into ycbcr_storage and lives exactly as long as it; it stays null unless the layout is
// YCbCr, and cielab stays zeroed unless it is CIE L*a*b*.
struct ColourTables {
  std::unique_ptr<std::uint8_t[]> ycbcr_storage;
  TIFFYCbCrToRGB* ycbcr = nullptr;
  TIFFCIELabToRGB cielab{};
};

namespace {

[[noreturn]] void unsupported(const std::string& what) {
  throw Error(ErrorKind::unsupported, "reading TIFF: " + what + " is not supported");
}

template <typename T>
T load(const std::uint8_t* p) {
  // Copied rather than read through a cast pointer, since p is a plain byte address that need not
  // be aligned for T. The bytes are taken in the machine's own order.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Divides by alpha with rounding: value 64 at alpha 128 and max 255 gives (64 * 255 + 64) / 128 =
// 128. A value above its alpha would pass max and is held there. With 16-bit inputs the largest
// sum is 65535 * 65535 + 32767, which still fits in 32 bits.
std::uint32_t unpremultiply(std::uint32_t value, std::uint32_t alpha, std::uint32_t max) {
  if (alpha == 0) return 0;
  return std::min<std::uint32_t>(max, (value * max + alpha / 2) / alpha);
}

// The stored value of sample `index` of a row (or of a plane's row).
std::uint64_t raw(const Plan& plan, const std::uint8_t* base, std::size_t index) {
  // Returns the bare bit pattern: signed values are not sign-extended and floats are not decoded,
  // which is left to level and the callers.
  switch (plan.bits) {
    case 8: return base[index];
    case 16: return load<std::uint16_t>(base + 2 * index);
    case 32: return load<std::uint32_t>(base + 4 * index);
    case 64: return load<std::uint64_t>(base + 8 * index);
    default: {
      // Packed, most significant bit first: a 24-bit window holds any
      // sample of up to 16 bits, wherever it starts within a byte.
      const std::size_t bit = index * std::size_t(plan.bits);
      // For 12-bit samples, index 1 starts at bit 12, so p is base + 1 and the shift is 24 - 4 -
      // 12 = 8. Three bytes are loaded even when the sample ends in the first, which is why a row
      // must be readable 2 bytes past its last sample.
      const std::uint8_t* p = base + bit / 8;
      const std::uint32_t window = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
      return window >> (24 - bit % 8 - std::size_t(plan.bits)) & ((1u << plan.bits) - 1);
    }
  }
}

// A stored value at the delivered depth (8 or 16 bits). Integers of 32 and
// 64 bits are scaled from their full range; floats (of CMYK) map 0.0 to 1.0
// onto the full range, clamped.
std::uint32_t level(const Plan& plan, std::uint64_t value) {
  // The table has an entry for each of the 2^bits patterns that raw can return, so the index needs
  // no check. It is filled only for integers of up to 16 bits; the branches below serve the rest.
  if (!plan.levels.empty()) return plan.levels[std::size_t(value)];
  if (plan.sample_format == SAMPLEFORMAT_IEEEFP) {
    const double f = plan.bits == 32 ? double(std::bit_cast<float>(std::uint32_t(value))) : std::bit_cast<double>(value);
    if (!(f > 0)) return 0;  // NaN too
    // Testing for 1 first also catches infinity and keeps the conversion to an integer in range.
    // The 0.5 rounds: 0.5 becomes 32767.5 + 0.5 = 32768 at 16 bits.
    return f >= 1 ? plan.out_max : std::uint32_t(f * plan.out_max + 0.5);
  }
  if (plan.bits == 32) {
    // Flipping the top bit moves the signed range onto the unsigned one: the most negative value
    // becomes 0, and zero becomes the middle.
    if (plan.sample_format == SAMPLEFORMAT_INT) value ^= 0x80000000u;
    return std::uint32_t((value + 32767) / 65537);  // 65535 * 65537 = 2^32 - 1
  }
  if (plan.sample_format == SAMPLEFORMAT_INT) value ^= std::uint64_t{1} << 63;
  // Keeps 17 bits and rounds the lowest away. The largest value gives 131071, then 131072 >> 1 =
  // 65536, one too many, hence the limit of 65535.
  return std::uint32_t(std::min<std::uint64_t>(65535, ((value >> 47) + 1) >> 1));
}

}  // namespace

Plan make_plan(const Layout& l) {
  Plan plan;
  if (l.samples < 1 || l.samples > kMaxSamplesPerPixel) unsupported(std::to_string(l.samples) + " samples per pixel");
  plan.samples = l.samples;
  plan.bits = l.bits;
  plan.sample_format = l.sample_format;
  // With a single sample the two arrangements hold the same bytes, so it is treated as contiguous,
  // which also leaves it open to the row copy.
  plan.planar = l.planar && l.samples > 1;
  const int bits = l.bits;

  const bool integer = l.sample_format == SAMPLEFORMAT_UINT || l.sample_format == SAMPLEFORMAT_INT;
  const bool ieee = l.sample_format == SAMPLEFORMAT_IEEEFP;
  // raw depends on this list: any width without a case of its own there must be below 16 bits to
  // fit its window. Integers of 17 to 31 bits and 16-bit floats are therefore refused.
  if (!(integer && ((bits >= 1 && bits <= 16) || bits == 32 || bits == 64)) && !(ieee && (bits == 32 || bits == 64))) {
    unsupported(std::to_string(bits) + "-bit " + (ieee ? "floating-point" : integer ? "integer" : "complex") +
                " samples");
  }

  switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      plan.kind = Kind::gray;
      plan.inverted = l.photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB: plan.kind = Kind::rgb; plan.colours = 3; break;
    case PHOTOMETRIC_PALETTE: plan.kind = Kind::palette; break;
    case PHOTOMETRIC_SEPARATED:
      if (l.inkset != INKSET_CMYK) unsupported("a separated image with InkSet " + std::to_string(l.inkset));
      plan.kind = Kind::cmyk;
      plan.colours = 4;
      break;
    case PHOTOMETRIC_YCBCR: plan.kind = Kind::ycbcr; plan.colours = 3; break;
    case PHOTOMETRIC_CIELAB: plan.kind = Kind::cielab; plan.colours = 3; break;
    default: unsupported("photometric interpretation " + std::to_string(l.photometric));
  }
  // Gray and palette leave plan.colours at its default of 1; the checks from here on need both the
  // kind and that count settled.
  const Kind kind = plan.kind;
  if (plan.samples < plan.colours) {
    throw Error(ErrorKind::malformed, "reading TIFF: " + std::to_string(plan.samples) + " samples per pixel are too few");
  }
  if ((kind == Kind::palette || kind == Kind::ycbcr || kind == Kind::cielab) && (!integer || bits > 16)) {
    unsupported(std::to_string(bits) + "-bit samples in this photometric interpretation");
  }
  if ((kind == Kind::ycbcr || kind == Kind::cielab) && bits != 8) {
    unsupported(std::to_string(bits) + "-bit " + (kind == Kind::ycbcr ? "YCbCr" : "CIE L*a*b*") + " samples");
  }
  // Only the first extra sample can be the alpha; further extra samples
  // (and an unspecified first one) have no meaning we could keep.
  plan.alpha = plan.samples > plan.colours &&
               (l.first_extra == EXTRASAMPLE_ASSOCALPHA || l.first_extra == EXTRASAMPLE_UNASSALPHA);
  plan.associated = plan.alpha && l.first_extra == EXTRASAMPLE_ASSOCALPHA;

  // What is delivered. Gray and RGB floats stay floats; every other layout
  // is held in 8 or 16-bit integers.
  const bool eight = kind == Kind::palette || kind == Kind::ycbcr || kind == Kind::cielab || (integer && bits <= 8);
  plan.floats = ieee && (kind == Kind::gray || kind == Kind::rgb);
  const int depth = plan.floats ? 32 : eight ? 8 : 16;
  plan.out_max = eight ? 255 : 65535;
  ColorModel model = ColorModel::rgb;
  switch (kind) {
    case Kind::gray: model = plan.alpha ? ColorModel::gray_alpha : ColorModel::gray; break;
    // CMYK with alpha is delivered as RGBA, so convert_row has to fold the black into the other
    // three inks.
    case Kind::cmyk: model = plan.alpha ? ColorModel::rgba : ColorModel::cmyk; break;
    default: model = plan.alpha ? ColorModel::rgba : ColorModel::rgb; break;
  }
  plan.pixels = {model, depth};

  if (integer && bits <= 16) {
    // Every value's level, found once: scaled to the delivered depth,
    // signed values shifted by half the range so that the most negative is
    // black. Min-is-white is inverted in convert_row, not here, since the
    // alpha sample shares this table.
    const std::uint32_t max = (1u << bits) - 1;
    // For signed 8-bit samples sign is 0x80: the pattern 0x80 (-128) maps to level 0, 0x00 to 128
    // and 0x7F to 255.
    const std::uint32_t sign = l.sample_format == SAMPLEFORMAT_INT ? 1u << (bits - 1) : 0;
    plan.levels.resize(std::size_t(max) + 1);
    for (std::uint32_t v = 0; v <= max; ++v) {
      // Rounded to the nearest level: a 4-bit 7 gives (7 * 255 + 7) / 15 = 119. At 1 bit the two
      // levels are 0 and 255.
      plan.levels[v] = std::uint16_t((std::uint64_t(v ^ sign) * plan.out_max + max / 2) / max);
    }
  }
  if (kind == Kind::palette) {
    const std::size_t entries = std::size_t(1) << bits;
    // The exact size matters twice: the three runs below are found by pointer arithmetic, and
    // convert_row looks up any index of this bit width without a bounds check.
    if (l.colormap.size() != 3 * entries) {
      throw Error(ErrorKind::malformed, "reading TIFF: a palette image without a ColorMap");
    }
    const std::uint16_t* red = l.colormap.data();
    const std::uint16_t* green = red + entries;
    const std::uint16_t* blue = green + entries;
    // Some writers store 8-bit values in the 16-bit map; libtiff's own
    // reader takes a map with no value over 255 as such, and so do we.
    const bool wide = std::any_of(l.colormap.begin(), l.colormap.end(), [](std::uint16_t v) { return v > 255; });
    plan.palette.resize(entries * 3);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint16_t rgb[3] = {red[i], green[i], blue[i]};
      for (int c = 0; c < 3; ++c) {
        // The separate runs are interleaved into RGB triples. One value over 255 anywhere makes
        // the whole map 16-bit: an entry of 200 then becomes (200 * 255 + 32767) / 65535 = 1,
        // where otherwise it stays 200.
        plan.palette[i * 3 + std::size_t(c)] = std::uint8_t(wide ? (rgb[c] * 255u + 32767) / 65535 : rgb[c]);
      }
    }
  }
  auto tables = std::make_shared<ColourTables>();
  if (kind == Kind::ycbcr) {
    // A plain byte array, because the struct and the tables behind it must be one block. Such an
    // array from new is aligned for any ordinary object that fits in it, which the cast below
    // needs.
    tables->ycbcr_storage.reset(new std::uint8_t[kYCbCrBytes]);
    tables->ycbcr = reinterpret_cast<TIFFYCbCrToRGB*>(tables->ycbcr_storage.get());
    // Copied because libtiff's initialiser takes pointers to non-const floats, while the layout is
    // const.
    std::array<float, 3> coefficients = l.ycbcr_coefficients;
    std::array<float, 6> reference = l.reference_black_white;
    if (TIFFYCbCrToRGBInit(tables->ycbcr, coefficients.data(), reference.data()) < 0) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid YCbCr coefficients");
    }
    const auto valid = [](int s) { return s == 1 || s == 2 || s == 4; };
    if (!valid(l.ycbcr_h) || !valid(l.ycbcr_v)) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid YCbCr subsampling " + std::to_string(l.ycbcr_h) + "x" +
                                            std::to_string(l.ycbcr_v));
    }
    // convert_row reads every plane at the same x, which holds only when the chroma planes are as
    // wide as the luma plane.
    if (plan.planar && (l.ycbcr_h != 1 || l.ycbcr_v != 1)) unsupported("planar YCbCr with subsampling");
    // Set even for 1 x 1, so that a nonzero ycc_h marks packed data. Planar plans keep 0, and
    // ycbcr_units, which divides by ycc_h, must not be given one.
    if (!plan.planar) {
      plan.ycc_h = l.ycbcr_h;
      plan.ycc_v = l.ycbcr_v;
    }
  }
  if (kind == Kind::cielab) {
    // As libtiff's own reader shows it: on an sRGB display, relative to the
    // file's white point.
    static const TIFFDisplay srgb = {
        {{3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}},
        100.0F, 100.0F, 100.0F, 255, 255, 255, 1.0F, 1.0F, 1.0F, 2.4F, 2.4F, 2.4F};
    const auto [wx, wy] = l.white_point;
    // Written as a negation so that NaN is refused too. The layout's default of 0, 0 also ends
    // here, before the division by wy.
    if (!(wy > 0)) throw Error(ErrorKind::malformed, "reading TIFF: invalid white point");
    // The chromaticity turned into X, Y and Z with Y set to 100: x 0.3457 and y 0.3585 give about
    // 96.4, 100 and 82.5.
    float reference[3] = {wx / wy * 100.0F, 100.0F, (1.0F - wx - wy) / wy * 100.0F};
    if (TIFFCIELabToRGBInit(&tables->cielab, &srgb, reference) < 0) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid CIE L*a*b* white point");
    }
  }
  plan.tables = std::move(tables);
  // Rows may be copied only where the stored bytes already are the delivered ones. Float rows with
  // alpha are left out because convert_row limits the alpha, and an ignored extra sample rules it
  // out through the channel count: 8-bit RGB with an unspecified fourth sample has 3 channels but
  // 4 samples.
  plan.copy_rows = !plan.planar && (kind == Kind::gray || kind == Kind::rgb) &&
                   ((l.sample_format == SAMPLEFORMAT_UINT && bits == depth) || (plan.floats && bits == 32 && !plan.alpha)) &&
                   !plan.inverted && !plan.associated && plan.pixels.channels() == plan.samples;
  return plan;
}

void ycbcr_units(const Plan& plan, const std::uint8_t* data, std::uint32_t across, std::uint32_t columns,
                 std::uint32_t rows, std::uint8_t* out, std::size_t out_row) {
  const std::uint32_t h = std::uint32_t(plan.ycc_h), v = std::uint32_t(plan.ycc_v);
  // Rounded up, since a row of units covers the full strip or tile width with a padded last unit:
  // 5 pixels at h = 2 take 3 units. It must come from across, not columns, or each later row of
  // units would be read from the wrong place.
  const std::uint32_t units_across = (across + h - 1) / h;
  // At 2 x 2 a unit is 4 luma bytes, then Cb and Cr: 6 bytes.
  const std::size_t unit_bytes = std::size_t(h) * v + 2;
  for (std::uint32_t uy = 0; uy * v < rows; ++uy) {
    for (std::uint32_t ux = 0; ux * h < columns; ++ux) {
      const std::uint8_t* unit = data + (std::size_t(uy) * units_across + ux) * unit_bytes;
      const std::int32_t cb = unit[h * v], cr = unit[h * v + 1];
      // The second test in each loop drops the padding of units that reach past the wanted area.
      // With 5 columns and h = 2, the third unit writes only its first pixel in each line.
      for (std::uint32_t j = 0; j < v && uy * v + j < rows; ++j) {
        for (std::uint32_t i = 0; i < h && ux * h + i < columns; ++i) {
          std::uint32_t r, g, b;
          TIFFYCbCrtoRGB(plan.tables->ycbcr, unit[j * h + i], cb, cr, &r, &g, &b);
          std::uint8_t* pixel = out + std::size_t(uy * v + j) * out_row + std::size_t(ux * h + i) * 3;
          pixel[0] = std::uint8_t(r), pixel[1] = std::uint8_t(g), pixel[2] = std::uint8_t(b);
        }
      }
    }
  }
}

void convert_row(const Plan& plan, const std::uint8_t* const* rows, std::size_t width, std::uint8_t* out) {
  if (plan.copy_rows) {
    std::memcpy(out, rows[0], width * plan.pixels.bytes_per_pixel());
    return;
  }
  // Sample s of pixel x: in plane s at x, or interleaved in the one plane.
  const auto sample = [&](std::size_t x, int s) {
    // Interleaved samples are stepped by the file's count, not the delivered channels, so extra
    // samples that are not kept are passed over.
    return plan.planar ? raw(plan, rows[s], x) : raw(plan, rows[0], x * std::size_t(plan.samples) + std::size_t(s));
  };
  const int channels = plan.pixels.channels();
  const int colours = plan.colours;
  if (plan.floats) {
    // out must be aligned for float here, and for 16-bit integers in put below when the depth is
    // 16.
    float* dst = reinterpret_cast<float*>(out);
    const auto value = [&](std::size_t x, int s) {
      const std::uint64_t v = sample(x, s);
      return plan.bits == 32 ? std::bit_cast<float>(std::uint32_t(v)) : float(std::bit_cast<double>(v));
    };
    for (std::size_t x = 0; x < width; ++x) {
      float* o = dst + x * std::size_t(channels);
      // Alpha is coverage: held to 0 to 1 (NaN to 0), where colour may go
      // beyond black and white.
      const float stored = plan.alpha ? value(x, colours) : 1.0f;
      const float alpha = stored > 0.0f ? std::min(stored, 1.0f) : 0.0f;
      for (int k = 0; k < colours; ++k) {
        float v = value(x, k);
        if (plan.inverted) v = 1.0f - v;
        // A fully transparent pixel has no colour to recover, so it becomes 0 instead of a
        // division by zero. Otherwise 0.25 at alpha 0.5 gives 0.5.
        if (plan.associated) v = alpha > 0.0f ? v / alpha : 0.0f;
        o[k] = v;
      }
      if (plan.alpha) o[colours] = alpha;
    }
    return;
  }
  const bool sixteen = plan.pixels.depth == 16;
  // The index i counts delivered samples, not bytes, at either depth.
  const auto put = [&](std::size_t i, std::uint32_t v) {
    if (sixteen) {
      reinterpret_cast<std::uint16_t*>(out)[i] = std::uint16_t(v);
    } else {
      out[i] = std::uint8_t(v);
    }
  };
  const std::uint32_t max = plan.out_max;
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t o = x * std::size_t(channels);
    const std::uint32_t alpha = plan.alpha ? level(plan, sample(x, colours)) : max;
    std::uint32_t c[4] = {0, 0, 0, 0};
    // n is how many colour values the switch leaves in c: 3 unless the kind is gray or CMYK
    // without alpha.
    int n = 3;
    switch (plan.kind) {
      case Kind::gray:
        c[0] = level(plan, sample(x, 0));
        if (plan.inverted) c[0] = max - c[0];
        n = 1;
        break;
      case Kind::rgb:
        for (int k = 0; k < 3; ++k) c[k] = level(plan, sample(x, k));
        break;
      case Kind::palette: {
        // Looked up by the stored value itself; a level would already be scaled and would point at
        // the wrong entry.
        const std::uint8_t* entry = &plan.palette[std::size_t(sample(x, 0)) * 3];
        for (int k = 0; k < 3; ++k) c[k] = entry[k];
        break;
      }
      case Kind::cmyk: {
        for (int k = 0; k < 4; ++k) c[k] = level(plan, sample(x, k));
        if (!plan.alpha) {
          n = 4;
          break;
        }
        // With alpha it becomes RGBA: each colour is what its ink and
        // black leave of the light.
        const std::uint64_t light = max - c[3];
        // On a scale of 255, ink 55 under black 155 leaves 200 * 100 / 255, rounded to 78. Full
        // black leaves no light, so all three colours become 0.
        for (int k = 0; k < 3; ++k) c[k] = std::uint32_t(((max - c[k]) * light + max / 2) / max);
        break;
      }
      case Kind::ycbcr: {  // planar, not subsampled
        std::uint32_t r, g, b;
        // Stored bytes go in unscaled, as libtiff's tables are indexed by them.
        TIFFYCbCrtoRGB(plan.tables->ycbcr, std::uint32_t(sample(x, 0)), std::int32_t(sample(x, 1)),
                       std::int32_t(sample(x, 2)), &r, &g, &b);
        c[0] = r, c[1] = g, c[2] = b;
        break;
      }
      case Kind::cielab: {
        // L* is unsigned, a* and b* are signed bytes.
        float X, Y, Z;
        // raw gives 0 to 255, so the casts to a signed byte restore the sign: 255 becomes -1. The
        // const_cast is needed because libtiff declares the parameter non-const, while the plan
        // holds its tables as const.
        TIFFCIELabToXYZ(const_cast<TIFFCIELabToRGB*>(&plan.tables->cielab), std::uint32_t(sample(x, 0)),
                        std::int8_t(sample(x, 1)), std::int8_t(sample(x, 2)), &X, &Y, &Z);
        std::uint32_t r, g, b;
        TIFFXYZToRGB(const_cast<TIFFCIELabToRGB*>(&plan.tables->cielab), X, Y, Z, &r, &g, &b);
        c[0] = r, c[1] = g, c[2] = b;
        break;
      }
    }
    const bool unmultiply = plan.associated && plan.kind != Kind::cmyk;
    // Division by alpha comes after the conversion to the delivered colours, so for palette, YCbCr
    // and CIE L*a*b* it works on RGB values, not on stored ones.
    for (int k = 0; k < n; ++k) put(o + std::size_t(k), unmultiply ? unpremultiply(c[k], alpha, max) : c[k]);
    // Alpha goes in the last channel, right after the n colours, and is written as stored at the
    // delivered depth.
    if (plan.alpha) put(o + std::size_t(channels - 1), alpha);
  }
}

}  // namespace imaging::tiff
