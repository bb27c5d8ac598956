// FIXME: placeholder until the PNG codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".png"};

bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "PNG is not supported yet"); }

PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "PNG is not supported yet");
}

}  // namespace

const Codec& png_codec() {
  static const Codec codec{Format::png, "PNG", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
