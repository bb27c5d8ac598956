#include "imaging/formats/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "imaging/error.h"

namespace imaging {
namespace {

// Pieces of 128 KiB: small enough that a photo's worth of output rows keeps
// several cores busy, large enough that priming each with the 32 KiB before
// it costs well under one percent of the compressed size.
constexpr std::size_t kPiece = std::size_t(128) << 10;
constexpr std::size_t kWindow = std::size_t(32) << 10;
// Pieces compressed at once by one stream: enough to keep up with rows made
// at any pace, few enough that memory holds about a megabyte of them.
constexpr std::size_t kInFlight = 8;

// deflateInit2 with zlib's defaults but for a raw stream: the header and the
// checksum are written once for the whole stream, not per piece.
constexpr int kWindowBits = 15, kMemLevel = 8;

[[noreturn]] void out_of_memory() { throw Error(ErrorKind::too_big, "compressing: zlib could not get the memory it needs"); }

}  // namespace

ChunkedDeflate::ChunkedDeflate(int level, int strategy, Sink sink)
    : level_(level), strategy_(strategy), sink_(std::move(sink)), adler_(adler32_z(0, nullptr, 0)) {
  filling_.input.reserve(kWindow + kPiece);
}

ChunkedDeflate::~ChunkedDeflate() = default;  // each Task waits for its piece

void ChunkedDeflate::write(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A full piece is started only once more input comes, so that the last
    // one is known to be last.
    if (filling_.input.size() - filling_.dictionary == kPiece) start(false);
    const std::size_t take = std::min(size, kPiece - (filling_.input.size() - filling_.dictionary));
    filling_.input.insert(filling_.input.end(), data, data + take);
    data += take;
    size -= take;
  }
}

void ChunkedDeflate::start(bool last) {
  if (compressing_.size() == kInFlight) hand_over_oldest();
  auto piece = std::make_unique<Piece>(std::move(filling_));
  piece->last = last;
  piece->length = piece->input.size() - piece->dictionary;
  // The next piece is primed with the end of this one.
  filling_ = Piece{};
  const std::size_t dictionary = std::min(kWindow, piece->input.size());
  filling_.input.reserve(kWindow + kPiece);
  filling_.input.assign(piece->input.end() - std::ptrdiff_t(dictionary), piece->input.end());
  filling_.dictionary = dictionary;

  Piece* p = piece.get();
  const int level = level_, strategy = strategy_;
  Task task([p, level, strategy] {
    const std::uint8_t* data = p->input.data() + p->dictionary;
    const std::size_t size = p->input.size() - p->dictionary;
    p->adler = adler32_z(adler32_z(0, nullptr, 0), data, size);
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -kWindowBits, kMemLevel, strategy) != Z_OK) out_of_memory();
    bool ok = p->dictionary == 0 || deflateSetDictionary(&z, p->input.data(), uInt(p->dictionary)) == Z_OK;
    try {
      // A sync flush ends the piece on a byte boundary with an empty stored
      // block; the last piece finishes the stream.
      p->out.resize(deflateBound(&z, uLong(size)) + 16);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok) {
      z.next_in = const_cast<Bytef*>(data);
      z.avail_in = uInt(size);
      z.next_out = p->out.data();
      z.avail_out = uInt(p->out.size());
      const int result = deflate(&z, p->last ? Z_FINISH : Z_SYNC_FLUSH);
      ok = (p->last ? result == Z_STREAM_END : result == Z_OK) && z.avail_in == 0;
      p->out.resize(p->out.size() - z.avail_out);
    }
    deflateEnd(&z);
    if (!ok) out_of_memory();
    // The input is not needed any more: free it before the piece waits its turn.
    std::vector<std::uint8_t>().swap(p->input);
  });
  compressing_.emplace_back(std::move(piece), std::move(task));
}

void ChunkedDeflate::hand_over_oldest() {
  auto& [piece, task] = compressing_.front();
  task.wait();
  std::vector<std::uint8_t>& part = piece->out;
  if (!header_written_) {
    // The zlib header: deflate with a 32 KiB window, the level's hint, and a
    // check value making the two bytes a multiple of 31.
    const int hint = level_ == Z_DEFAULT_COMPRESSION || level_ == 6 ? 2 : level_ < 2 ? 0 : level_ < 6 ? 1 : 3;
    const unsigned cmf = 0x78, flg = unsigned(hint) << 6;
    part.insert(part.begin(), {std::uint8_t(cmf), std::uint8_t(flg + (31 - (cmf * 256 + flg) % 31))});
    header_written_ = true;
  }
  // adler32_combine needs the piece's length, which its own input had.
  adler_ = adler32_combine(adler_, piece->adler, z_off_t(piece->length));
  if (piece->last) {
    part.insert(part.end(), {std::uint8_t(adler_ >> 24), std::uint8_t(adler_ >> 16), std::uint8_t(adler_ >> 8),
                             std::uint8_t(adler_)});
  }
  const std::unique_ptr<Piece> done = std::move(piece);
  compressing_.pop_front();
  sink_(done->out);
}

void ChunkedDeflate::finish() {
  start(true);
  while (!compressing_.empty()) hand_over_oldest();
}

}  // namespace imaging
