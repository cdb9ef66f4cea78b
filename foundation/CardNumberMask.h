// Card data never reaches a log: the one masking rule of the traffic logs
// and the system tracer, applied to a byte stream that arrives in pieces.
//
// The rule. A card number has 13 to 19 digits:
// - Text: decimal digits, written either as one run or as groups of four to
//   twelve digits joined by one separator: a blank, a tab, '-', '+', '.',
//   '/' or "%20" ("4111 1111 1111 1111", "3782-822463-10005",
//   "4111+1111+1111+1111"). Every run of 13 or more digits keeps only its
//   last four digits visible; each masked digit becomes '*'. A group of
//   fewer than four digits ends the run before it; a group of 13 or more is
//   a number of its own, not joined to its neighbours. Amounts, dates,
//   addresses and serial numbers of fewer than 13 digits stay as they are.
// - Packed (BCD): bytes that each hold two decimal digits, high half first
//   (the last may hold one digit and the filler F, or the track-2 separator
//   D); and hex text of such bytes, pairs of digits with one blank between
//   them ("5A 08 41 11 11 11 11 11 11 11"; without blanks it is a run of
//   text digits). Here only 13 to 19 consecutive digits that pass the Luhn
//   check and do not begin with 0 are a card number, so that amounts, dates
//   and counters in packed form stay as they are. A packed number (not one
//   in hex text) counts where it lies among binary bytes: one of its
//   bytes, or the byte right before or after it, is no text character
//   (text: 0x20 to 0x7E, tab, CR, LF), so that words and numbers of plain
//   text that happen to read as packed digits stay as they are. All digits
//   of such a number but its last four are masked: a packed digit becomes
//   the half byte F, a hex digit '*'.
// - Track 2: after a card number directly followed by its separator ('=' or
//   'D' in text, the half byte D in packed form), the rest of the track
//   (expiry, service code, discretionary data) is masked up to the end
//   sentinel ('?' in text, F in packed form) or the end of its field (the
//   first character that is no digit, the first half byte that is no
//   decimal digit, or the longest track 2 of 37 characters).
// - Secrets: the values of the keys cvv, cvv2, cvc, cvc2, cid, pin,
//   pinblock, password, passwd and pwd (in any case) are masked whole, each
//   byte becoming '*': in JSON ("cvv":"893" gives "cvv":"***", "cvv": 893
//   gives "cvv": ***), and in URL queries and form bodies (cvv=893& gives
//   cvv=***&, the value ending at '&', '#', ';', a quote or white space). So
//   is the value of the header lines Authorization, Cookie and Set-Cookie,
//   from its first character after the colon to the end of the line.
// Secrets are masked first, then text digits and hex text, then packed
// digits in what those left, so masked bytes ('*', 0x2A) end any packed run.
//
// Pieces. A run may go on in the next piece of the same stream, so the
// last bytes of a piece are undecided until the next piece (or the end of
// the stream) shows whether the run goes on. At most kMaxUndecided bytes are
// undecided at any time: within a run of 13 or more digits everything but
// the last four digits is masked at once. A key and its value may be cut
// anywhere; values are masked as they come and never wait.
#ifndef KX_FOUNDATION_CARDNUMBERMASK_H
#define KX_FOUNDATION_CARDNUMBERMASK_H

#include <cstddef>
#include <cstdint>
#include <string>

class TCardNumberMask {
 public:
  // A text stream (lines of text rather than bytes of a transfer): a run of
  // packed-looking printable characters at the end of a piece is text at
  // once, so that a line does not wait for the next one only because it
  // ends in letters.
  explicit TCardNumberMask(bool textStream = false) : textStream(textStream) {}

  static constexpr uint32_t kMinDigits = 13;    // the shortest card number
  static constexpr uint32_t kMaxDigits = 19;    // the longest card number
  static constexpr uint32_t kShownDigits = 4;   // left visible at the end of a number
  static constexpr uint32_t kShownFirst = 6;    // a decision may leave readable at its start
  static constexpr uint32_t kTrack2Length = 37;  // characters of the longest track 2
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
  // what a later byte could still make part of a card number is masked, but
  // for as many digits as a number may show (its first kShownFirst), so
  // that whatever follows, no number ends up with more readable digits than
  // its first kShownFirst and last kShownDigits. The rule goes on from
  // there: a later piece of the same run is masked as part of it. One
  // exception: packed-looking text (a run of text characters with text
  // before it, "amount=1000", "pqrstuvwxy") stays as it is, so a packed
  // number of printable bytes alone, decided before its binary neighbour
  // comes, keeps its digits before the decision. bytes as for End.
  void Decide(unsigned char* bytes, uint64_t base, size_t length);

  // Positions scanned so far.
  uint64_t Seen() const { return seen; }
  // The first position a later byte may still change; Seen() when none.
  uint64_t Undecided() const;

 private:
  struct TextRun {
    bool inRun = false;
    bool afterSeparator = false;  // the last byte was a separator after a group of four or more
    uint8_t percent = 0;          // bytes of "%20" seen after a group of four or more
    bool tail = false;            // masking the rest of a track 2
    uint32_t tailLeft = 0;        // characters of the track that may still follow
    uint64_t start = 0;           // the run's first digit
    uint64_t sixthEnd = UINT64_MAX;  // after the run's kShownFirst-th digit
    uint64_t groupStart = 0;      // the current group's first digit
    uint64_t maskedTo = 0;        // digits before this position are masked
    uint64_t confirmedEnd = 0;    // after the last digit of a group of four or more
    uint32_t confirmed = 0;       // digits in groups of four or more
    uint32_t beforeGroup = 0;     // confirmed digits before the current group
    uint32_t group = 0;           // digits of the current group
    uint32_t digits = 0;          // digits of the run
    // Where the digits "20" of the run's last "%20" separators begin: they
    // are no digits of the number.
    static constexpr uint32_t kPercentRing = 4;
    uint64_t percentAt[kPercentRing] = {};
    uint32_t percents = 0;
    bool InSeparator(uint64_t position) const;
  };
  // Digits that are not text digits (packed half bytes, or hex pairs),
  // searched for numbers that pass the Luhn check. The last digits are kept
  // in a ring; a digit is located as position * 2, plus 1 for a low half.
  struct DigitRun {
    static constexpr uint32_t kRing = 32;
    bool inRun = false;
    bool closed = false;         // no digit joins any more; its last numbers are still to be found
    bool separator = false;      // closed by the track-2 separator in the low half of its last byte
    uint32_t count = 0;          // digits of the run
    uint32_t judged = 0;         // numbers ending at or before this many digits are found
    uint32_t numberEnd = 0;      // end of the last number found (0: none)
    uint32_t numberLength = 0;   // the shortest number found that ends there
    uint64_t start = 0;          // location of the first digit
    uint64_t where[kRing] = {};  // location of each digit
    unsigned char value[kRing] = {};
    // Luhn sums (mod 10) of the digits before each digit, one with the
    // digits at even indexes doubled and one with those at odd indexes:
    // the sum of any window is a difference of two.
    unsigned char evenDoubled[kRing] = {};
    unsigned char oddDoubled[kRing] = {};
  };
  // The track 2 after a packed card number: half bytes masked as they come.
  struct PackedTail {
    bool active = false;
    uint32_t left = 0;  // half bytes of the track that may still follow
  };
  // Hex text: pairs of digits with one blank between them.
  struct HexText {
    uint8_t state = 0;        // kHexIdle, kHexFirst, kHexPair, kHexBlank
    unsigned char previous = 0;
    unsigned char first = 0;  // the first digit of a pair
    uint64_t firstAt = 0;
  };
  // The key of a secret, or the header of one, and its value.
  struct Secret {
    static constexpr uint32_t kLongestName = 13;  // "authorization"
    uint8_t state = 0;          // see CardNumberMask.cpp
    bool quoted = false;        // the name began after a double quote
    bool lineStart = true;      // the name began at the start of a line
    bool escape = false;        // a backslash came in a JSON string
    uint32_t length = 0;        // of the name; kLongestName + 1: too long for any
    char name[kLongestName] = {};
  };

  // With nothing under way for the text rules (no key, run, track or hex
  // pair): passes over the bytes that begin nothing and the words that end
  // as no key, keeping what the next byte is judged after, and returns the
  // first byte the rules must see, or end.
  uint64_t SkipIdleBytes(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t end);
  bool ScanSecret(unsigned char b);
  void ScanText(unsigned char* bytes, uint64_t base, uint64_t position);
  void TextDigit(unsigned char* bytes, uint64_t base, uint64_t position);
  void ScanHex(unsigned char* bytes, uint64_t base, uint64_t position);
  // The packed rule from packedSeen up to to (packedSeen is the caller's).
  void ScanPackedTo(unsigned char* bytes, uint64_t base, uint64_t to);
  void ScanPacked(unsigned char* bytes, uint64_t base, uint64_t position);
  // With no packed run under way from from on: passes over the runs of
  // packed digits too short for a card number, which change nothing but
  // nonTextEnd, and returns the first byte ScanPacked must see (the start
  // of a run that may be long enough, or of one still open at to), or to.
  uint64_t SkipShortPackedRuns(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t to);
  bool PackedTailHalf(unsigned char* bytes, uint64_t base, uint64_t location);
  void StartRun(uint64_t position);
  void MaskText(unsigned char* bytes, uint64_t base);
  void MaskAt(unsigned char* bytes, uint64_t base, uint64_t location, bool packed);
  void AddDigit(DigitRun& run, uint64_t location, unsigned char value);
  // Finds the numbers that end at the digits not yet judged; binaryAfter:
  // as if the byte after the run's last digit were no text.
  void Judge(DigitRun& run, unsigned char* bytes, uint64_t base, bool packed, bool binaryAfter);
  void EndPacked();
  // The first digit of the run that a number not yet found may hold.
  static uint32_t FirstToDecide(const DigitRun& run);
  // The first digit such a number may begin with: a decision leaves
  // kShownFirst digits from there readable.
  static uint32_t ShownFrom(const DigitRun& run);
  void DecideRun(DigitRun& run, unsigned char* bytes, uint64_t base, bool packed);
  uint64_t TextUndecided() const;
  uint64_t RunUndecided(const DigitRun& run, uint64_t none) const;
  uint64_t TextDecided() const;
  // No byte that is no text from the one before position on.
  bool TextSoFar(uint64_t position) const;

  bool textStream;
  uint64_t seen = 0;        // positions the text rules have scanned
  uint64_t packedSeen = 0;  // positions the packed rule has scanned: it trails the text rules' decisions
  uint64_t decidedTo = 0;   // positions before this one were decided by Decide and never change
  uint64_t nonTextEnd = 0;  // after the last byte the packed rule saw that is no text character
  TextRun text;
  DigitRun hex;
  DigitRun packed;
  PackedTail tail;
  HexText hexText;
  Secret secret;
};

// The whole text masked as one stream that ends with it.
std::string MaskCardNumbers(const std::string& text);

#endif  // KX_FOUNDATION_CARDNUMBERMASK_H
