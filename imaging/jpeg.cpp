// FIXME: placeholder until the JPEG codec lands; it only recognises the format.
#include <cstring>

#include "imaging/codec.h"
#include "imaging/error.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".jpg", ".jpeg"};

// The length is tested before any index is used, so a head of two bytes or fewer gives false.
bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF; }

std::unique_ptr<Decoder> open(File) { throw Error(ErrorKind::unsupported, "JPEG is not supported yet"); }

// An unchanged format makes convert_for return an empty image, which write_image takes as leave to
// use the original pixels.
PixelFormat writable(PixelFormat have) { return have; }

void encode(const Image&, std::span<const std::uint8_t>, std::FILE*) {
  throw Error(ErrorKind::unsupported, "JPEG is not supported yet");
}

}  // namespace

const Codec& jpeg_codec() {
  // Initialised once, even if several threads make the first call together.
  static const Codec codec{Format::jpeg, "JPEG", kExtensions, sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
