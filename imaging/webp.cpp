// FIXME: placeholder until the WebP codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".webp"};

bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0; }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "WebP is not supported yet"); }

PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "WebP is not supported yet");
}

}  // namespace

const Codec& webp_codec() {
  static const Codec codec{Format::webp, "WebP", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
