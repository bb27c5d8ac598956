// FIXME: placeholder until the TIFF codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".tif", ".tiff"};

bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 4 && (std::memcmp(head.data(), "II*\0", 4) == 0 || std::memcmp(head.data(), "MM\0*", 4) == 0); }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "TIFF is not supported yet"); }

PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "TIFF is not supported yet");
}

}  // namespace

const Codec& tiff_codec() {
  static const Codec codec{Format::tiff, "TIFF", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
