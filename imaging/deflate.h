#pragma once
// A zlib stream compressed in pieces on threads of their own while more input
// comes, as pigz does: each piece of the input is deflated on its own, primed
// with the 32 KiB of input before it, and all but the last end on a byte
// boundary, so that the pieces, one after the other, are one valid stream.
// The settings are zlib's own for the level and strategy given; the stream
// comes out a few hundred bytes longer than one deflated in one go, and
// decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace imaging {

class ChunkedDeflate {
 public:
  // `total` is how many input bytes will come, all told.
  ChunkedDeflate(std::size_t total, int level, int strategy);
  ~ChunkedDeflate();  // waits for the pieces still being compressed
  ChunkedDeflate(const ChunkedDeflate&) = delete;
  ChunkedDeflate& operator=(const ChunkedDeflate&) = delete;

  // Where the next `size` input bytes go (at most what is left of `total`);
  // commit() then hands them over.
  std::uint8_t* next(std::size_t size);
  void commit(std::size_t size);

  // Compresses what is left, waits for every piece and returns the whole
  // zlib stream, header and checksum included, as a list of parts. Throws
  // Error{too_big} when zlib runs out of memory.
  std::vector<std::vector<std::uint8_t>> finish();

 private:
  struct Piece {
    std::size_t begin = 0, end = 0;
    std::vector<std::uint8_t> out;
    unsigned long adler = 0;
    bool failed = false;
  };
  void start(std::size_t end, bool last);
  void compress(Piece& piece, bool last) const;
  void wait_for(std::size_t pieces_left);

  std::vector<std::uint8_t> input_;
  std::size_t filled_ = 0, started_ = 0;
  std::size_t piece_size_;
  int level_, strategy_;
  std::vector<Piece> pieces_;  // reserved up front: threads hold references
  std::vector<std::thread> threads_;
  std::size_t joined_ = 0;
  std::size_t max_threads_;
};

}  // namespace imaging
