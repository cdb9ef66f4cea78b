// Card data never reaches a log: the one masking rule of the traffic logs
// and the system tracer, applied to a byte stream that arrives in pieces.
//
// The rule. A card number has 13 to 19 digits, and it is taken for one only
// where it stands as card numbers stand; a stretch of digits inside a
// longer run of them, with nothing that marks it, is no card number, so
// that the numeric fields of payment messages (amounts, counters, times,
// codes side by side) stay as they are.
// - Text: decimal digits, either one run that stands whole between bytes
//   that are no digits (13 to 19 digits; a longer run is no card number),
//   or groups joined by one separator: a blank, a tab, '-', '+', '.', '/' or
//   "%20" ("4111 1111 1111 1111", "3782-822463-10005", "4111+1111+1111+1111").
//   Every group but the last has four to twelve digits; the last may have
//   fewer (4-4-4-4-3) and ends the run. A run of groups with 13 or more
//   digits keeps only its last four digits visible; a group of 13 or more is
//   a run of its own. A chunk-size line of a chunked HTTP body ("\r\n", one
//   to six hexadecimal digits, "\r\n") between two digits does not end a
//   run: its digits are no digits of the number. Inside a longer run, a
//   number counts where a length states it: an ISO 8583 LLVAR prefix at the
//   run's start (two digits, 13 to 19, followed by that many digits that
//   pass the Luhn check), or a track 2 (below) whose length prefix, 14 to
//   37, comes right before the number. Each masked digit becomes '*'.
// - Packed (BCD): bytes that each hold two decimal digits, high half first
//   (the last may hold one digit and the filler F, or the track-2
//   separator D). A packed number passes the Luhn check, does not begin
//   with 0 and counts where it lies among binary
//   bytes (one of its bytes, or the byte right before or after it, is no
//   text character: text is 0x20 to 0x7E, tab, CR, LF; a number after a
//   LLVAR or EMV 5A length needs no binary neighbour), and only where it
//   stands as one:
//   - after a length that states it: an ISO 8583 LLVAR prefix byte (BCD 13
//     to 19, the number's digit count; an odd count padded with a leading 0
//     or the trailing filler F), or an EMV tag 5A and its length byte (the
//     number's bytes, the last padded with F for an odd count);
//   - as a track 2's card number: right before the separator D, after the
//     track's length prefix (BCD, the number's digits plus one up to 37; or
//     EMV tag 57 and its length byte), or at the start of the run;
//   - as a whole run between bytes that are no packed digits, or at the
//     start of such a run of at most 21 digits. A run that holds a number
//     found after a length (tag 57 and its length byte are packed digits
//     and may begin the run) is that number's field and holds no other;
//     a run right after the rest of a track 2 that the text rules masked
//     went on from the track's digits and has no start of its own (ASCII
//     ISO 8583: the length of field 55 and its first tags after field 35).
//   Digit runs that pass no Luhn check are left as they are, whatever their
//   length. All digits of a packed number but its last four become the half
//   byte F.
// - Hex text: pairs of digits with one blank between them ("5A 08 41 11 11
//   11 11 11 11 11"; without blanks it is a run of text digits): 13 to 19
//   consecutive digits that pass the Luhn check and do not begin with 0, all
//   but the last four masked, each hex digit becoming '*'.
// - Track 2: after a card number directly followed by its separator ('=' or
//   'D' in text, the half byte D in packed form), the rest of the track
//   (expiry, service code, discretionary data) is masked up to the end
//   sentinel ('?' in text, F in packed form) or the end of its field (the
//   first character that is no digit, the first half byte that is no
//   decimal digit, or the longest track 2 of 37 characters).
// - Secrets: the values of the keys cvv, cvv2, cvc, cvc2, cid, pin,
//   pinblock, password, passwd, pwd, securitycode, cvv2code, authorization
//   and apikey are masked whole, each byte becoming '*'. Key names are
//   compared with case, '_', '-' and '.' set aside ("Pin_Block",
//   "security-code"), and a dotted name by its last part too ("card.cvv").
//   Keys are read in JSON ("cvv":"893" gives "cvv":"***", "cvv": 893 gives
//   "cvv": ***, a key may be written with \u escapes), in URL queries and
//   form bodies (cvv=893& gives cvv=***&, the value ending at '&', '#', ';',
//   a quote or white space), in XML elements (<cvv>893</cvv>, the value
//   ending at '<') and attributes (cvv="893", the value ending at its
//   quote). So is the value of the header lines Authorization,
//   Proxy-Authorization, Cookie, Set-Cookie, X-Api-Key, X-Auth-Token and
//   X-Access-Token, from its first character after the colon to the end of
//   the line.
// Secrets are masked first, then text digits and hex text, then packed
// digits in what those left, so masked bytes ('*', 0x2A) end any packed run.
//
// Pieces. A run may go on in the next piece of the same stream, so the
// last bytes of a piece are undecided until the next piece (or the end of
// the stream) shows whether the run goes on. At most kMaxUndecided bytes are
// undecided at any time. A key and its value may be cut anywhere; values are
// masked as they come and never wait.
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
  // A run of text digits: one group, or groups joined by separators. The
  // last digits are kept in a ring, by their index in the run.
  struct TextRun {
    static constexpr uint32_t kRing = 32;
    bool inRun = false;
    bool afterSeparator = false;  // the last byte was a separator after a group of four or more
    uint8_t percent = 0;          // bytes of "%20" seen after a group of four or more
    uint8_t chunk = 0;            // the state of a chunk-size line between two digits
    uint8_t chunkDigits = 0;      // hexadecimal digits of that line
    uint8_t chunkBreaks = 0;      // chunk-size lines the run went on across
    uint32_t chunkJoinAt = 0;     // the first digit after the last of them
    // The bytes after the CR of a chunk-size line under way, for the text
    // rules to read again should it be none: they may be decided by then.
    static constexpr uint32_t kChunkKept = 12;
    uint32_t chunkKeptLength = 0;
    unsigned char chunkKept[kChunkKept] = {};
    bool tail = false;            // masking the rest of a track 2
    bool tailMasked = false;      // that rest has masked a character
    uint32_t tailLeft = 0;        // characters of the track that may still follow
    uint32_t count = 0;           // digits of the run
    uint32_t from = 0;            // the first digit of the number the run may hold
    uint32_t groupFrom = 0;       // the current group's first digit
    uint32_t joinedBefore = 0;    // digits of the number in the groups before the current one
    uint32_t masked = 0;          // the digits before this one are masked or decided
    uint64_t chunkFrom = 0;       // the CR that began the chunk-size line
    uint64_t at[kRing] = {};      // where each digit is
    unsigned char value[kRing] = {};
    uint32_t Digits() const { return count - from; }
    // No separator within the number: it must stand whole, or be stated.
    bool Alone() const { return joinedBefore == 0; }
  };
  // Digits that are not text digits (packed half bytes, or hex pairs). The
  // last digits are kept in a ring; a digit is located as position * 2,
  // plus 1 for a low half.
  struct DigitRun {
    static constexpr uint32_t kRing = 32;
    bool inRun = false;
    bool closed = false;         // no digit joins any more; its last numbers are still to be found
    bool separator = false;      // closed by the track-2 separator in the low half of its last byte
    bool noStart = false;        // the digits before it were masked as a track 2's rest: it does not begin here
    bool holdsStated = false;    // holds a number found after a length that states it
    uint32_t count = 0;          // digits of the run
    uint32_t judged = 0;         // numbers ending at or before this many digits are found
    uint32_t numberEnd = 0;      // end of the last number found (0: none)
    uint32_t trackRest = 0;      // half bytes of a track 2 after the shortest number found that ends there
    uint64_t start = 0;          // location of the first digit
    unsigned before[2] = {};     // the bytes right before a packed run, the nearer first
    uint64_t where[kRing] = {};  // location of each digit
    unsigned char value[kRing] = {};
    // Luhn sums (mod 10) of the digits before each digit, one with the
    // digits at even indexes doubled and one with those at odd indexes:
    // the sum of any window is a difference of two.
    unsigned char evenDoubled[kRing] = {};
    unsigned char oddDoubled[kRing] = {};
    bool Luhn(uint32_t first, uint32_t end) const;
    unsigned Value(uint32_t digit) const { return value[digit % kRing]; }
  };
  // What follows the last digit of a packed run when its numbers are found.
  enum class After : uint8_t { kDigit, kFiller, kSeparator, kEnd };
  // Where a packed number stands.
  enum class Anchor : uint8_t {
    kNone,
    kStated,       // after an LLVAR prefix or an EMV tag 5A and its length
    kTrackLength,  // a track 2's number after the track's length (a prefix, or EMV tag 57 and its length)
    kRunStart,     // a track 2's number at the start of the run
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
    static constexpr uint32_t kLongestName = 20;  // "proxyauthorization", as compared
    uint8_t state = 0;          // see CardNumberMask.cpp
    bool quoted = false;        // the name began after a double quote
    bool lineStart = true;      // the name began at the start of a line
    bool element = false;       // the name began after '<'
    bool escape = false;        // a backslash came in a JSON string
    uint8_t unicode = 0;        // hexadecimal digits of a \u escape in a quoted name still to come, plus one
    uint16_t code = 0;          // the code of that escape so far
    unsigned char quote = 0;    // the quote that ends a quoted form or attribute value
    uint32_t length = 0;        // of the name as compared; kLongestName + 1: too long for any
    uint32_t lastPart = 0;      // where its part after the last '.' begins
    char name[kLongestName] = {};
  };

  // With nothing under way for the text rules (no key, run, track or hex
  // pair): passes over the bytes that begin nothing and the words that end
  // as no key, keeping what the next byte is judged after, and returns the
  // first byte the rules must see, or end.
  uint64_t SkipIdleBytes(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t end);
  bool ScanSecret(unsigned char b);
  bool SecretNameChar(unsigned char b);
  bool SecretValueEnds(unsigned char b);
  void ScanText(unsigned char* bytes, uint64_t base, uint64_t position);
  // The chunk-size line under way, if any, was none: the run ended at its
  // CR, and the bytes after the CR are scanned again as text of their own.
  void EndChunkLine(unsigned char* bytes, uint64_t base);
  // The chunk-size line under way was none: the run ended at its CR, and the
  // bytes after it up to to are scanned again as text of their own.
  void ChunkLineWasNone(unsigned char* bytes, uint64_t base, uint64_t to);
  // A byte of a chunk-size line between two digits of a run.
  void ScanChunkLine(unsigned char* bytes, uint64_t base, uint64_t position);
  void TextDigit(unsigned char* bytes, uint64_t base, uint64_t position);
  // The same for the digit b, which stood at position.
  void TextDigitOf(unsigned char* bytes, uint64_t base, uint64_t position, unsigned char b);
  // The run ends before the byte now scanned: a number that stands whole is masked.
  void EndTextRun(unsigned char* bytes, uint64_t base);
  // A track-2 separator after the run: masks the number before it, if any,
  // and returns whether there is one.
  bool TextTrack2(unsigned char* bytes, uint64_t base);
  void MaskTextDigits(unsigned char* bytes, uint64_t base, uint32_t from, uint32_t to);
  void ScanHex(unsigned char* bytes, uint64_t base, uint64_t position);
  // The packed rule from packedSeen up to to (packedSeen is the caller's).
  void ScanPackedTo(unsigned char* bytes, uint64_t base, uint64_t to);
  void ScanPacked(unsigned char* bytes, uint64_t base, uint64_t position);
  // With no packed run under way from from on: passes over the runs of
  // packed digits too short for a card number, which change nothing but
  // nonTextEnd and the last bytes kept, and returns the first byte
  // ScanPacked must see (the start of a run that may be long enough, or of
  // one still open at to), or to.
  uint64_t SkipShortPackedRuns(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t to);
  bool PackedTailHalf(unsigned char* bytes, uint64_t base, uint64_t location);
  void MaskAt(unsigned char* bytes, uint64_t base, uint64_t location, bool packed);
  void AddDigit(DigitRun& run, uint64_t location, unsigned char value);
  void AddPackedDigit(uint64_t location, unsigned char value);
  // Finds the hex-text numbers that end at the digits not yet judged.
  void JudgeHex(unsigned char* bytes, uint64_t base);
  // Finds the packed numbers that end at the digits up to upTo, the last
  // of them followed by after; binaryAfter: as if the byte after the run's
  // last digit were no text.
  void JudgePacked(unsigned char* bytes, uint64_t base, uint32_t upTo, After after, bool binaryAfter);
  // Where the packed window [first, end) stands as a card number stands,
  // end followed by after (kNone: nowhere). A track 2's number sets
  // *trackRest to the digits of the track after its separator, where the
  // track's length is stated.
  Anchor PackedAnchor(uint32_t first, uint32_t end, After after, uint32_t* trackRest) const;
  // Whether a text track 2's masked rest ends right before position.
  bool AfterTrackRest(uint64_t position) const;
  void MaskPacked(unsigned char* bytes, uint64_t base, uint32_t first, uint32_t end);
  // The packed run ends, followed by after: its last numbers are found.
  void EndPacked(unsigned char* bytes, uint64_t base, After after, bool binaryAfter);
  // The byte at position, for a packed run's neighbours (0x100: not known).
  unsigned PackedByte(uint64_t position) const;
  // The first digit of the run that a number not yet found may hold.
  static uint32_t FirstToDecide(const DigitRun& run, bool packed);
  // The first digit such a number may begin with: a decision leaves
  // kShownFirst digits from there readable.
  static uint32_t ShownFrom(const DigitRun& run, bool packed);
  void DecideRun(DigitRun& run, unsigned char* bytes, uint64_t base, bool packed);
  void DecideText(unsigned char* bytes, uint64_t base);
  uint64_t TextUndecided() const;
  uint64_t RunUndecided(const DigitRun& run, bool packed, uint64_t none) const;
  uint64_t TextDecided() const;
  // No byte that is no text from the one before position on.
  bool TextSoFar(uint64_t position) const;

  bool textStream;
  uint64_t seen = 0;        // positions the text rules have scanned
  uint64_t packedSeen = 0;  // positions the packed rule has scanned: it trails the text rules' decisions
  uint64_t decidedTo = 0;   // positions before this one were decided by Decide and never change
  uint64_t nonTextEnd = 0;  // after the last byte the packed rule saw that is no text character
  unsigned lastBytes[2] = {0x100, 0x100};  // the last bytes the packed rule passed, the last first
  // Where the text rules' last masked track 2 rests ended (0: none), for the
  // packed rule that trails them: a packed run that begins there went on
  // from the track's digits. The packed rule is at most kMaxUndecided bytes
  // behind when one is kept, and a track 2 takes at least 15.
  static constexpr uint32_t kTrackEnds = 8;
  uint64_t trackEnds[kTrackEnds] = {};
  uint32_t trackEndCount = 0;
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
