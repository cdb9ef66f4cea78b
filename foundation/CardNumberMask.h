// Card numbers never reach a log: the one masking rule of the traffic logs
// and the system tracer, applied to a byte stream that arrives in pieces.
//
// The rule. A card number has 13 to 19 digits; a longer run may hold one,
// so every run of 13 or more digits keeps only its last four digits visible:
// - Text: decimal digits, written either as one run or as groups of four to
//   twelve digits joined by a single blank or dash ("4111 1111 1111 1111",
//   "3782-822463-10005"); only the digits are masked, each becomes '*'. A
//   group of fewer than four digits ends the run before it; a run of 13 or
//   more digits is a number of its own, not joined to its neighbours.
//   Amounts, dates, addresses and serial numbers of fewer than 13 digits
//   stay as they are.
// - Packed BCD, in bytes that are not text: a run of bytes that each hold
//   two decimal digits, high half first, of which the last may hold one
//   digit and the filler F; each masked digit becomes the half byte F. A run
//   made only of printable characters (tab, 0x20 to 0x7E) is text, left to
//   the text rule, so that "pqrstuvwxy" or " 12345678 " stay as they are; a
//   run with any other byte (below 0x20, or 0x80 to 0x99) is BCD, from the
//   last kBcdWindow bytes before that byte on. So a packed number whose
//   every byte happens to be a printable character, with printable
//   characters or no BCD around it, reads as text and is not masked.
// Both forms are masked in the same bytes: text first, so masked digits
// ('*', 0x2A) end any BCD run.
//
// Pieces. A run may go on in the next piece of the same stream, so the
// last bytes of a piece are undecided until the next piece (or the end of
// the stream) shows whether the run goes on. At most kMaxUndecided bytes are
// undecided at any time: within a run of 13 or more digits everything but
// the last four digits is masked at once.
#ifndef KX_FOUNDATION_CARDNUMBERMASK_H
#define KX_FOUNDATION_CARDNUMBERMASK_H

#include <cstddef>
#include <cstdint>
#include <string>

class TCardNumberMask {
 public:
  // A text stream (lines of text rather than bytes of a transfer): a run of
  // printable characters at the end of a piece is text at once, so that a
  // line does not wait for the next one only because it ends in letters.
  explicit TCardNumberMask(bool textStream = false) : textStream(textStream) {}

  static constexpr uint32_t kMinDigits = 13;    // the shortest card number
  static constexpr uint32_t kShownDigits = 4;   // left visible at the end of a run
  static constexpr uint32_t kShownFirst = 6;    // a decision may leave readable at its start
  static constexpr uint64_t kBcdWindow = 24;    // printable BCD bytes looked back on
  static constexpr uint64_t kMaxUndecided = 64;

  // Masks the new bytes of the stream and, where they decide it, undecided
  // bytes of earlier pieces. bytes holds the stream positions [base,
  // base + length); base is at most Undecided() and base + length at least
  // Seen(), so the caller keeps every undecided byte until it is decided.
  // Only positions from Undecided() on are ever changed.
  void Scan(unsigned char* bytes, uint64_t base, size_t length);
  // The stream ended, or goes on in a way that no run continues across
  // (another kind of event came): every held byte is decided as it stands.
  // bytes as for Scan, over at least the undecided positions.
  void End(unsigned char* bytes, uint64_t base, size_t length);
  // Every undecided position is decided now, while a run may still go on:
  // of each run no more digits stay readable than a card number may show
  // (its first kShownFirst and last kShownDigits), so that whatever follows,
  // no number ends up with more; the rule goes on from there, and a later
  // piece of the same run is masked as part of it. bytes as for End.
  void Decide(unsigned char* bytes, uint64_t base, size_t length);

  // Positions scanned so far.
  uint64_t Seen() const { return seen; }
  // The first position a later byte may still change; Seen() when none.
  uint64_t Undecided() const;

 private:
  struct TextRun {
    bool inRun = false;
    bool afterSeparator = false;  // the last byte was a blank or dash after a group of four or more
    uint64_t start = 0;           // the run's first digit
    uint64_t groupStart = 0;      // the current group's first digit
    uint64_t maskedTo = 0;        // digits before this position are masked
    uint64_t confirmedEnd = 0;    // after the last digit of a group of four or more
    uint32_t confirmed = 0;       // digits in groups of four or more
    uint32_t beforeGroup = 0;     // confirmed digits before the current group
    uint32_t group = 0;           // digits of the current group
  };
  struct BcdRun {
    bool inRun = false;
    bool binary = false;    // holds a byte that is not a printable character
    uint64_t start = 0;     // the run's first byte
    uint64_t window = 0;    // the run's first byte still held: printable runs are held kBcdWindow back
    uint32_t digits = 0;
    uint32_t masked = 0;    // digits of the run masked so far (from the start)
  };

  void ScanText(unsigned char* bytes, uint64_t base, uint64_t position);
  void ScanBcd(unsigned char* bytes, uint64_t base, uint64_t position);
  void MaskText(unsigned char* bytes, uint64_t base);
  void MaskBcd(unsigned char* bytes, uint64_t base, uint32_t upTo);
  void EndBcd();
  uint64_t TextUndecided() const;
  uint64_t BcdUndecided() const;

  bool textStream;
  uint64_t seen = 0;     // positions the text rule has scanned
  uint64_t bcdSeen = 0;  // positions the BCD rule has scanned: it trails the text rule's decisions
  uint64_t decidedTo = 0;  // positions before this one were decided by Decide
  TextRun text;
  BcdRun bcd;
};

// The whole text masked as one stream that ends with it.
std::string MaskCardNumbers(const std::string& text);

#endif  // KX_FOUNDATION_CARDNUMBERMASK_H
