// FIXME: placeholder until the resampler lands.
#include "imaging/resample.h"

#include "imaging/error.h"

namespace imaging {

Image resample(const Image&, int, int, const ResampleOptions&) { throw Error(ErrorKind::unsupported, "not built yet"); }
Image resample_rows(int, int, PixelFormat, const ReadRows&, int, int, const ResampleOptions&) {
  throw Error(ErrorKind::unsupported, "not built yet");
}

}  // namespace imaging
