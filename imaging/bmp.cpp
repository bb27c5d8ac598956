// FIXME: placeholder until the BMP codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".bmp"};

bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 2 && head[0] == 0x42 && head[1] == 0x4D; }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "BMP is not supported yet"); }

PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "BMP is not supported yet");
}

}  // namespace

const Codec& bmp_codec() {
  static const Codec codec{Format::bmp, "BMP", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
