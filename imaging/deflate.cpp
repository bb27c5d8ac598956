#include "imaging/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "imaging/error.h"
#include "imaging/parallel.h"

namespace imaging {
namespace {

// Pieces of 128 KiB: small enough that a photo's worth of output rows keeps
// every core busy, large enough that priming each with the 32 KiB before it
// costs well under one percent of the compressed size.
constexpr std::size_t kPiece = std::size_t(128) << 10;
constexpr std::size_t kWindow = std::size_t(32) << 10;

// deflateInit2 with zlib's defaults but for a raw stream: the header and the
// checksum are written once for the whole stream, not per piece.
constexpr int kWindowBits = 15, kMemLevel = 8;

}  // namespace

ChunkedDeflate::ChunkedDeflate(std::size_t total, int level, int strategy)
    : input_(total), piece_size_(kPiece), level_(level), strategy_(strategy) {
  pieces_.reserve(total / piece_size_ + 2);
  max_threads_ = std::size_t(thread_count(0));
}

ChunkedDeflate::~ChunkedDeflate() { wait_for(0); }

std::uint8_t* ChunkedDeflate::next(std::size_t size) {
  if (size > input_.size() - filled_) throw Error(ErrorKind::malformed, "compressing: more input than announced");
  return input_.data() + filled_;
}

void ChunkedDeflate::commit(std::size_t size) {
  filled_ += size;
  // A piece starts once the input after it is in too, so that the last one
  // is never a stub.
  while (filled_ - started_ >= 2 * piece_size_) start(started_ + piece_size_, false);
}

void ChunkedDeflate::start(std::size_t end, bool last) {
  Piece& piece = pieces_.emplace_back();
  piece.begin = started_;
  piece.end = end;
  started_ = end;
  if (last && threads_.size() == joined_) {
    // Nothing else is being compressed: no thread is needed for it.
    compress(piece, true);
    return;
  }
  wait_for(max_threads_ - 1);
  threads_.emplace_back([this, &piece, last] { compress(piece, last); });
}

void ChunkedDeflate::wait_for(std::size_t pieces_left) {
  while (threads_.size() - joined_ > pieces_left) threads_[joined_++].join();
}

void ChunkedDeflate::compress(Piece& piece, bool last) const {
  const std::uint8_t* data = input_.data() + piece.begin;
  const std::size_t size = piece.end - piece.begin;
  piece.adler = adler32_z(adler32_z(0, nullptr, 0), data, size);
  z_stream z{};
  if (deflateInit2(&z, level_, Z_DEFLATED, -kWindowBits, kMemLevel, strategy_) != Z_OK) {
    piece.failed = true;
    return;
  }
  bool ok = true;
  if (piece.begin > 0) {
    const std::size_t dict = std::min(kWindow, piece.begin);
    ok = deflateSetDictionary(&z, data - dict, uInt(dict)) == Z_OK;
  }
  try {
    // A sync flush ends the piece on a byte boundary with an empty stored
    // block; the last piece finishes the stream.
    piece.out.resize(deflateBound(&z, uLong(size)) + 16);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = piece.out.data();
    z.avail_out = uInt(piece.out.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = (last ? result == Z_STREAM_END : result == Z_OK) && z.avail_in == 0;
    piece.out.resize(piece.out.size() - z.avail_out);
  }
  deflateEnd(&z);
  piece.failed = !ok;
}

std::vector<std::vector<std::uint8_t>> ChunkedDeflate::finish() {
  start(filled_, true);
  wait_for(0);
  // The zlib header: deflate with a 32 KiB window, the level's hint, and a
  // check value making the two bytes a multiple of 31.
  const int hint = level_ == Z_DEFAULT_COMPRESSION || level_ == 6 ? 2 : level_ < 2 ? 0 : level_ < 6 ? 1 : 3;
  const unsigned cmf = 0x78, flg = unsigned(hint) << 6;
  std::vector<std::vector<std::uint8_t>> stream;
  stream.push_back({std::uint8_t(cmf), std::uint8_t(flg + (31 - (cmf * 256 + flg) % 31))});
  unsigned long adler = adler32_z(0, nullptr, 0);
  for (Piece& piece : pieces_) {
    if (piece.failed) throw Error(ErrorKind::too_big, "compressing: zlib could not get the memory it needs");
    adler = adler32_combine(adler, piece.adler, z_off_t(piece.end - piece.begin));
    stream.push_back(std::move(piece.out));
  }
  stream.push_back({std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8), std::uint8_t(adler)});
  return stream;
}

}  // namespace imaging
