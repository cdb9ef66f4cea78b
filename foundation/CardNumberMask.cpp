// The card-data masking rule over a stream of pieces.
#include "foundation/CardNumberMask.h"

#include <algorithm>
#include <cassert>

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
  kFormValue,          // after "key="
  kBeforeHeaderValue,  // after the header's ':'
  kHeaderValue,        // up to the end of the line
};
enum HexState : uint8_t { kHexIdle, kHexFirst, kHexPair, kHexBlank };

const char* const kSecretKeys[] = {"cvv", "cvv2", "cvc", "cvc2", "cid", "pin", "pinblock", "password", "passwd", "pwd"};
const char* const kSecretHeaders[] = {"authorization", "cookie", "set-cookie"};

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
      if (IsDigit(byte) || byte == '"' || byte == '=' || byte == ':') classes |= kMayBegin;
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

uint32_t Track2Rest(uint32_t numberDigits) {
  const uint32_t beforeRest = numberDigits + 1;  // the number and its separator
  return beforeRest < TCardNumberMask::kTrack2Length ? TCardNumberMask::kTrack2Length - beforeRest : 0;
}

}  // namespace

bool TCardNumberMask::TextRun::InSeparator(uint64_t position) const {
  for (uint32_t i = 0; i < std::min(percents, kPercentRing); ++i) {
    if (position == percentAt[i] || position == percentAt[i] + 1) return true;
  }
  return false;
}

uint64_t TCardNumberMask::TextUndecided() const {
  if (!text.inRun) return seen;
  return text.confirmed >= kMinDigits ? text.maskedTo : text.start;
}

uint32_t TCardNumberMask::FirstToDecide(const DigitRun& run) {
  // A number not yet found ends after the digits judged, so it begins at
  // this digit or later.
  return run.judged >= kMaxDigits - 1 ? run.judged - (kMaxDigits - 1) : 0;
}

uint32_t TCardNumberMask::ShownFrom(const DigitRun& run) {
  // A number begins with a digit that is not 0.
  uint32_t first = FirstToDecide(run);
  while (first < run.count && run.value[first % DigitRun::kRing] == 0) ++first;
  return first;
}

uint64_t TCardNumberMask::RunUndecided(const DigitRun& run, uint64_t none) const {
  if (!run.inRun) return none;
  return run.where[FirstToDecide(run) % DigitRun::kRing] >> 1;
}

bool TCardNumberMask::TextSoFar(uint64_t position) const { return nonTextEnd == 0 || nonTextEnd < position; }

uint64_t TCardNumberMask::TextDecided() const {
  uint64_t undecided = std::min(TextUndecided(), RunUndecided(hex, seen));
  if (hexText.state == kHexFirst) undecided = std::min(undecided, hexText.firstAt);
  return std::max(decidedTo, undecided);
}

uint64_t TCardNumberMask::Undecided() const {
  // The packed rule trails the text rules, so its undecided bytes come first.
  return std::max(decidedTo, RunUndecided(packed, packedSeen));
}

void TCardNumberMask::Scan(unsigned char* bytes, uint64_t base, size_t length) {
  assert(base <= Undecided() && base + length >= seen);
  const uint64_t end = base + length;
  for (uint64_t position = seen; position < end; ++position) {
    if (secret.state == kName && secret.length == 0 && !text.inRun && !text.tail && hexText.state == kHexIdle) {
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
  // what makes the word before it a key ('"', '=', ':'). That word (it may
  // hold digits, "cvv2") goes to the rules from its first character.
  uint64_t position = from;
  while (position < end && (kClasses.of[bytes[position - base]] & kMayBegin) == 0) ++position;
  while (position > from && (kClasses.of[bytes[position - 1 - base]] & kNameChar) != 0) --position;
  if (position != from) {
    // What ScanSecret, ScanText and ScanHex keep of the last byte passed
    // over, one that ends a word or begins nothing.
    const unsigned char last = bytes[position - 1 - base];
    secret.quoted = last == '"';
    secret.lineStart = last == '\n';
    hexText.previous = last;
    hex.inRun = false;
  }
  return position;
}

void TCardNumberMask::End(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  text.inRun = false;  // its masks are all made; the last four digits stay
  text.tail = false;
  hex.inRun = false;  // judged as it grew
  hexText = HexText{};
  ScanPackedTo(bytes, base, seen);
  packedSeen = seen;
  if (packed.inRun) Judge(packed, bytes, base, true, false);
  packed.inRun = false;
  tail = PackedTail{};
  secret = Secret{};
}

void TCardNumberMask::Decide(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  if (text.inRun) {
    // A run of 13 or more digits shows only its last four; a shorter one
    // may become a number that shows its first digits.
    const uint64_t from = std::max(text.confirmed >= kMinDigits ? text.maskedTo : text.sixthEnd, decidedTo);
    for (uint64_t position = from; position < seen; ++position) {
      unsigned char& b = bytes[position - base];
      if (IsDigit(b) && !text.InSeparator(position)) b = kTextMask;
    }
    text.maskedTo = std::max(text.maskedTo, seen);
  }
  if (hexText.state == kHexFirst && hex.inRun && hex.count >= ShownFrom(hex) + kShownFirst) {
    MaskAt(bytes, base, hexText.firstAt * 2, false);  // the first digit of the run's next pair
  }
  DecideRun(hex, bytes, base, false);
  ScanPackedTo(bytes, base, seen);
  packedSeen = seen;
  // A packed run of text characters alone, with text before it, stays as
  // it is: it is far likelier a word or a number of the text (amount=1000)
  // than a packed card number whose binary neighbour is still to come.
  if (!TextSoFar(packed.start >> 1)) DecideRun(packed, bytes, base, true);
  decidedTo = seen;
}

void TCardNumberMask::DecideRun(DigitRun& run, unsigned char* bytes, uint64_t base, bool packedDigits) {
  if (!run.inRun) return;
  if (run.closed) {
    // A packed run that no digit joins any more: its numbers are found now,
    // as if the byte after it were binary.
    Judge(run, bytes, base, packedDigits, true);
    EndPacked();
    return;
  }
  for (uint32_t digit = ShownFrom(run) + kShownFirst; digit < run.count; ++digit) {
    MaskAt(bytes, base, run.where[digit % DigitRun::kRing], packedDigits);
  }
}

void TCardNumberMask::EndPacked() {
  packed.inRun = false;
  if (packed.closed && packed.separator && packed.numberEnd == packed.count && packed.numberEnd > 0) {
    tail.active = true;  // the track's rest begins with the next byte
    tail.left = Track2Rest(packed.numberLength);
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
    case kFormValue:
      if (b != '&' && b != '#' && b != ';' && b != '"' && b != '\'' && !IsBlank(b)) return true;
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
  if (IsNameChar(b)) {
    if (s.length < Secret::kLongestName) s.name[s.length] = static_cast<char>(IsLetter(b) ? (b | 0x20) : b);
    if (s.length <= Secret::kLongestName) ++s.length;
    return false;
  }
  const uint32_t nameLength = s.length;
  s.length = 0;
  if (nameLength > 0 && nameLength <= Secret::kLongestName) {
    if (b == '"' && s.quoted && IsOneOf(s.name, nameLength, kSecretKeys)) {
      s.state = kAfterJsonKey;
      return false;
    }
    if (b == '=' && IsOneOf(s.name, nameLength, kSecretKeys)) {
      s.state = kFormValue;
      return false;
    }
    if (b == ':' && s.lineStart && IsOneOf(s.name, nameLength, kSecretHeaders)) {
      s.state = kBeforeHeaderValue;
      return false;
    }
  }
  s.quoted = b == '"';
  s.lineStart = b == '\n';
  return false;
}

void TCardNumberMask::ScanText(unsigned char* bytes, uint64_t base, uint64_t position) {
  unsigned char& b = bytes[position - base];
  if (text.tail) {
    if (IsDigit(b) && text.tailLeft > 0) {
      --text.tailLeft;
      b = kTextMask;
      return;
    }
    text.tail = false;  // the end sentinel, or the end of the field
  }
  if (text.inRun && text.percent > 0) {
    if (text.percent == 1 && b == '2') {
      text.percent = 2;
      text.percentAt[text.percents++ % TextRun::kPercentRing] = position;
      return;
    }
    if (text.percent == 2 && b == '0') {
      text.percent = 0;
      text.afterSeparator = true;
      return;
    }
    // No "%20": the run ended at the '%', and a '2' after it is a digit of its own.
    const bool two = text.percent == 2;
    text.inRun = false;
    if (two) TextDigit(bytes, base, position - 1);
  } else if (text.inRun && !text.afterSeparator && text.group >= 4) {
    if ((b == '=' || b == 'D') && text.confirmed >= kMinDigits) {
      text.inRun = false;  // a track 2: its card number ends here
      text.tail = true;
      text.tailLeft = Track2Rest(text.confirmed);
      return;
    }
    if (text.group <= kLongestGroup) {
      if (IsGroupSeparator(b)) {
        text.afterSeparator = true;  // the next group may go on with the run
        return;
      }
      if (b == '%') {
        text.percent = 1;
        return;
      }
    }
  }
  if (!IsDigit(b)) {
    text.inRun = false;
    return;
  }
  TextDigit(bytes, base, position);
}

void TCardNumberMask::TextDigit(unsigned char* bytes, uint64_t base, uint64_t position) {
  if (!text.inRun) {
    text = TextRun{};
    text.inRun = true;
    text.start = text.maskedTo = text.groupStart = position;
  } else if (text.afterSeparator) {
    text.afterSeparator = false;
    text.beforeGroup = text.confirmed;
    text.group = 0;
    text.groupStart = position;
  }
  ++text.group;
  if (++text.digits == kShownFirst) text.sixthEnd = position + 1;
  if (text.group == kLongestGroup + 1 && text.beforeGroup > 0) {
    // Too long for a group: a number of its own, after the run before it.
    // What the run before it masked stays masked and decided.
    text.start = text.groupStart;
    text.maskedTo = std::max(text.maskedTo, text.groupStart);
    text.beforeGroup = 0;
    text.digits = text.group;
    text.sixthEnd = text.groupStart + kShownFirst;
  }
  if (text.group < 4) return;
  text.confirmed = text.beforeGroup + text.group;
  text.confirmedEnd = position + 1;
  if (text.confirmed >= kMinDigits) MaskText(bytes, base);
}

void TCardNumberMask::MaskText(unsigned char* bytes, uint64_t base) {
  // The last four digits are those of the current group, which has four or more.
  const uint64_t cut = text.confirmedEnd - kShownDigits;
  for (uint64_t position = std::max(text.maskedTo, decidedTo); position < cut; ++position) {
    unsigned char& b = bytes[position - base];
    if (IsDigit(b) && !text.InSeparator(position)) b = kTextMask;
  }
  text.maskedTo = std::max(text.maskedTo, cut);
}

void TCardNumberMask::ScanHex(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  const unsigned char previous = hexText.previous;
  hexText.previous = b;
  switch (hexText.state) {
    case kHexFirst:
      if (IsDigit(b)) {
        AddDigit(hex, hexText.firstAt * 2, static_cast<unsigned char>(hexText.first - '0'));
        AddDigit(hex, position * 2, static_cast<unsigned char>(b - '0'));
        Judge(hex, bytes, base, false, false);
        hexText.state = kHexPair;
        return;
      }
      if (b == 'F' || b == 'f') {  // the last digit, and the filler
        AddDigit(hex, hexText.firstAt * 2, static_cast<unsigned char>(hexText.first - '0'));
        Judge(hex, bytes, base, false, false);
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
      return runStart;
    }
    open = digits != 0;
    lastNonText += take(position + 1 - lastNonText, (classes & kTextChar) == 0);
  }
  if (open) {
    // Still under way, or to be judged by the next byte: ScanPacked's.
    nonTextEnd = nonTextBeforeRun;
    return runStart;
  }
  nonTextEnd = lastNonText;
  return to;
}

void TCardNumberMask::ScanPacked(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  if (!IsText(b)) nonTextEnd = position + 1;
  if (packed.inRun) {
    // This byte is the neighbour of the last digits: now their numbers are found.
    Judge(packed, bytes, base, true, false);
    if (packed.closed) EndPacked();
  }
  const unsigned high = static_cast<unsigned>(b >> 4);
  const unsigned low = static_cast<unsigned>(b & 0x0F);
  if (tail.active && PackedTailHalf(bytes, base, position * 2)) {
    PackedTailHalf(bytes, base, position * 2 + 1);
    return;
  }
  if (high <= 9 && low <= 9) {
    AddDigit(packed, position * 2, static_cast<unsigned char>(high));
    AddDigit(packed, position * 2 + 1, static_cast<unsigned char>(low));
    return;
  }
  if (high <= 9 && (low == kFiller || low == kSeparator)) {
    AddDigit(packed, position * 2, static_cast<unsigned char>(high));
    packed.closed = true;
    packed.separator = low == kSeparator;
    return;
  }
  if (high == kSeparator && packed.inRun && packed.numberEnd == packed.count && packed.numberEnd > 0) {
    tail.active = true;  // the track's rest begins in the low half
    tail.left = Track2Rest(packed.numberLength);
    PackedTailHalf(bytes, base, position * 2 + 1);
  }
  packed.inRun = false;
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

void TCardNumberMask::AddDigit(DigitRun& run, uint64_t location, unsigned char value) {
  if (!run.inRun) {
    run.inRun = true;
    run.closed = run.separator = false;
    run.count = run.judged = run.numberEnd = run.numberLength = 0;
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

void TCardNumberMask::Judge(DigitRun& run, unsigned char* bytes, uint64_t base, bool packedDigits, bool binaryAfter) {
  for (uint32_t end = run.judged + 1; end <= run.count; ++end) {
    // The Luhn check doubles every second digit from the last one back: the
    // digits whose index has the other parity than the last one's.
    const unsigned char* sums = (end - 1) % 2 == 0 ? run.oddDoubled : run.evenDoubled;
    const unsigned char atEnd = sums[end % DigitRun::kRing];
    for (uint32_t length = kMinDigits; length <= kMaxDigits && length <= end; ++length) {
      const uint32_t first = (end - length) % DigitRun::kRing;
      if (run.value[first] == 0 || atEnd != sums[first]) continue;  // the window's sum is not 0 mod 10
      // Among binary bytes: a byte that is no text from the one before the
      // number on (the bytes after this one are not seen yet).
      if (packedDigits && !(binaryAfter && end == run.count) && TextSoFar(run.where[first] >> 1)) continue;
      for (uint32_t masked = end - length; masked < end - kShownDigits; ++masked) {
        MaskAt(bytes, base, run.where[masked % DigitRun::kRing], packedDigits);
      }
      if (run.numberEnd != end) {
        run.numberEnd = end;
        run.numberLength = length;
      }
    }
  }
  run.judged = run.count;
}

std::string MaskCardNumbers(const std::string& text) {
  std::string masked = text;
  TCardNumberMask mask;
  mask.End(reinterpret_cast<unsigned char*>(&masked[0]), 0, masked.size());
  return masked;
}
