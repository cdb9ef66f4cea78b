// The card-number masking rule over a stream of pieces.
#include "foundation/CardNumberMask.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr uint32_t kLongestGroup = 12;  // a longer group is a number of its own
constexpr unsigned char kTextMask = '*';
constexpr unsigned char kFiller = 0x0F;  // the half byte of BCD that is no digit

bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }
bool IsSeparator(unsigned char b) { return b == ' ' || b == '-'; }
bool IsPrintable(unsigned char b) { return b == '\t' || (b >= 0x20 && b <= 0x7E); }
bool IsDecimalHalf(unsigned char half) { return half <= 9; }

}  // namespace

uint64_t TCardNumberMask::TextUndecided() const {
  if (!text.inRun) return seen;
  return text.confirmed >= kMinDigits ? text.maskedTo : text.start;
}

uint64_t TCardNumberMask::BcdUndecided() const {
  if (!bcd.inRun) return bcdSeen;
  if (bcd.binary && bcd.digits >= kMinDigits) return bcd.start + bcd.masked / 2;
  return bcd.window;
}

uint64_t TCardNumberMask::Undecided() const {
  return std::max(decidedTo, std::min(TextUndecided(), BcdUndecided()));
}

void TCardNumberMask::Scan(unsigned char* bytes, uint64_t base, size_t length) {
  assert(base <= Undecided() && base + length >= seen);
  for (uint64_t position = seen; position < base + length; ++position) ScanText(bytes, base, position);
  seen = base + length;
  const uint64_t textDecided = TextUndecided();
  for (uint64_t position = bcdSeen; position < textDecided; ++position) ScanBcd(bytes, base, position);
  bcdSeen = std::max(bcdSeen, textDecided);
  if (textStream && !bcd.binary) EndBcd();
  assert(seen - Undecided() <= kMaxUndecided);
}

void TCardNumberMask::End(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  text.inRun = false;  // its masks are all made; the last four digits stay
  for (uint64_t position = bcdSeen; position < seen; ++position) ScanBcd(bytes, base, position);
  bcdSeen = seen;
  EndBcd();
}

void TCardNumberMask::Decide(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  if (text.inRun) {
    // A run of 13 or more digits is masked but for its last digits; a
    // shorter one keeps its first kShownFirst readable.
    uint32_t digit = 0;
    const uint64_t from = text.confirmed >= kMinDigits ? text.maskedTo : text.start;
    for (uint64_t position = from; position < seen; ++position) {
      unsigned char& b = bytes[position - base];
      if (!IsDigit(b)) continue;
      const bool first = text.confirmed < kMinDigits && digit++ < kShownFirst;
      if (!first && position >= decidedTo) b = kTextMask;
    }
    text.maskedTo = seen;
  }
  for (uint64_t position = bcdSeen; position < seen; ++position) ScanBcd(bytes, base, position);
  bcdSeen = seen;
  if (bcd.inRun && bcd.binary) {
    for (uint32_t digit = std::max(bcd.masked, kShownFirst); digit < bcd.digits; ++digit) {
      const uint64_t position = bcd.start + digit / 2;
      if (position < std::max(bcd.window, decidedTo)) continue;
      unsigned char& b = bytes[position - base];
      b = static_cast<unsigned char>(digit % 2 == 0 ? (b | 0xF0) : (b | kFiller));
    }
    bcd.masked = bcd.digits;
  }
  if (bcd.inRun) bcd.window = seen;
  decidedTo = seen;
}

void TCardNumberMask::ScanText(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  if (IsSeparator(b) && text.inRun && !text.afterSeparator && text.group >= 4 &&
      text.group <= kLongestGroup) {
    text.afterSeparator = true;  // the next group may go on with the run
    return;
  }
  if (!IsDigit(b)) {
    text.inRun = false;
    return;
  }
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
  if (text.group == kLongestGroup + 1 && text.beforeGroup > 0) {
    // Too long for a group: a number of its own, after the run before it.
    text.start = text.maskedTo = text.groupStart;
    text.beforeGroup = 0;
  }
  if (text.group < 4) return;
  text.confirmed = text.beforeGroup + text.group;
  text.confirmedEnd = position + 1;
  if (text.confirmed >= kMinDigits) MaskText(bytes, base);
}

void TCardNumberMask::MaskText(unsigned char* bytes, uint64_t base) {
  // The last four digits are those of the current group, which has four or more.
  const uint64_t cut = text.confirmedEnd - kShownDigits;
  for (uint64_t position = text.maskedTo; position < cut; ++position) {
    unsigned char& b = bytes[position - base];
    if (IsDigit(b)) b = kTextMask;
  }
  text.maskedTo = std::max(text.maskedTo, cut);
}

void TCardNumberMask::ScanBcd(unsigned char* bytes, uint64_t base, uint64_t position) {
  const unsigned char b = bytes[position - base];
  const bool highDigit = IsDecimalHalf(static_cast<unsigned char>(b >> 4));
  const bool full = highDigit && IsDecimalHalf(static_cast<unsigned char>(b & 0x0F));
  const bool last = highDigit && (b & 0x0F) == kFiller;
  if (!full && !last) {
    EndBcd();
    return;
  }
  if (!bcd.inRun) {
    bcd = BcdRun{};
    bcd.inRun = true;
    bcd.start = bcd.window = position;
  }
  if (!IsPrintable(b)) bcd.binary = true;
  if (!bcd.binary && position + 1 > bcd.start + kBcdWindow) {
    bcd.window = std::max(bcd.window, position + 1 - kBcdWindow);
  }
  bcd.digits += full ? 2 : 1;
  if (bcd.binary && bcd.digits >= kMinDigits) MaskBcd(bytes, base, bcd.digits - kShownDigits);
  if (last) EndBcd();
}

void TCardNumberMask::MaskBcd(unsigned char* bytes, uint64_t base, uint32_t upTo) {
  for (uint32_t digit = bcd.masked; digit < upTo; ++digit) {
    const uint64_t position = bcd.start + digit / 2;
    if (position < bcd.window) continue;  // printable bytes let go of as text
    unsigned char& b = bytes[position - base];
    b = static_cast<unsigned char>(digit % 2 == 0 ? (b | 0xF0) : (b | kFiller));
  }
  bcd.masked = std::max(bcd.masked, upTo);
}

void TCardNumberMask::EndBcd() {
  bcd.inRun = false;  // a binary run is masked as it grows; a printable one is text
}

std::string MaskCardNumbers(const std::string& text) {
  std::string masked = text;
  TCardNumberMask mask;
  mask.End(reinterpret_cast<unsigned char*>(&masked[0]), 0, masked.size());
  return masked;
}
