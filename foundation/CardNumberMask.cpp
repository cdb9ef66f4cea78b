// The card-data masking rule over a stream of pieces.
#include "foundation/CardNumberMask.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr uint32_t kLongestGroup = 12;  // a longer group is a number of its own
constexpr unsigned char kTextMask = '*';
constexpr unsigned kFiller = 0x0F;     // the half byte of BCD that is no digit
constexpr unsigned kSeparator = 0x0D;  // the half byte that ends a packed track 2's card number

enum SecretState : uint8_t {
  kName,               // reading a name
  kAfterJsonKey,       // after the closing quote of a secret's key, before its ':'
  kBeforeJsonValue,    // after the ':'
  kJsonString,         // inside the value's quotes
  kJsonBare,           // a value without quotes
  kBeforeFormValue,    // right after "key="
  kFormValue,          // a form value without quotes
  kQuotedValue,        // a quoted form or attribute value, up to its quote
  kXmlValue,           // after "<key>", up to the next '<'
  kBeforeHeaderValue,  // after the header's ':'
  kHeaderValue,        // up to the end of the line
};
// The chunk-size line of a chunked body between two digits of a run.
enum ChunkState : uint8_t { kNoChunk, kChunkCr, kChunkLf, kChunkSize, kChunkEndCr, kChunkEndLf };
enum HexState : uint8_t { kHexIdle, kHexFirst, kHexPair, kHexBlank };

// As compared: lower case, without '_', '-' and '.'.
const char* const kSecretKeys[] = {"cvv",      "cvv2",   "cvc",  "cvc2",         "cid",      "pin",
                                   "pinblock", "password", "passwd", "pwd", "securitycode", "cvv2code",
                                   "authorization", "apikey"};
const char* const kSecretHeaders[] = {"authorization", "proxyauthorization", "cookie", "setcookie",
                                      "xapikey",       "xauthtoken",         "xaccesstoken"};
constexpr uint32_t kShortRun = TCardNumberMask::kMaxDigits + 2;  // digits of a packed run whose ends anchor a number
constexpr uint8_t kMaxChunkBreaks = 3;   // chunk-size lines one run goes on across
constexpr uint8_t kMaxChunkDigits = 6;   // hexadecimal digits of a chunk size
constexpr unsigned kNoByte = 0x100;      // a byte not known
constexpr unsigned kEmvPan = 0x5A;       // EMV tag of the card number
constexpr unsigned kEmvTrack2 = 0x57;    // EMV tag of the track 2 equivalent data

constexpr bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr bool IsLetter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }
bool IsBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }
bool IsGroupSeparator(unsigned char b) {
  return b == ' ' || b == '\t' || b == '-' || b == '+' || b == '.' || b == '/';
}
constexpr bool IsNameChar(unsigned char b) { return IsDigit(b) || IsLetter(b) || b == '-' || b == '_' || b == '.'; }
// Text characters, as a packed number's neighbours and bytes are judged.
constexpr bool IsText(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\r' || b == '\n'; }

// What a byte is to the rules, for the loops that pass over the bytes that
// begin nothing: one lookup in place of a chain of comparisons.
enum ByteClass : uint8_t {
  kNameChar = 1,     // may begin or go on with a key, a text digit or a hex pair
  kMayBegin = 2,     // a digit, or a byte that makes the word before it a key
  kTextChar = 4,     // text, as a packed number's neighbours are judged
  kWholeDigits = 8,  // two packed digits
  kHalfDigit = 16,   // a packed digit, then the filler or the separator: it closes a run
};
struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      const unsigned high = b >> 4;
      const unsigned low = b & 0x0F;
      uint8_t classes = 0;
      if (IsNameChar(byte)) classes |= kNameChar;
      if (IsDigit(byte) || byte == '"' || byte == '=' || byte == ':' || byte == '>' || byte == '\\') classes |= kMayBegin;
      if (IsText(byte)) classes |= kTextChar;
      if (high <= 9 && low <= 9) classes |= kWholeDigits;
      if (high <= 9 && (low == kFiller || low == kSeparator)) classes |= kHalfDigit;
      of[b] = classes;
    }
  }
};
constexpr ByteClasses kClasses;

template <size_t N>
bool IsOneOf(const char* name, uint32_t length, const char* const (&names)[N]) {
  for (const char* candidate : names) {
    if (std::char_traits<char>::length(candidate) == length && std::equal(name, name + length, candidate)) return true;
  }
  return false;
}

// Both below 10.
unsigned char AddMod10(unsigned a, unsigned b) { return static_cast<unsigned char>(a + b >= 10 ? a + b - 10 : a + b); }

constexpr bool IsHexDigit(unsigned char b) { return IsDigit(b) || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f'); }
constexpr unsigned HexValue(unsigned char b) { return IsDigit(b) ? b - '0' : (b | 0x20) - 'a' + 10; }

// The Luhn check over the digits [first, end) of a ring of 32.
bool LuhnOf(const unsigned char* ring, uint32_t first, uint32_t end) {
  unsigned sum = 0;
  bool doubled = false;
  for (uint32_t i = end; i-- > first; doubled = !doubled) {
    const unsigned d = ring[i % 32];
    sum += doubled ? (d * 2 > 9 ? d * 2 - 9 : d * 2) : d;
  }
  return sum % 10 == 0;
}

uint32_t Track2Rest(uint32_t numberDigits) {
  const uint32_t beforeRest = numberDigits + 1;  // the number and its separator
  return beforeRest < TCardNumberMask::kTrack2Length ? TCardNumberMask::kTrack2Length - beforeRest : 0;
}

}  // namespace

bool TCardNumberMask::DigitRun::Luhn(uint32_t first, uint32_t end) const {
  // The Luhn check doubles every second digit from the last one back: the
  // digits whose index has the other parity than the last one's.
  const unsigned char* sums = (end - 1) % 2 == 0 ? oddDoubled : evenDoubled;
  return sums[end % kRing] == sums[first % kRing];
}

// ---------------------------------------------------------------------------
// Where the rules stand

uint64_t TCardNumberMask::TextUndecided() const {
  if (!text.inRun) return seen;
  // A run that may still stand whole, or hold a stated number, from its
  // first digit; a longer one may still end in a track 2's number; a run
  // of groups long enough for a number is masked up to its last four. The
  // digits before text.masked never change again.
  uint32_t first = text.from;
  if (text.Alone() && text.Digits() > kShortRun) {
    first = text.count - kMaxDigits;
  } else if (!text.Alone() && text.Digits() >= kMinDigits) {
    first = text.count - kShownDigits;
  }
  first = std::max(first, text.masked);
  uint64_t undecided = first < text.count ? text.at[first % TextRun::kRing] : seen;
  if (text.chunk != kNoChunk) undecided = std::min(undecided, text.chunkFrom);
  if (text.percent != 0) undecided = std::min(undecided, text.chunkFrom + 1);  // the '2' may be a digit
  return undecided;
}

uint32_t TCardNumberMask::FirstToDecide(const DigitRun& run, bool packedDigits) {
  if (packedDigits) {
    // A short run's numbers may begin at its start, found when it ends; a
    // longer run's only number not yet found ends at its last digit.
    return run.count <= kShortRun ? 0 : run.count - kMaxDigits;
  }
  // A hex-text number not yet found ends after the digits judged.
  return run.judged >= kMaxDigits - 1 ? run.judged - (kMaxDigits - 1) : 0;
}

uint32_t TCardNumberMask::ShownFrom(const DigitRun& run, bool packedDigits) {
  // A number begins with a digit that is not 0.
  uint32_t first = FirstToDecide(run, packedDigits);
  while (first < run.count && run.Value(first) == 0) ++first;
  return first;
}

namespace {
uint64_t LocationOf(const uint64_t* where, uint64_t start, bool packedDigits, uint32_t digit) {
  // Packed digits stand side by side from their run's first high half.
  return packedDigits ? start + digit : where[digit % 32];
}
}  // namespace

uint64_t TCardNumberMask::RunUndecided(const DigitRun& run, bool packedDigits, uint64_t none) const {
  if (!run.inRun) return none;
  return LocationOf(run.where, run.start, packedDigits, FirstToDecide(run, packedDigits)) >> 1;
}

bool TCardNumberMask::TextSoFar(uint64_t position) const { return nonTextEnd == 0 || nonTextEnd < position; }

uint64_t TCardNumberMask::TextDecided() const {
  uint64_t undecided = std::min(TextUndecided(), RunUndecided(hex, false, seen));
  if (hexText.state == kHexFirst) undecided = std::min(undecided, hexText.firstAt);
  return std::max(decidedTo, undecided);
}

uint64_t TCardNumberMask::Undecided() const {
  // The packed rule trails the text rules, so its undecided bytes come first.
  return std::max(decidedTo, RunUndecided(packed, true, packedSeen));
}

// ---------------------------------------------------------------------------
// The stream

void TCardNumberMask::Scan(unsigned char* bytes, uint64_t base, size_t length) {
  assert(base <= Undecided() && base + length >= seen);
  const uint64_t end = base + length;
  for (uint64_t position = seen; position < end; ++position) {
    if (secret.state == kName && secret.length == 0 && secret.unicode == 0 && !text.inRun && !text.tail &&
        hexText.state == kHexIdle) {
      position = SkipIdleBytes(bytes, base, position, end);
      if (position == end) break;
    }
    unsigned char& b = bytes[position - base];
    if (ScanSecret(b)) b = kTextMask;
    ScanText(bytes, base, position);
    ScanHex(bytes, base, position);
  }
  seen = end;
  const uint64_t textDecided = TextDecided();
  ScanPackedTo(bytes, base, textDecided);
  packedSeen = std::max(packedSeen, textDecided);
  if (textStream && packedSeen == seen && packed.inRun && TextSoFar(packed.start >> 1)) {
    packed.inRun = false;  // nothing binary near it: text, and the line ends here
  }
  assert(seen - Undecided() <= kMaxUndecided);
}

uint64_t TCardNumberMask::SkipIdleBytes(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t end) {
  // Up to the next byte that may begin something from here: a digit, or
  // what makes the word before it a key ('"', '=', ':', '>', or the
  // backslash of an escape). That word (it may hold digits, "cvv2") goes to
  // the rules from its first character.
  uint64_t position = from;
  for (;; ++position) {
    while (position < end && (kClasses.of[bytes[position - base]] & kMayBegin) == 0) ++position;
    if (position == end) break;
    const unsigned char b = bytes[position - base];
    if (b != '>' && b != '\\') break;
    // '>' makes the word before it a key only after '<' (an XML element),
    // '\\' only in a quoted name (an escape): elsewhere they begin nothing.
    uint64_t word = position;
    while (word > from && (kClasses.of[bytes[word - 1 - base]] & kNameChar) != 0) --word;
    if (word == from || bytes[word - 1 - base] == (b == '>' ? '<' : '"')) break;
  }
  while (position > from && (kClasses.of[bytes[position - 1 - base]] & kNameChar) != 0) --position;
  if (position != from) {
    // What ScanSecret, ScanText and ScanHex keep of the last byte passed
    // over, one that ends a word or begins nothing.
    const unsigned char last = bytes[position - 1 - base];
    secret.quoted = last == '"';
    secret.lineStart = last == '\n';
    secret.element = last == '<';
    secret.lastPart = 0;
    hexText.previous = last;
    hex.inRun = false;
  }
  return position;
}

void TCardNumberMask::End(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  // The stream ends: a chunk-size line under way was none, and the run
  // ends with the last digit.
  EndChunkLine(bytes, base);
  EndTextRun(bytes, base);
  text.tail = false;
  hex.inRun = false;  // judged as it grew
  hexText = HexText{};
  ScanPackedTo(bytes, base, seen);
  packedSeen = seen;
  if (packed.inRun) {
    EndPacked(bytes, base, !packed.closed ? After::kEnd : packed.separator ? After::kSeparator : After::kFiller, false);
  }
  tail = PackedTail{};
  secret = Secret{};
}

void TCardNumberMask::Decide(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  DecideText(bytes, base);
  if (hexText.state == kHexFirst && hex.inRun && hex.count >= ShownFrom(hex, false) + kShownFirst) {
    MaskAt(bytes, base, hexText.firstAt * 2, false);  // the first digit of the run's next pair
  }
  DecideRun(hex, bytes, base, false);
  ScanPackedTo(bytes, base, seen);
  packedSeen = seen;
  // A packed run of text characters alone, right after text, stays as it
  // is: it is far likelier a word or a number of the text (amount=1000)
  // than a packed card number whose binary neighbour is still to come. At
  // the start of the stream nothing tells, and it is decided as a number.
  const bool afterText = packed.before[0] != kNoByte && IsText(static_cast<unsigned char>(packed.before[0]));
  if (!afterText || !TextSoFar(packed.start >> 1)) DecideRun(packed, bytes, base, true);
  decidedTo = seen;
}

void TCardNumberMask::EndChunkLine(unsigned char* bytes, uint64_t base) {
  while (text.chunk != kNoChunk) ChunkLineWasNone(bytes, base, seen);
}

void TCardNumberMask::ChunkLineWasNone(unsigned char* bytes, uint64_t base, uint64_t to) {
  const uint64_t from = text.chunkFrom + 1;
  unsigned char kept[TextRun::kChunkKept];
  const uint32_t keptLength = text.chunkKeptLength;
  std::memcpy(kept, text.chunkKept, keptLength);
  text.chunk = kNoChunk;
  EndTextRun(bytes, base);
  for (uint64_t again = from; again < to; ++again) {
    if (again >= base) {
      ScanText(bytes, base, again);
    } else if (again - from < keptLength && IsDigit(kept[again - from])) {
      // Decided before the line turned out to be none, and no longer in
      // hand: its value was kept.
      TextDigitOf(bytes, base, again, kept[again - from]);
    } else {
      EndTextRun(bytes, base);
    }
  }
}

void TCardNumberMask::DecideText(unsigned char* bytes, uint64_t base) {
  if (!text.inRun) return;
  // What may still be part of a number is masked but for the first digits
  // that a number may show: a run of 13 or more groups' digits shows only
  // its last four; a run that may still stand whole its first six; a
  // longer run only the digits before the last number it may still end in.
  uint32_t from = text.from + kShownFirst;
  if (!text.Alone() && text.Digits() >= kMinDigits) {
    from = text.masked;
  } else if (text.Alone() && text.count > kMaxDigits) {
    from = std::max(from, text.count - kMaxDigits);
  }
  MaskTextDigits(bytes, base, from, text.count);
  text.masked = text.count;
}

void TCardNumberMask::DecideRun(DigitRun& run, unsigned char* bytes, uint64_t base, bool packedDigits) {
  if (!run.inRun) return;
  if (packedDigits && run.closed) {
    // A packed run that no digit joins any more: its numbers are found now,
    // as if the byte after it were binary.
    EndPacked(bytes, base, run.separator ? After::kSeparator : After::kFiller, true);
    return;
  }
  for (uint32_t digit = ShownFrom(run, packedDigits) + kShownFirst; digit < run.count; ++digit) {
    MaskAt(bytes, base, LocationOf(run.where, run.start, packedDigits, digit), packedDigits);
  }
}

void TCardNumberMask::MaskAt(unsigned char* bytes, uint64_t base, uint64_t location, bool packedDigit) {
  const uint64_t position = location >> 1;
  if (position < decidedTo) return;  // decided for good
  unsigned char& b = bytes[position - base];
  if (!packedDigit) {
    b = kTextMask;
  } else {
    b = static_cast<unsigned char>(location % 2 == 0 ? (b | 0xF0) : (b | kFiller));
  }
}

// ---------------------------------------------------------------------------
// Secrets

bool TCardNumberMask::ScanSecret(unsigned char b) {
  Secret& s = secret;
  switch (s.state) {
    case kJsonString:
      if (s.escape) {
        s.escape = false;
        return true;
      }
      if (b == '\\') {
        s.escape = true;
        return true;
      }
      if (b != '"') return true;
      s.state = kName;  // the closing quote
      s.quoted = false;
      s.lineStart = false;
      return false;
    case kJsonBare:
      if (b != ',' && b != '}' && b != ']' && !IsBlank(b)) return true;
      break;
    case kBeforeFormValue:
      if (b == '"' || b == '\'') {
        s.quote = b;
        s.state = kQuotedValue;
        return false;
      }
      s.state = kFormValue;
      if (!SecretValueEnds(b)) return true;
      break;
    case kFormValue:
      if (!SecretValueEnds(b)) return true;
      break;
    case kQuotedValue:
      if (b != s.quote) return true;
      s.state = kName;  // the closing quote
      s.quoted = false;
      s.lineStart = false;
      s.element = false;
      return false;
    case kXmlValue:
      if (b != '<') return true;
      break;
    case kHeaderValue:
      if (b != '\r' && b != '\n') return true;
      break;
    case kBeforeHeaderValue:
      if (b == ' ' || b == '\t') return false;
      if (b != '\r' && b != '\n') {
        s.state = kHeaderValue;
        return true;
      }
      break;
    case kAfterJsonKey:
      if (IsBlank(b)) return false;
      if (b == ':') {
        s.state = kBeforeJsonValue;
        return false;
      }
      break;
    case kBeforeJsonValue:
      if (IsBlank(b)) return false;
      if (b == '"') {
        s.state = kJsonString;
        return false;
      }
      if (b != '{' && b != '[' && b != ',' && b != '}' && b != ']') {
        s.state = kJsonBare;
        return true;
      }
      break;
    default:
      break;
  }
  s.state = kName;
  if (s.unicode == 0 && (IsLetter(b) || IsDigit(b))) {
    // The common case of SecretNameChar: a letter or digit of the name.
    if (s.length < Secret::kLongestName) s.name[s.length] = static_cast<char>(IsLetter(b) ? (b | 0x20) : b);
    if (s.length <= Secret::kLongestName) ++s.length;
    return false;
  }
  if (SecretNameChar(b)) return false;
  const uint32_t length = s.length;
  const uint32_t part = s.lastPart;
  s.length = s.lastPart = 0;
  if (length > 0 && length <= Secret::kLongestName) {
    const bool key = IsOneOf(s.name, length, kSecretKeys) ||
                     (part > 0 && part < length && IsOneOf(s.name + part, length - part, kSecretKeys));
    if (b == '"' && s.quoted && key) {
      s.state = kAfterJsonKey;
      return false;
    }
    if (b == '=' && key) {
      s.state = kBeforeFormValue;
      return false;
    }
    if (b == '>' && s.element && key) {
      s.state = kXmlValue;
      return false;
    }
    if (b == ':' && s.lineStart && IsOneOf(s.name, length, kSecretHeaders)) {
      s.state = kBeforeHeaderValue;
      return false;
    }
  }
  s.quoted = b == '"';
  s.lineStart = b == '\n';
  s.element = b == '<';
  return false;
}

bool TCardNumberMask::SecretValueEnds(unsigned char b) {
  return b == '&' || b == '#' || b == ';' || b == '"' || b == '\'' || IsBlank(b);
}

bool TCardNumberMask::SecretNameChar(unsigned char b) {
  // A name's characters as compared: letters in lower case, digits, and
  // neither '_' nor '-'; '.' begins its last part. In a quoted name a \u
  // escape stands for its character.
  Secret& s = secret;
  if (s.unicode == 1) {
    if (b == 'u') {
      s.unicode = 2;
      s.code = 0;
      return true;
    }
    s.unicode = 0;
    s.length = Secret::kLongestName + 1;  // another escape: no name of the lists
    return false;
  }
  if (s.unicode > 1) {
    if (!IsHexDigit(b)) {
      s.unicode = 0;
      s.length = Secret::kLongestName + 1;
      return false;
    }
    s.code = static_cast<uint16_t>(s.code * 16 + HexValue(b));
    if (++s.unicode < 6) return true;
    s.unicode = 0;
    if (s.code > 0x7F || !IsNameChar(static_cast<unsigned char>(s.code))) {
      s.length = Secret::kLongestName + 1;
      return true;
    }
    b = static_cast<unsigned char>(s.code);
  } else if (b == '\\' && s.quoted) {
    s.unicode = 1;
    return true;
  } else if (!IsNameChar(b)) {
    return false;
  }
  if (b == '.') {
    s.lastPart = s.length;
  } else if (b != '_' && b != '-') {
    if (s.length < Secret::kLongestName) s.name[s.length] = static_cast<char>(IsLetter(b) ? (b | 0x20) : b);
    if (s.length <= Secret::kLongestName) ++s.length;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text digits

void TCardNumberMask::ScanText(unsigned char* bytes, uint64_t base, uint64_t position) {
  unsigned char& b = bytes[position - base];
  if (text.tail) {
    if (IsDigit(b) && text.tailLeft > 0) {
      --text.tailLeft;
      text.tailMasked = true;
      b = kTextMask;
      return;
    }
    text.tail = false;  // the end sentinel, or the end of the field
    if (text.tailMasked) {
      // The masked rest hides digits, which a packed run after it went on
      // from. The packed rule catches up first, so that the ends it has not
      // reached yet lie in the few bytes the text rules still hold.
      const uint64_t scanned = seen;
      seen = position;  // the text rules have seen the bytes before this one
      const uint64_t textDecided = TextDecided();
      seen = scanned;
      ScanPackedTo(bytes, base, textDecided);
      packedSeen = std::max(packedSeen, textDecided);
      trackEnds[trackEndCount++ % kTrackEnds] = position;
    }
  }
  if (text.inRun && text.chunk != kNoChunk) {
    ScanChunkLine(bytes, base, position);
    return;
  }
  if (text.inRun && text.percent > 0) {
    if (text.percent == 1 && b == '2') {
      text.percent = 2;
      return;
    }
    if (text.percent == 2 && b == '0') {
      text.percent = 0;
      text.afterSeparator = true;
      return;
    }
    // No "%20": the run ended at the '%', and a '2' after it is a digit of its own.
    const bool two = text.percent == 2;
    EndTextRun(bytes, base);
    // Its byte may be decided already, and no longer in hand: its value is known.
    if (two) TextDigitOf(bytes, base, position - 1, '2');
  } else if (text.inRun && !text.afterSeparator) {
    const uint32_t group = text.count - text.groupFrom;
    if ((b == '=' || b == 'D') && TextTrack2(bytes, base)) return;
    if (group >= 4 && group <= kLongestGroup) {
      if (IsGroupSeparator(b)) {
        text.afterSeparator = true;  // the next group may go on with the run
        return;
      }
      if (b == '%') {
        text.percent = 1;
        text.chunkFrom = position;
        return;
      }
    }
    if (b == '\r' && text.chunkBreaks < kMaxChunkBreaks) {
      text.chunk = kChunkCr;  // perhaps a chunk-size line, after which the run goes on
      text.chunkFrom = position;
      text.chunkDigits = 0;
      text.chunkKeptLength = 0;
      return;
    }
  }
  if (!IsDigit(b)) {
    EndTextRun(bytes, base);
    return;
  }
  TextDigit(bytes, base, position);
}

void TCardNumberMask::ScanChunkLine(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  if (text.chunkKeptLength < TextRun::kChunkKept) text.chunkKept[text.chunkKeptLength++] = b;
  switch (text.chunk) {
    case kChunkCr:
      if (b == '\n') {
        text.chunk = kChunkLf;
        return;
      }
      break;
    case kChunkLf:
    case kChunkSize:
      if (IsHexDigit(b) && text.chunkDigits < kMaxChunkDigits) {
        ++text.chunkDigits;
        text.chunk = kChunkSize;
        return;
      }
      if (text.chunk == kChunkSize && b == '\r') {
        text.chunk = kChunkEndCr;
        return;
      }
      break;
    case kChunkEndCr:
      if (b == '\n') {
        text.chunk = kChunkEndLf;
        return;
      }
      break;
    case kChunkEndLf:
      if (IsDigit(b)) {
        text.chunk = kNoChunk;  // the next chunk goes on with the run
        ++text.chunkBreaks;
        text.chunkJoinAt = text.count;
        TextDigit(bytes, base, position);
        return;
      }
      break;
    default:
      break;
  }
  // No chunk-size line between two digits: the run ended at the CR, and
  // what came after it is text of its own.
  ChunkLineWasNone(bytes, base, position + 1);
}

void TCardNumberMask::TextDigit(unsigned char* bytes, uint64_t base, uint64_t position) {
  TextDigitOf(bytes, base, position, bytes[position - base]);
}

void TCardNumberMask::TextDigitOf(unsigned char* bytes, uint64_t base, uint64_t position, unsigned char b) {
  if (!text.inRun) {
    text = TextRun{};
    text.inRun = true;
  } else if (text.afterSeparator) {
    text.afterSeparator = false;
    text.joinedBefore = text.count - text.from;
    text.groupFrom = text.count;
  }
  const uint32_t digit = text.count++;
  text.at[digit % TextRun::kRing] = position;
  text.value[digit % TextRun::kRing] = static_cast<unsigned char>(b - '0');
  if (text.count - text.groupFrom == kLongestGroup + 1 && !text.Alone()) {
    // Too long for a group: a run of its own, after the run before it.
    // What the run before it masked stays masked.
    text.from = text.groupFrom;
    text.joinedBefore = 0;
    text.masked = std::max(text.masked, text.from);
  }
  if (text.Alone() && text.chunkBreaks > 0 && text.from < text.chunkJoinAt && text.Digits() > kMaxDigits) {
    // Joined across a chunk-size line, the run is too long for a number:
    // the digits on either side of the line stood whole in the body, and
    // each is judged as the run it was. The part before it ends here.
    const uint32_t before = text.chunkJoinAt - text.from;
    if (before >= kMinDigits && before <= kMaxDigits) {
      MaskTextDigits(bytes, base, text.from, text.chunkJoinAt - kShownDigits);
    }
    text.from = text.chunkJoinAt;
    text.masked = std::max(text.masked, text.from);
  }
  const uint32_t digits = text.Digits();
  if (text.Alone()) {
    // An ISO 8583 LLVAR at the run's start states its number's length.
    if (digits >= kMinDigits + 2 && digits <= kShortRun) {
      const uint32_t stated = text.value[text.from % TextRun::kRing] * 10u + text.value[(text.from + 1) % TextRun::kRing];
      const uint32_t first = text.from + 2;
      if (stated + 2 == digits && text.value[first % TextRun::kRing] != 0 && LuhnOf(text.value, first, text.count)) {
        MaskTextDigits(bytes, base, first, text.count - kShownDigits);
      }
    }
    return;
  }
  if (digits >= kMinDigits) {
    MaskTextDigits(bytes, base, text.from, text.count - kShownDigits);
    text.masked = std::max(text.masked, text.count - kShownDigits);
  }
}

void TCardNumberMask::EndTextRun(unsigned char* bytes, uint64_t base) {
  if (text.inRun && text.Alone() && text.Digits() >= kMinDigits && text.Digits() <= kMaxDigits) {
    MaskTextDigits(bytes, base, text.from, text.count - kShownDigits);  // a number that stands whole
  }
  text.inRun = false;
  text.afterSeparator = false;
  text.percent = 0;
  text.chunk = kNoChunk;
}

bool TCardNumberMask::TextTrack2(unsigned char* bytes, uint64_t base) {
  const uint32_t digits = text.Digits();
  uint32_t length = 0;
  uint32_t rest = 0;
  if (!text.Alone() || digits <= kMaxDigits) {
    if (digits >= kMinDigits) length = digits;  // the whole run
    rest = Track2Rest(length);
  } else {
    // In a longer run, the number after the track's length prefix.
    for (uint32_t candidate = kMinDigits; candidate <= kMaxDigits && candidate + 2 <= digits; ++candidate) {
      const uint32_t first = text.count - candidate;
      const uint32_t stated = text.value[(first - 2) % TextRun::kRing] * 10u + text.value[(first - 1) % TextRun::kRing];
      if (stated > candidate && stated <= kTrack2Length && text.value[first % TextRun::kRing] != 0 &&
          LuhnOf(text.value, first, text.count)) {
        length = candidate;
        rest = stated - (candidate + 1);  // the track's length is stated
        break;
      }
    }
  }
  if (length == 0) return false;
  MaskTextDigits(bytes, base, text.count - length, text.count - kShownDigits);
  text.inRun = false;  // a track 2: its card number ends here
  text.tail = true;
  text.tailMasked = false;
  text.tailLeft = rest;
  return true;
}

void TCardNumberMask::MaskTextDigits(unsigned char* bytes, uint64_t base, uint32_t from, uint32_t to) {
  const uint32_t oldest = text.count > TextRun::kRing ? text.count - TextRun::kRing : 0;
  for (uint32_t digit = std::max({from, oldest, text.masked}); digit < to; ++digit) {
    const uint64_t position = text.at[digit % TextRun::kRing];
    if (position >= decidedTo && position >= base) bytes[position - base] = kTextMask;
  }
}

// ---------------------------------------------------------------------------
// Hex text

void TCardNumberMask::ScanHex(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  const unsigned char previous = hexText.previous;
  hexText.previous = b;
  switch (hexText.state) {
    case kHexFirst:
      if (IsDigit(b)) {
        AddDigit(hex, hexText.firstAt * 2, static_cast<unsigned char>(hexText.first - '0'));
        AddDigit(hex, position * 2, static_cast<unsigned char>(b - '0'));
        JudgeHex(bytes, base);
        hexText.state = kHexPair;
        return;
      }
      if (b == 'F' || b == 'f') {  // the last digit, and the filler
        AddDigit(hex, hexText.firstAt * 2, static_cast<unsigned char>(hexText.first - '0'));
        JudgeHex(bytes, base);
      }
      break;
    case kHexPair:
      if (b == ' ') {
        hexText.state = kHexBlank;
        return;
      }
      break;
    case kHexBlank:
      if (IsDigit(b)) {
        hexText.first = b;
        hexText.firstAt = position;
        hexText.state = kHexFirst;
        return;
      }
      break;
    default:
      break;
  }
  hex.inRun = false;  // judged as it grew
  hexText.state = kHexIdle;
  if (IsDigit(b) && !IsDigit(previous) && !IsLetter(previous)) {
    hexText.first = b;
    hexText.firstAt = position;
    hexText.state = kHexFirst;
  }
}

void TCardNumberMask::JudgeHex(unsigned char* bytes, uint64_t base) {
  for (uint32_t end = hex.judged + 1; end <= hex.count; ++end) {
    for (uint32_t length = kMinDigits; length <= kMaxDigits && length <= end; ++length) {
      const uint32_t first = end - length;
      if (hex.Value(first) == 0 || !hex.Luhn(first, end)) continue;
      for (uint32_t masked = first; masked < end - kShownDigits; ++masked) {
        MaskAt(bytes, base, hex.where[masked % DigitRun::kRing], false);
      }
    }
  }
  hex.judged = hex.count;
}

void TCardNumberMask::AddDigit(DigitRun& run, uint64_t location, unsigned char value) {
  if (!run.inRun) {
    run.inRun = true;
    run.closed = run.separator = run.noStart = run.holdsStated = false;
    run.count = run.judged = run.numberEnd = run.trackRest = 0;
    run.start = location;
    run.evenDoubled[0] = run.oddDoubled[0] = 0;
  }
  const uint32_t slot = run.count % DigitRun::kRing;
  const uint32_t next = (run.count + 1) % DigitRun::kRing;
  const unsigned doubled = value * 2 > 9 ? value * 2 - 9 : value * 2;
  const bool even = run.count % 2 == 0;
  run.where[slot] = location;
  run.value[slot] = value;
  run.evenDoubled[next] = AddMod10(run.evenDoubled[slot], even ? doubled : value);
  run.oddDoubled[next] = AddMod10(run.oddDoubled[slot], even ? value : doubled);
  ++run.count;
}

// ---------------------------------------------------------------------------
// Packed digits

void TCardNumberMask::ScanPackedTo(unsigned char* bytes, uint64_t base, uint64_t to) {
  for (uint64_t position = packedSeen; position < to; ++position) {
    if (!packed.inRun && !tail.active) {
      position = SkipShortPackedRuns(bytes, base, position, to);
      if (position == to) break;
    }
    ScanPacked(bytes, base, position);
  }
}

uint64_t TCardNumberMask::SkipShortPackedRuns(const unsigned char* bytes, uint64_t base, uint64_t from, uint64_t to) {
  // Whole digit bytes after which a run may reach kMinDigits: with one more
  // whole byte, or a digit and the filler.
  constexpr uint32_t kMayBeLongEnough = (kMinDigits - 1) / 2;
  uint64_t runStart = from;  // the first byte of the last run of digit bytes
  uint64_t nonTextBeforeRun = nonTextEnd;
  uint64_t lastNonText = nonTextEnd;
  uint32_t whole = 0;  // whole digit bytes of the run going on
  bool open = false;   // the last byte was a digit byte: its run is judged only at the next
  // The last bytes passed over, kept for the neighbours of the run that
  // ScanPacked goes on with.
  const auto keepLastBytes = [&](uint64_t end) {
    if (end >= from + 2) {
      lastBytes[1] = bytes[end - 2 - base];
      lastBytes[0] = bytes[end - 1 - base];
    } else if (end == from + 1) {
      lastBytes[1] = lastBytes[0];
      lastBytes[0] = bytes[end - 1 - base];
    }
  };
  // Without branches but for the rare long run: the bytes of binary data
  // are digits or not at random. Take(value, when) is value where when is 1
  // and 0 where it is 0.
  const auto take = [](uint64_t value, uint64_t when) { return value & (0 - when); };
  for (uint64_t position = from; position < to; ++position) {
    const uint8_t classes = kClasses.of[bytes[position - base]];
    const uint64_t digits = (classes & (kWholeDigits | kHalfDigit)) != 0;
    // A run begins after another byte, after a closed run, or at from.
    const uint64_t begins = digits & static_cast<uint64_t>(whole == 0);
    runStart += take(position - runStart, begins);
    nonTextBeforeRun += take(lastNonText - nonTextBeforeRun, begins);
    whole = static_cast<uint32_t>(take(whole + 1, (classes & kWholeDigits) != 0));
    if (whole == kMayBeLongEnough) {
      nonTextEnd = nonTextBeforeRun;
      keepLastBytes(runStart);
      return runStart;
    }
    open = digits != 0;
    lastNonText += take(position + 1 - lastNonText, (classes & kTextChar) == 0);
  }
  if (open) {
    // Still under way, or to be judged by the next byte: ScanPacked's.
    nonTextEnd = nonTextBeforeRun;
    keepLastBytes(runStart);
    return runStart;
  }
  nonTextEnd = lastNonText;
  keepLastBytes(to);
  return to;
}

void TCardNumberMask::ScanPacked(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  if (!IsText(b)) nonTextEnd = position + 1;
  if (packed.inRun && packed.closed) {
    // This byte is the neighbour of the closed run: now its last numbers are found.
    EndPacked(bytes, base, packed.separator ? After::kSeparator : After::kFiller, false);
  }
  const unsigned high = static_cast<unsigned>(b >> 4);
  const unsigned low = static_cast<unsigned>(b & 0x0F);
  if (tail.active && PackedTailHalf(bytes, base, position * 2)) {
    PackedTailHalf(bytes, base, position * 2 + 1);
  } else if (high <= 9 && (low <= 9 || low == kFiller || low == kSeparator)) {
    const bool begins = !packed.inRun;
    AddDigit(packed, position * 2, static_cast<unsigned char>(high));
    if (begins) {
      packed.before[0] = lastBytes[0];
      packed.before[1] = lastBytes[1];
      packed.noStart = AfterTrackRest(position);
    }
    if (low <= 9) {
      AddDigit(packed, position * 2 + 1, static_cast<unsigned char>(low));
    } else {
      packed.closed = true;
      packed.separator = low == kSeparator;
    }
    // The numbers that end before the last digit: a digit follows them.
    JudgePacked(bytes, base, packed.count - 1, After::kDigit, false);
  } else if (packed.inRun) {
    EndPacked(bytes, base, high == kSeparator ? After::kSeparator : After::kEnd, false);
    if (high == kSeparator) PackedTailHalf(bytes, base, position * 2 + 1);  // the track's rest begins in the low half
  }
  lastBytes[1] = lastBytes[0];
  lastBytes[0] = b;
}

void TCardNumberMask::EndPacked(unsigned char* bytes, uint64_t base, After after, bool binaryAfter) {
  DigitRun& run = packed;
  JudgePacked(bytes, base, run.count, after, binaryAfter);
  if (run.count <= kShortRun && !run.noStart && !run.holdsStated) {
    // A short run: a number that begins at its start (a field of its own,
    // whatever short field follows it). A run that holds a number a length
    // states is that number's field (EMV tag 57, its length and the track)
    // and has no other.
    for (uint32_t length = kMinDigits; length <= kMaxDigits && length <= run.count; ++length) {
      {
        const uint32_t first = 0;
        const uint32_t end = length;
        if (run.Value(first) == 0 || !run.Luhn(first, end)) continue;
        if (!(binaryAfter && end == run.count) && TextSoFar((run.start >> 1) + first / 2)) continue;
        MaskPacked(bytes, base, first, end);
        if (end == run.count && run.numberEnd != end) {
          run.numberEnd = end;
          run.trackRest = Track2Rest(length);
        }
      }
    }
  }
  run.inRun = false;
  if (after == After::kSeparator && run.numberEnd == run.count && run.numberEnd > 0) {
    tail.active = true;  // the track's rest follows the separator
    tail.left = run.trackRest;
  }
}

void TCardNumberMask::JudgePacked(unsigned char* bytes, uint64_t base, uint32_t upTo, After after, bool binaryAfter) {
  DigitRun& run = packed;
  for (uint32_t end = run.judged + 1; end <= upTo; ++end) {
    const After follows = end == run.count ? after : After::kDigit;
    for (uint32_t length = kMinDigits; length <= kMaxDigits && length <= end; ++length) {
      const uint32_t first = end - length;
      if (run.Value(first) == 0 || !run.Luhn(first, end)) continue;
      uint32_t rest = Track2Rest(length);
      const Anchor anchor = PackedAnchor(first, end, follows, &rest);
      if (anchor == Anchor::kNone) continue;
      // Among binary bytes, unless a length states it: a byte that is no
      // text from the one before the run on (the bytes after the one that
      // follows the number are not seen yet).
      if (anchor != Anchor::kStated && !(binaryAfter && end == run.count) && TextSoFar(run.start >> 1)) continue;
      MaskPacked(bytes, base, first, end);
      run.holdsStated |= anchor == Anchor::kStated || anchor == Anchor::kTrackLength;
      if (run.numberEnd != end) {
        run.numberEnd = end;
        run.trackRest = rest;
      }
    }
  }
  run.judged = std::max(run.judged, upTo);
}

TCardNumberMask::Anchor TCardNumberMask::PackedAnchor(uint32_t first, uint32_t end, After after,
                                                      uint32_t* trackRest) const {
  const DigitRun& run = packed;
  const uint32_t length = end - first;
  if (first % 2 != 0) {
    // Right-justified after a leading 0: an odd length stated before it.
    const bool stated = length % 2 != 0 && first >= 3 && run.Value(first - 1) == 0 &&
                        run.Value(first - 3) * 10u + run.Value(first - 2) == length;
    return stated ? Anchor::kStated : Anchor::kNone;
  }
  if (first >= 2) {
    const uint32_t prefix = run.Value(first - 2) * 10u + run.Value(first - 1);
    if (prefix == length && (length % 2 == 0 || after == After::kFiller)) return Anchor::kStated;  // LLVAR
    if (after == After::kSeparator && prefix > length && prefix <= kTrack2Length) {
      // A prefix of text characters (' ' to '7') and a separator in '}' or '=': text may look so.
      *trackRest = prefix - (length + 1);
      return Anchor::kTrackLength;
    }
  }
  // An EMV tag and its length byte right before the number.
  const uint64_t firstByte = (run.start >> 1) + first / 2;
  const unsigned lengthByte = PackedByte(firstByte - 1);
  const unsigned tag = PackedByte(firstByte - 2);
  if (tag == kEmvPan && (lengthByte * 2 == length || (lengthByte * 2 == length + 1 && after == After::kFiller))) {
    return Anchor::kStated;
  }
  if (after != After::kSeparator) return Anchor::kNone;
  if (tag == kEmvTrack2 && lengthByte * 2 > length && lengthByte * 2 <= kTrack2Length + 1) {
    *trackRest = lengthByte * 2 - (length + 1);  // up to the filler of its last byte at most
    return Anchor::kTrackLength;
  }
  return first == 0 && !run.noStart ? Anchor::kRunStart : Anchor::kNone;  // a track 2 at the start of the run
}

bool TCardNumberMask::AfterTrackRest(uint64_t position) const {
  for (const uint64_t trackEnd : trackEnds) {
    if (trackEnd == position && position != 0) return true;
  }
  return false;
}

unsigned TCardNumberMask::PackedByte(uint64_t position) const {
  const uint64_t runByte = packed.start >> 1;
  if (position == runByte - 1) return packed.before[0];
  if (position == runByte - 2) return packed.before[1];
  if (position < runByte || (position - runByte) * 2 + 1 >= packed.count) return kNoByte;
  const auto digit = static_cast<uint32_t>((position - runByte) * 2);
  return packed.Value(digit) * 16u + packed.Value(digit + 1);
}

void TCardNumberMask::MaskPacked(unsigned char* bytes, uint64_t base, uint32_t first, uint32_t end) {
  for (uint32_t digit = first; digit + kShownDigits < end; ++digit) MaskAt(bytes, base, packed.start + digit, true);
}

bool TCardNumberMask::PackedTailHalf(unsigned char* bytes, uint64_t base, uint64_t location) {
  if (!tail.active) return false;
  const unsigned char b = bytes[(location >> 1) - base];
  const unsigned half = location % 2 == 0 ? static_cast<unsigned>(b >> 4) : static_cast<unsigned>(b & 0x0F);
  if (half > 9 || tail.left == 0 || b == kTextMask) {
    tail.active = false;  // the end sentinel F, or the end of the field (a masked byte ends it too)
    return false;
  }
  --tail.left;
  MaskAt(bytes, base, location, true);
  return true;
}

std::string MaskCardNumbers(const std::string& text) {
  std::string masked = text;
  TCardNumberMask mask;
  mask.End(reinterpret_cast<unsigned char*>(&masked[0]), 0, masked.size());
  return masked;
}
