#pragma once
// A zlib stream compressed in pieces on the shared pool while more input
// comes, as pigz does: each 128 KiB piece of the input is deflated on its
// own, primed with the 32 KiB of input before it, and all but the last end
// on a byte boundary, so that the pieces, one after the other, are one valid
// stream. The settings are zlib's own for the level and strategy given; the
// stream comes out a few hundred bytes longer than one deflated in one go,
// and decodes to the same bytes. The pieces depend only on the input, never
// on the threads, so the same input always gives the same stream.
//
// Memory holds the piece being filled and the few being compressed, not the
// whole input: each finished piece goes to the sink, in order, as soon as it
// and those before it are done.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "imaging/parallel.h"

namespace imaging {

class ChunkedDeflate {
 public:
  // Receives the stream in parts, in order: the zlib header comes with the
  // first, the checksum with the last. Called on the thread that calls
  // write() or finish().
  using Sink = std::function<void(std::span<const std::uint8_t> part)>;

  ChunkedDeflate(int level, int strategy, Sink sink);
  ~ChunkedDeflate();  // waits for the pieces still being compressed
  ChunkedDeflate(const ChunkedDeflate&) = delete;
  ChunkedDeflate& operator=(const ChunkedDeflate&) = delete;

  void write(const std::uint8_t* data, std::size_t size);

  // Compresses what is left and hands the rest of the stream to the sink.
  // Throws Error{too_big} when zlib runs out of memory, and whatever the
  // sink throws.
  void finish();

 private:
  struct Piece {
    std::vector<std::uint8_t> input;  // the dictionary, then the piece's own bytes
    std::size_t dictionary = 0;
    std::size_t length = 0;  // the piece's own bytes
    bool last = false;
    std::vector<std::uint8_t> out;
    unsigned long adler = 0;
  };
  void start(bool last);
  void hand_over_oldest();

  int level_, strategy_;
  Sink sink_;
  Piece filling_;
  std::deque<std::pair<std::unique_ptr<Piece>, Task>> compressing_;
  bool header_written_ = false;
  unsigned long adler_;
};

}  // namespace imaging
