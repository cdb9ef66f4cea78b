// Scripting the far side of a connection for the fuzz targets: the bytes
// a peer sends, at once or in pieces with a pause (a Receive with nothing)
// after each.
#ifndef KX_FUZZ_SCRIPTEDPEER_H
#define KX_FUZZ_SCRIPTEDPEER_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "FakeConnection.h"

// piece 0: all the bytes at once.
inline void FeedInPieces(FakeLine& line, const std::vector<unsigned char>& bytes, size_t piece) {
  if (piece == 0) {
    line.Feed(bytes);
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t end = std::min(bytes.size(), at + piece);
    line.Feed(FakeLine::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    line.FeedResult(0);
  }
}

// Piece sizes that split every line end somewhere; the smallest are kept
// rare, since the readers parse what has arrived again at every arrival.
inline size_t PieceSize(unsigned char choice) {
  static const size_t kPieces[] = {1, 2, 3, 5, 8, 13, 64, 257};
  return kPieces[choice % (sizeof kPieces / sizeof kPieces[0])];
}

#endif  // KX_FUZZ_SCRIPTEDPEER_H
