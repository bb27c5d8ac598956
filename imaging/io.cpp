// FIXME: placeholder until opening and writing land.
#include "imaging/io.h"

#include "imaging/error.h"

namespace imaging {

std::unique_ptr<Decoder> open_image(const std::string&) { throw Error(ErrorKind::unsupported, "not built yet"); }
Image decode(Decoder&) { throw Error(ErrorKind::unsupported, "not built yet"); }
const Codec* codec_for_path(std::string_view) { return nullptr; }
Image convert_for(const Codec&, const Image&) { return {}; }
void write_image(const std::string&, const Image&, std::span<const std::uint8_t>) {
  throw Error(ErrorKind::unsupported, "not built yet");
}

}  // namespace imaging
