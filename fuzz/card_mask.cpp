// Fuzz target for the card-data mask, the one rule of every log. The first
// byte chooses a text stream or a transfer, how the stream is cut into
// pieces and after which pieces a decision is forced; the rest is the
// stream. Masked in pieces, handing over only the undecided bytes, a
// transfer must give what it gives masked whole; no decided byte may change afterwards,
// the bytes held stay within the bound, masking only ever writes '*' or
// sets half bytes to F, and no run of 13 to 19 digits survives whole.
#include <algorithm>
#include <string>

#include "FuzzSupport.h"
#include "foundation/CardNumberMask.h"

namespace {

using Bytes = FuzzInput::Bytes;

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

void CheckMasked(const Bytes& in, const Bytes& out) {
  FUZZ_CHECK(out.size() == in.size());
  size_t digitsInRow = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    FUZZ_CHECK(out[i] == in[i] || out[i] == '*' || (out[i] & in[i]) == in[i]);
    digitsInRow = IsDigit(out[i]) ? digitsInRow + 1 : 0;
    // A run of 13 to 19 digits that stood whole in the stream is a card
    // number: it never survives whole.
    const bool ends = i + 1 == in.size() || !IsDigit(in[i + 1]);
    const size_t first = i + 1 - digitsInRow;
    if (digitsInRow >= TCardNumberMask::kMinDigits && digitsInRow <= TCardNumberMask::kMaxDigits && ends &&
        (first == 0 || !IsDigit(in[first - 1]))) {
      FUZZ_CHECK(false);
    }
  }
}

// Masks the stream in pieces of 1 to 16 bytes chosen by step; with
// decideEvery, every that many pieces a decision is forced.
Bytes MaskInPieces(const Bytes& in, bool textStream, unsigned step, unsigned decideEvery) {
  Bytes bytes = in;
  TCardNumberMask mask(textStream);
  Bytes decided;  // the bytes decided so far, as they were when decided
  size_t end = 0;
  for (unsigned piece = 1; end < bytes.size(); ++piece) {
    end = std::min(bytes.size(), end + 1 + (piece * step) % 16);
    const uint64_t from = mask.Undecided();
    unsigned char* data = bytes.data() + from;
    const size_t length = end - static_cast<size_t>(from);
    if (decideEvery != 0 && piece % decideEvery == 0) {
      mask.Decide(data, from, length);
      FUZZ_CHECK(mask.Undecided() == end);
    } else {
      mask.Scan(data, from, length);
    }
    FUZZ_CHECK(mask.Seen() == end && mask.Seen() - mask.Undecided() <= TCardNumberMask::kMaxUndecided);
    FUZZ_CHECK(std::equal(decided.begin(), decided.end(), bytes.begin()));
    decided.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(mask.Undecided()));
  }
  const uint64_t from = mask.Undecided();
  mask.End(bytes.data() + from, from, bytes.size() - static_cast<size_t>(from));
  FUZZ_CHECK(std::equal(decided.begin(), decided.end(), bytes.begin()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t choice = input.Byte();
  const bool textStream = (choice & 1) != 0;
  const unsigned step = (choice >> 1) & 0x0F;
  const unsigned decideEvery = choice >> 5;
  const Bytes in = input.Rest();

  Bytes whole = in;
  TCardNumberMask mask(textStream);
  if (!whole.empty()) mask.End(whole.data(), 0, whole.size());
  CheckMasked(in, whole);

  // A text stream takes the end of each piece for the end of a line, so
  // only a transfer gives the same in pieces as whole.
  const Bytes pieces = MaskInPieces(in, textStream, step, 0);
  if (textStream) {
    CheckMasked(in, pieces);
  } else {
    FUZZ_CHECK(pieces == whole);
  }
  if (decideEvery != 0) CheckMasked(in, MaskInPieces(in, textStream, step, decideEvery));
  return 0;
}
