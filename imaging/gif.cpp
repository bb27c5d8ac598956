// FIXME: placeholder until the GIF codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".gif"};

// The length test comes first because memcmp reads six bytes: a five-byte head gives false without
// being compared.
bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0); }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "GIF is not supported yet"); }

// Handing back the same format asks for no conversion: convert_for sees the two match and returns
// an empty image.
PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "GIF is not supported yet");
}

}  // namespace

const Codec& gif_codec() {
  // Built on the first call; later calls return the same object.
  static const Codec codec{Format::gif, "GIF", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
