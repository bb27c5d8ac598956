// Opening images by their content and writing them by their name; the one
// place where pixels are converted to what an encoder can hold.
#include "imaging/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "imaging/error.h"
#include "imaging/exif.h"
#include "imaging/limits.h"
#include "imaging/path.h"
#include "imaging/replace.h"
#include "text/text.h"

namespace imaging {

std::unique_ptr<Decoder> open_image(const std::string& path) {
  File file = open_regular(path);
  std::uint8_t head[kSniffBytes];
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  // The err line already names the file, so the system's words stand alone.
  if (std::ferror(file.get())) throw_errno("", errno);
  const std::span<const std::uint8_t> first(head, got);
  for (const Codec& codec : codecs()) {
    if (!codec.sniff(first)) continue;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) throw_errno("", errno);
    return codec.open(std::move(file));
  }
  throw Error(ErrorKind::unsupported, "cannot identify image file");
}

std::uint64_t opening_bytes(const std::string& path) {
  File file;
  try {
    file = open_regular(path);
  } catch (const Error&) {
    return 0;
  }
  const std::int64_t size = file_size(file.get());
  if (size < 0) return 0;
  std::uint8_t head[kSniffBytes];
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  for (const Codec& codec : codecs()) {
    if (!codec.sniff({head, got})) continue;
    if (codec.opening_bytes && std::fseek(file.get(), 0, SEEK_SET) == 0) {
      return codec.opening_bytes(file.get(), std::uint64_t(size));
    }
    break;
  }
  return std::min<std::uint64_t>(std::uint64_t(size), kMaxExifBytes);
}

Image decode(Decoder& decoder) {
  const Header& h = decoder.header();
  Image image(h.width, h.height, h.pixels);
  decoder.read_rows(image.data(), image.stride(), h.height);
  return image;
}

const Codec* codec_for_path(std::string_view path) {
  const std::string_view ext = suffix_of(base_name(path));
  if (ext.empty()) return nullptr;
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    for (std::string_view known : kFormats[i].extensions) {
      if (text::equal_nocase(known, ext)) return &codecs()[i];
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Checks before the work: the output against its format's row (codec.h),
// then what the job holds against the budget.

std::uint64_t check_job(const Header& source, std::int64_t width, std::int64_t height, std::string_view out_path) {
  // The output's own size first, with the words of the side limit.
  check_sides(width, height);
  const std::string doing = "writing " + std::string(base_name(out_path)) + ": ";
  const Codec* codec = codec_for_path(out_path);
  if (!codec) throw Error(ErrorKind::unsupported, doing + "unknown file extension");
  const std::string name(codec->name);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width > codec->max_side || height > codec->max_side) {
    throw Error(ErrorKind::too_big, doing + name + " holds at most " + std::to_string(codec->max_side) +
                                        " pixels a side, and the output is " + size);
  }
  const PixelFormat stored = codec->writable(source.pixels);
  const std::uint64_t w = std::uint64_t(width), h = std::uint64_t(height);
  if (codec->stored_bytes && codec->stored_bytes(w, h, stored.bytes_per_pixel()) > codec->max_stored_bytes) {
    throw Error(ErrorKind::too_big, doing + "the image data of a " + size + " " + name + " would be over " +
                                        std::string(codec->stored_limit));
  }

  // The EXIF block, where the format keeps it whole.
  const std::span<const std::uint8_t> exif = source.exif;
  if (codec->exif == ExifKept::whole_block && !exif.empty()) {
    if (exif.size() > codec->max_exif) {
      throw Error(ErrorKind::too_big, doing + "the EXIF block of " + std::to_string(exif.size()) + " bytes is over the " +
                                          std::to_string(codec->max_exif) + " bytes " + name + " can carry");
    }
    if (codec->exif_needs_tiff_header && !starts_tiff_header(exif)) {
      throw Error(ErrorKind::unsupported, doing + name + " carries only an EXIF block that starts with a TIFF header "
                                                         "(II or MM), and this one does not");
    }
  }

  // What the job holds whole: the resized image in the source's format, its
  // converted copy where the encoder takes another, what the encoder holds
  // besides, what the decoder holds, and the EXIF block (in the decoder's
  // library, the header and the job's own copy).
  std::uint64_t held = w * h * source.pixels.bytes_per_pixel();
  if (stored != source.pixels) held += w * h * stored.bytes_per_pixel();
  held += w * h * codec->encoder_bytes_per_pixel;
  held += source.held_bytes;
  held += 3 * std::uint64_t(exif.size());
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  check_budget(held, "resizing to " + size +
                         (source.held_bytes == 0 ? std::string()
                                                 : ", with the " + std::to_string((source.held_bytes + kMiB - 1) / kMiB) +
                                                       " MiB the decoder holds whole,"));
  return held;
}

// ---------------------------------------------------------------------------
// Conversions
//
// Every output sample is a fraction num / den of full scale, computed exactly
// in integers from the source samples, and rounded once to the target depth:
// round(num * tmax / den). With 16-bit sources num stays below 2^42 and the
// product below 2^58.

namespace {

// The full scales are template arguments, and each formula has its own
// constant denominator, so that the divisions compile to multiplications.
template <std::uint64_t max, std::uint64_t tmax>
struct Converter {
  PixelFormat from, to;

  template <std::uint64_t den>
  static std::uint64_t round_to_target(std::uint64_t num) {
    return (num * tmax + den / 2) / den;
  }

  std::uint64_t sample(const std::uint8_t* row, std::size_t i) const {
    if constexpr (max == 65535) {
      return reinterpret_cast<const std::uint16_t*>(row)[i];
    } else {
      return row[i];
    }
  }

  // Gray or RGB at the target depth from `colours` (1 or 3) fractions over den.
  template <std::uint64_t den>
  void finish(const std::uint64_t num[3], int colours, std::uint64_t out[3]) const {
    if (to.model == ColorModel::gray || to.model == ColorModel::gray_alpha) {
      // Rec. 601 luma, the usual weights for turning colour into gray.
      out[0] = colours == 1 ? round_to_target<den>(num[0])
                            : round_to_target<1000 * den>(299 * num[0] + 587 * num[1] + 114 * num[2]);
    } else {
      for (int k = 0; k < 3; ++k) out[k] = round_to_target<den>(num[colours == 1 ? 0 : k]);
    }
  }

  // The colour of one source pixel at the target depth, with alpha
  // composited over white when the target has no alpha channel.
  void colour(const std::uint8_t* row, std::size_t x, std::uint64_t out[3]) const {
    const std::size_t i = x * std::size_t(from.channels());
    std::uint64_t num[3];
    if (from.model == ColorModel::cmyk) {
      // Ink amounts to light: each colour is what its ink and black leave.
      const std::uint64_t k = max - sample(row, i + 3);
      for (int c = 0; c < 3; ++c) num[c] = (max - sample(row, i + c)) * k;
      finish<max * max>(num, 3, out);
      return;
    }
    const int colours = from.model == ColorModel::gray || from.model == ColorModel::gray_alpha ? 1 : 3;
    for (int c = 0; c < colours; ++c) num[c] = sample(row, i + c);
    if (from.has_alpha() && !to.has_alpha()) {
      const std::uint64_t a = sample(row, i + colours);
      for (int c = 0; c < colours; ++c) num[c] = num[c] * a + max * (max - a);
      finish<max * max>(num, colours, out);
    } else {
      finish<max>(num, colours, out);
    }
  }

  void convert_row(const std::uint8_t* src, std::uint8_t* dst, int width) const {
    const int tn = to.channels();
    for (int x = 0; x < width; ++x) {
      std::uint64_t out[4];
      if (from.model == ColorModel::cmyk && to.model == ColorModel::cmyk) {
        // Ink stays ink: only the depth changes.
        for (int k = 0; k < 4; ++k) out[k] = round_to_target<max>(sample(src, std::size_t(x) * 4 + k));
      } else {
        colour(src, std::size_t(x), out);
      }
      if (to.has_alpha()) {
        const std::size_t ai = std::size_t(x) * from.channels() + (from.channels() - 1);
        out[tn - 1] = from.has_alpha() ? round_to_target<max>(sample(src, ai)) : tmax;
      }
      for (int k = 0; k < tn; ++k) {
        const std::size_t i = std::size_t(x) * tn + k;
        if constexpr (tmax == 65535) {
          reinterpret_cast<std::uint16_t*>(dst)[i] = std::uint16_t(out[k]);
        } else {
          dst[i] = std::uint8_t(out[k]);
        }
      }
    }
  }
};

}  // namespace

Image convert_for(const Codec& codec, const Image& image) {
  const PixelFormat from = image.format();
  const PixelFormat to = codec.writable(from);
  if (to == from) return {};
  if (to.model == ColorModel::cmyk && from.model != ColorModel::cmyk) {
    throw Error(ErrorKind::unsupported, std::string(codec.name) + " cannot hold this image: no conversion to CMYK");
  }
  Image out(image.width(), image.height(), to);
  if (from.depth == 32) {
    if (to.depth == 32) {
      throw Error(ErrorKind::unsupported, std::string(codec.name) + " cannot hold this image: no conversion of floats");
    }
    // Floats become 16-bit samples first, row by row: 0.0 to 1.0 onto the
    // full range, below black, above white; then as any 16-bit image.
    const PixelFormat wide{from.model, 16};
    std::unique_ptr<std::uint16_t[]> row(new std::uint16_t[std::size_t(image.width()) * std::size_t(wide.channels())]);
    const std::size_t samples = std::size_t(image.width()) * std::size_t(wide.channels());
    const auto run = [&](const auto& converter) {
      for (int y = 0; y < image.height(); ++y) {
        const float* in = reinterpret_cast<const float*>(image.row(y));
        std::uint16_t* to16 = to == wide ? reinterpret_cast<std::uint16_t*>(out.row(y)) : row.get();
        for (std::size_t i = 0; i < samples; ++i) {
          const float f = in[i];
          to16[i] = !(f > 0.0f) ? 0 : f >= 1.0f ? 65535 : std::uint16_t(f * 65535.0f + 0.5f);
        }
        if (to16 == row.get()) {
          converter.convert_row(reinterpret_cast<const std::uint8_t*>(row.get()), out.row(y), image.width());
        }
      }
    };
    to.depth == 16 ? run(Converter<65535, 65535>{wide, to}) : run(Converter<65535, 255>{wide, to});
    return out;
  }
  const auto run = [&](const auto& converter) {
    for (int y = 0; y < image.height(); ++y) converter.convert_row(image.row(y), out.row(y), image.width());
  };
  if (from.depth == 16) {
    to.depth == 16 ? run(Converter<65535, 65535>{from, to}) : run(Converter<65535, 255>{from, to});
  } else {
    to.depth == 16 ? run(Converter<255, 65535>{from, to}) : run(Converter<255, 255>{from, to});
  }
  return out;
}

void write_image(const std::string& path, const Image& image, std::span<const std::uint8_t> exif) {
  write_image(path, image, exif, [&](const RowsMade& made) { made(image.height()); });
}

void write_image(const std::string& path, const Image& image, std::span<const std::uint8_t> exif,
                 const std::function<void(const RowsMade& made)>& make) {
  const std::string doing = "writing " + std::string(base_name(path));
  const Codec* codec = codec_for_path(path);
  if (!codec) throw Error(ErrorKind::unsupported, doing + ": unknown file extension");
  if (image.empty()) throw Error(ErrorKind::malformed, doing + ": the image is empty");
  // An encoder that keeps nothing of the EXIF block is given none.
  const std::span<const std::uint8_t> block = codec->exif == ExifKept::none ? std::span<const std::uint8_t>{} : exif;

  if (!codec->start_writer || codec->writable(image.format()) != image.format()) {
    make([](int) {});
    Image converted;
    try {
      converted = convert_for(*codec, image);
    } catch (const Error& e) {
      throw Error(e.kind(), doing + ": " + e.what());
    }
    const Image& pixels = converted.empty() ? image : converted;
    replace_file(path, [&](std::FILE* out) { codec->encode(pixels, block, out); });
    return;
  }

  // A failed write passes through `make` as WriteFailed and is thrown again
  // as it was, for replace_file to word. Whatever else `make` throws is its
  // own failure, even after a failed write, and passes replace_file as
  // Abandoned, so that its words stay as they were.
  struct WriteFailed {
    std::exception_ptr cause;
  };
  struct Abandoned {
    std::exception_ptr cause;
  };
  try {
    replace_file(path, [&](std::FILE* out) {
      const std::unique_ptr<RowWriter> writer = codec->start_writer(image, block, out);
      int rows_made = 0;
      try {
        make([&](int rows) {
          try {
            writer->take(rows);
          } catch (...) {
            throw WriteFailed{std::current_exception()};
          }
          rows_made = rows;
        });
      } catch (const WriteFailed& failed) {
        std::rethrow_exception(failed.cause);
      } catch (...) {
        throw Abandoned{std::current_exception()};
      }
      // A file short of rows must not take the place of the old one.
      if (rows_made < image.height()) throw std::logic_error(doing + ": the image was written without all its rows");
      writer->finish();
    });
  } catch (const Abandoned& abandoned) {
    std::rethrow_exception(abandoned.cause);
  }
}

}  // namespace imaging
