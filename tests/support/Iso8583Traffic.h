// ISO 8583 traffic as terminals exchange it with payment hosts, for the
// tests of the card-data mask: authorisation requests and their replies, the
// numeric fields BCD-packed or in ASCII, each byte marked where it is card
// data. Written from the message format alone, apart from the mask.
//
// A request (MTI 0200): a 2-byte length header, the MTI, a binary bitmap,
// field 2 (LLVAR card number), 3 (processing code), 4 (amount, 12 digits),
// 11 (STAN), 12 (local time), 13 (local date), 14 (expiry), 22 (entry mode),
// 25 (condition code), 35 (LLVAR track 2 with its D or '=' separator) and
// 55 (LLLVAR EMV TLV: amounts, TVR, dates, counters, cryptograms, and the
// card number 5A and track 2 equivalent 57). A reply (0210): fields 3, 4,
// 11, 12, 13, then 37 (RRN), 38 (authorisation code) and 39 (response code)
// in ASCII digits side by side, and 55 (issuer data 91, response code 8A).
#ifndef KX_TESTS_SUPPORT_ISO8583TRAFFIC_H
#define KX_TESTS_SUPPORT_ISO8583TRAFFIC_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace iso8583 {

// Where a card number stands in a message, for checking what a log shows
// of it: its digits from byte `at` on, two to a byte (high half first) when
// packed, one ASCII digit a byte otherwise.
struct CardField {
  size_t at;
  size_t digits;
  bool packed;
};

struct Message {
  std::vector<uint8_t> bytes;
  std::vector<bool> card;  // for each byte: card data (card number, track 2)
  std::vector<bool> tlv;   // for each byte: in field 55
  std::vector<CardField> numbers;
  bool request = true;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random(seed) {}

  // Test card numbers of 13 to 19 digits that pass the Luhn check.
  std::string CardNumber() {
    static const char* const kPrefixes[] = {"4", "51", "55", "37", "6011", "35", "36", "5019"};
    const size_t length = Pick({13, 14, 15, 16, 16, 16, 16, 17, 18, 19});
    std::string number = kPrefixes[Below(8)];
    while (number.size() + 1 < length) number += Digit();
    for (char check = '0'; check <= '9'; ++check) {
      if (Luhn(number + check)) return number + check;
    }
    return number;  // not reached: one check digit always fits
  }

  Message Request(bool packed) {
    Message m;
    m.request = true;
    const std::string pan = CardNumber();
    // A track 2 has at most 37 characters: discretionary data fills the rest.
    const std::string track = pan + (packed ? "D" : "=") + Digits(4) + Pick3("201", "101", "221") +
                              Digits(1 + Below(static_cast<uint32_t>(37 - 8 - pan.size())));
    Header(m, packed, "0200", {2, 3, 4, 11, 12, 13, 14, 22, 25, 35, 55});
    LlVar(m, packed, pan, true);
    Numeric(m, packed, Pick3("000000", "200000", "310000"));
    Numeric(m, packed, Amount());
    Numeric(m, packed, Digits(6));
    Numeric(m, packed, Time());
    Numeric(m, packed, Date());
    Numeric(m, packed, Two(25 + Below(8)) + Two(1 + Below(12)));  // expiry, YYMM
    Numeric(m, packed, Pick3("051", "071", "021"));
    Numeric(m, packed, "00");
    LlVar(m, packed, track, true);
    Field55(m, packed, RequestTlv(pan));
    Finish(m);
    return m;
  }

  Message Reply(bool packed) {
    Message m;
    m.request = false;
    Header(m, packed, "0210", {3, 4, 11, 12, 13, 37, 38, 39, 55});
    Numeric(m, packed, "000000");
    Numeric(m, packed, Amount());
    Numeric(m, packed, Digits(6));
    Numeric(m, packed, Time());
    Numeric(m, packed, Date());
    Text(m, Digits(12));  // RRN
    Text(m, Digits(6));   // authorisation code
    Text(m, Pick3("00", "05", "51"));
    std::vector<uint8_t> tlv = {0x91, 0x0A};
    for (int i = 0; i < 10; ++i) tlv.push_back(Byte());
    tlv.insert(tlv.end(), {0x8A, 0x02, '0', '0'});
    Field55(m, packed, Marked(tlv));
    Finish(m);
    return m;
  }

  // Cuts a stream into pieces of 1 to maxPiece bytes, as reads and frames cut it.
  std::vector<size_t> Cuts(size_t length, size_t maxPiece) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < length;) {
      at += 1 + Below(static_cast<uint32_t>(maxPiece));
      cuts.push_back(at < length ? at : length);
    }
    return cuts;
  }

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }

  static bool Luhn(const std::string& digits) {
    unsigned sum = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
      unsigned d = static_cast<unsigned>(digits[digits.size() - 1 - i] - '0');
      if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    return sum % 10 == 0;
  }

 private:
  // TLV bytes with the card data among them marked.
  struct Tlv {
    std::vector<uint8_t> bytes;
    std::vector<bool> card;
    std::vector<CardField> numbers;  // at: within bytes
  };

  char Digit() { return static_cast<char>('0' + Below(10)); }
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }
  std::string Digits(size_t n) {
    std::string out;
    while (out.size() < n) out += Digit();
    return out;
  }
  size_t Pick(std::initializer_list<size_t> values) { return values.begin()[Below(static_cast<uint32_t>(values.size()))]; }
  std::string Pick3(const char* a, const char* b, const char* c) {
    const uint32_t i = Below(3);
    return i == 0 ? a : i == 1 ? b : c;
  }
  std::string Two(uint32_t value) { return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10); }
  std::string Amount() {
    const size_t digits = 3 + Below(5);
    return std::string(12 - digits, '0') + static_cast<char>('1' + Below(9)) + Digits(digits - 1);
  }
  std::string Time() { return Two(Below(24)) + Two(Below(60)) + Two(Below(60)); }
  std::string Date() { return Two(1 + Below(12)) + Two(1 + Below(28)); }

  static void Put(Message& m, uint8_t b, bool card) {
    m.bytes.push_back(b);
    m.card.push_back(card);
    m.tlv.push_back(false);
  }
  // Digits packed two to a byte; an odd count gets the filler F last.
  static std::vector<uint8_t> Pack(const std::string& digits) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
      const auto half = [&](size_t at) -> uint8_t {
        if (at >= digits.size()) return 0x0F;
        return digits[at] == 'D' ? 0x0D : static_cast<uint8_t>(digits[at] - '0');
      };
      out.push_back(static_cast<uint8_t>(half(i) << 4 | half(i + 1)));
    }
    return out;
  }

  void Header(Message& m, bool packed, const char* mti, std::vector<int> fields) {
    Put(m, 0, false);  // the length header, filled in by Finish
    Put(m, 0, false);
    if (packed) {
      for (uint8_t b : Pack(mti)) Put(m, b, false);
    } else {
      for (const char* c = mti; *c != 0; ++c) Put(m, static_cast<uint8_t>(*c), false);
    }
    uint8_t bitmap[8] = {};
    for (int field : fields) bitmap[(field - 1) / 8] |= static_cast<uint8_t>(0x80 >> ((field - 1) % 8));
    for (uint8_t b : bitmap) Put(m, b, false);
  }
  void Numeric(Message& m, bool packed, const std::string& digits) {
    if (packed) {
      // Numeric fields are right-justified: an odd count gets a leading 0.
      for (uint8_t b : Pack(digits.size() % 2 != 0 ? "0" + digits : digits)) Put(m, b, false);
    } else {
      Text(m, digits);
    }
  }
  static void Text(Message& m, const std::string& text) {
    for (char c : text) Put(m, static_cast<uint8_t>(c), false);
  }
  // An LLVAR field of card data: its length, then its digits.
  void LlVar(Message& m, bool packed, const std::string& value, bool card) {
    const std::string length = Two(static_cast<uint32_t>(value.size()));
    const size_t digits = value.find_first_of("D=") == std::string::npos ? value.size() : value.find_first_of("D=");
    if (packed) {
      Put(m, Pack(length)[0], false);
      m.numbers.push_back({m.bytes.size(), digits, true});
      for (uint8_t b : Pack(value)) Put(m, b, card);
    } else {
      Text(m, length);
      m.numbers.push_back({m.bytes.size(), digits, false});
      for (char c : value) Put(m, static_cast<uint8_t>(c), card);
    }
  }
  Tlv Marked(const std::vector<uint8_t>& bytes) {
    Tlv tlv;
    tlv.bytes = bytes;
    tlv.card.assign(bytes.size(), false);
    return tlv;
  }
  void AddTlv(Tlv& tlv, std::vector<uint8_t> tag, const std::vector<uint8_t>& value, bool card, size_t digits = 0) {
    tlv.bytes.insert(tlv.bytes.end(), tag.begin(), tag.end());
    tlv.bytes.push_back(static_cast<uint8_t>(value.size()));
    tlv.card.resize(tlv.bytes.size(), false);
    if (card) tlv.numbers.push_back({tlv.bytes.size(), digits, true});
    tlv.bytes.insert(tlv.bytes.end(), value.begin(), value.end());
    tlv.card.resize(tlv.bytes.size(), card);
  }
  std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) out.push_back(Byte());
    return out;
  }
  Tlv RequestTlv(const std::string& pan) {
    Tlv tlv;
    static const uint8_t kTvrFlags[] = {0x00, 0x00, 0x00, 0x80, 0x40, 0x20, 0x08, 0x04, 0x02, 0x88, 0xC0};
    std::vector<uint8_t> tvr;
    for (int i = 0; i < 5; ++i) tvr.push_back(kTvrFlags[Below(sizeof kTvrFlags)]);
    AddTlv(tlv, {0x82}, {0x39, 0x00}, false);
    AddTlv(tlv, {0x95}, tvr, false);
    AddTlv(tlv, {0x9A}, Pack(Two(20 + Below(10)) + Date()), false);
    AddTlv(tlv, {0x9C}, {0x00}, false);
    AddTlv(tlv, {0x9F, 0x02}, Pack(Amount()), false);
    AddTlv(tlv, {0x9F, 0x03}, Pack("000000000000"), false);
    AddTlv(tlv, {0x5F, 0x2A}, Pack("0643"), false);
    AddTlv(tlv, {0x9F, 0x1A}, Pack("0643"), false);
    AddTlv(tlv, {0x9F, 0x26}, Random(8), false);
    AddTlv(tlv, {0x9F, 0x27}, {0x80}, false);
    AddTlv(tlv, {0x9F, 0x10}, Random(7), false);
    AddTlv(tlv, {0x9F, 0x36}, {0x00, static_cast<uint8_t>(Below(100))}, false);
    AddTlv(tlv, {0x9F, 0x37}, Random(4), false);
    AddTlv(tlv, {0x5A}, Pack(pan), true, pan.size());
    AddTlv(tlv, {0x57}, Pack(pan + "D" + Digits(4) + "201" + Digits(6)), true, pan.size());
    AddTlv(tlv, {0x5F, 0x34}, {0x01}, false);
    return tlv;
  }
  void Field55(Message& m, bool packed, const Tlv& tlv) {
    const std::string length = std::to_string(tlv.bytes.size());
    const std::string lll = std::string(3 - length.size(), '0') + length;
    if (packed) {
      for (uint8_t b : Pack("0" + lll)) Put(m, b, false);
    } else {
      Text(m, lll);
    }
    const size_t at = m.bytes.size();
    for (size_t i = 0; i < tlv.bytes.size(); ++i) {
      Put(m, tlv.bytes[i], tlv.card[i]);
      m.tlv.back() = true;
    }
    for (const CardField& number : tlv.numbers) m.numbers.push_back({at + number.at, number.digits, true});
  }
  static void Finish(Message& m) {
    const size_t length = m.bytes.size() - 2;
    m.bytes[0] = static_cast<uint8_t>(length >> 8);
    m.bytes[1] = static_cast<uint8_t>(length);
  }

  std::mt19937 random;
};

}  // namespace iso8583

#endif  // KX_TESTS_SUPPORT_ISO8583TRAFFIC_H
