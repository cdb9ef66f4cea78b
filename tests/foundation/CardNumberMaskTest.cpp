// The card-number mask: the rule on whole texts and byte strings, then the
// same streams cut into pieces at every offset.
#include "foundation/CardNumberMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Case {
  std::string in, out;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Expected texts written out by hand from the rule: all digits of a number
// but the last four become '*' (text) or the half byte F (BCD). The packed
// numbers were checked by hand with the Luhn rule, and the packed payment
// messages by a separate script that tries every window of every run
// against the rule's anchors.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // One run of digits.
      {"pan=4111111111111111;", "pan=************1111;"},
      {"123456789012", "123456789012"},    // 12 digits: no card number
      {"1234567890123", "*********0123"},  // 13, the shortest
      {"4000000000000000002 5555555555554444", "***************0002 ************4444"},
      {"12345678901234567890123", "12345678901234567890123"},  // 23 digits in one run: no card number
      {"123456789012345678901", "123456789012345678901"},  // 21: nor is any window of it
      // Groups of four or more joined by one separator.
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"card 5500-0055-5555-5559.", "card ****-****-****-5559."},
      {"3782 822463 10005", "**** ****** *0005"},        // 4-6-5
      {"6011-0009 9013-9424", "****-**** ****-9424"},    // blanks and dashes mixed
      {"4111  1111 1111 1111", "4111  1111 1111 1111"},  // two blanks: 4 + 12 digits
      {"4111 1111 1111 111", "**** **** ***1 111"},      // a last group of three ends the run
      {"4000 0000 0000 0000 002 x", "**** **** **** ***0 002 x"},  // 4-4-4-4-3, 19 digits
      {"4111 1111 1111 111 2222", "**** **** ***1 111 2222"},    // nothing joins a short group
      {"12 4111 1111 1111 1111", "12 **** **** **** 1111"},
      {"1234 5678 9012", "1234 5678 9012"},  // 12 digits in groups
      {"4222 2222 22456978012345", "**** **** **********2345"},  // 8 and 5 digits, then the group of 14 alone
      {"q=4111+1111+1111+1111&", "q=****+****+****+1111&"},
      {"q=4111%201111%201111%201111&", "q=****%20****%20****%201111&"},
      {"4111.1111.1111.1111, 5500/0055/5555/5559", "****.****.****.1111, ****/****/****/5559"},
      {"4111\t1111\t1111\t1111", "****\t****\t****\t1111"},
      {"4111%201111+1111.1111", "****%20****+****.1111"},
      {"4111%2F1111 1111 1111", "4111%2F1111 1111 1111"},   // "%2F" is no separator: 4 and 12 digits
      {"4111%2312345678901234", "4111%************1234"},   // "%23": the 2 begins a number of 16
      {"4111%", "4111%"},
      {"4111%2", "4111%2"},
      // Texts that are no card numbers stay as they are.
      {"Amount: 1234.56 EUR, 2026-12-15 23:04:00, 192.168.0.1, SN 123456789012\r\n",
       "Amount: 1234.56 EUR, 2026-12-15 23:04:00, 192.168.0.1, SN 123456789012\r\n"},
      {"Content-Length: 16\r\n", "Content-Length: 16\r\n"},
      {"HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 06:20:01 GMT\r\nContent-Length: 1234567\r\n\r\n"
       "{\"amount\":100,\"date\":\"15/12/2026\",\"rrn\":\"123456789012\",\"spin\":2,\"type\":\"pin\"}",
       "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 06:20:01 GMT\r\nContent-Length: 1234567\r\n\r\n"
       "{\"amount\":100,\"date\":\"15/12/2026\",\"rrn\":\"123456789012\",\"spin\":2,\"type\":\"pin\"}"},
      {"GET /pay?amount=100&terminalSN=123456789&name=pqrstuvwxy HTTP/1.1\r\nX-Cookie: kept\r\n\r\n",
       "GET /pay?amount=100&terminalSN=123456789&name=pqrstuvwxy HTTP/1.1\r\nX-Cookie: kept\r\n\r\n"},
      {"pqrstuvwxy", "pqrstuvwxy"},  // bytes 70 to 79: text
      {"", ""},
      // Packed BCD.
      {Bytes({0x16, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xD2}),  // LLVAR 16: 4111111111111111, then D
       Bytes({0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0xDF})},
      {Bytes({0xAB, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x01}),  // 4242424242424242 at a short run's start
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x42, 0x01})},
      {Bytes({0xAB, 0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5F, 0xAB}),  // 15 digits and the filler
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x5F, 0xAB})},
      {Bytes({0xAB, 0x42, 0x22, 0x22, 0x22, 0x22, 0x22, 0x2F, 0xAB}),  // 4222222222222: 13, the shortest, with the filler
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xF2, 0x22, 0x2F, 0xAB})},
      {Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xAB}),  // 12 digits
       Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xAB})},
      {Bytes({0xAB, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xAB}),  // "BBBBBBBB" among binary bytes
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x42, 0xAB})},
      {"zBBBBBBBBz", "zBBBBBBBBz"},  // the same among text: a word
      // A run of 50 digits ending in LLVAR 16 and 4111111111111111: the
      // Luhn-valid windows before it stand nowhere a number stands.
      {Bytes({0xAB, 0x04, 0x33, 0x71, 0x05, 0x91, 0x59, 0x08, 0x07, 0x07, 0x00, 0x18, 0x26, 0x04,
              0x08, 0x05, 0x21, 0x16, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xAB}),
       Bytes({0xAB, 0x04, 0x33, 0x71, 0x05, 0x91, 0x59, 0x08, 0x07, 0x07, 0x00, 0x18, 0x26, 0x04,
              0x08, 0x05, 0x21, 0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0xAB})},
      // ISO 8583, packed: length header, MTI, bitmap, LLVAR field 2, the
      // numeric fields, track 2 after its LL (16 and 15 digits, the D in
      // either half), field 55; a right-justified odd field 2; EMV 5A of 19
      // digits and 57; Luhn-invalid runs after a length; a Luhn-valid
      // window inside a run, with no anchor.
      {Bytes({0x00, 0x98, 0x02, 0x00, 0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x16, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x12, 0x34, 0x56, 0x14, 0x30, 0x22, 0x12, 0x15, 0x25, 0x12, 0x00, 0x51, 0x00, 0x33, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xD2, 0x51, 0x22, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9F, 0x00, 0x12, 0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x5F, 0x2A, 0x02, 0x09, 0x78}),
       Bytes({0x00, 0x98, 0x02, 0x00, 0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x12, 0x34, 0x56, 0x14, 0x30, 0x22, 0x12, 0x15, 0x25, 0x12, 0x00, 0x51, 0x00, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12, 0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x5F, 0x2A, 0x02, 0x09, 0x78})},
      {Bytes({0x00, 0x90, 0x02, 0x00, 0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x15, 0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5F, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x59, 0x65, 0x43, 0x21, 0x23, 0x59, 0x59, 0x12, 0x31, 0x27, 0x02, 0x00, 0x21, 0x00, 0x33, 0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5D, 0x25, 0x12, 0x20, 0x11, 0x23, 0x45, 0x67, 0x89, 0x00, 0x00, 0x03, 0x9C, 0x01, 0x00}),
       Bytes({0x00, 0x90, 0x02, 0x00, 0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x5F, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x59, 0x65, 0x43, 0x21, 0x23, 0x59, 0x59, 0x12, 0x31, 0x27, 0x02, 0x00, 0x21, 0x00, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x03, 0x9C, 0x01, 0x00})},
      {Bytes({0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x15, 0x03, 0x78, 0x28, 0x22, 0x46, 0x31, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0xAB}),
       Bytes({0x72, 0x3C, 0x46, 0x81, 0x28, 0xE1, 0x82, 0x00, 0x15, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0xAB})},
      {Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x5A, 0x0A, 0x60, 0x11, 0x00, 0x09, 0x90, 0x13, 0x94, 0x24, 0x00, 0x2F, 0x5F, 0x34, 0x01, 0x00, 0x57, 0x13, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xD2, 0x51, 0x22, 0x01, 0x12, 0x34, 0x56, 0x7F, 0x9F, 0x27, 0x01, 0x80}),
       Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x5A, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x24, 0x00, 0x2F, 0x5F, 0x34, 0x01, 0x00, 0x57, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x42, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9F, 0x27, 0x01, 0x80})},
      {Bytes({0xAB, 0x16, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0xAB, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0xAB}),
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x12, 0x34, 0x56, 0x78, 0xAB, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0xAB})},
      {Bytes({0x00, 0x00, 0x12, 0x34, 0x56, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x65, 0x43, 0x21, 0x00, 0x00, 0xAB}),
       Bytes({0x00, 0x00, 0x12, 0x34, 0x56, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x65, 0x43, 0x21, 0x00, 0x00, 0xAB})},

      {Bytes({0x5A, 0x08, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x5F, 0x24}),  // EMV tag 5A, length 8
       Bytes({0x5A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0x5F, 0x24})},
      {Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0xAB}),  // 16 digits, no window passes Luhn
       Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0xAB})},
      {Bytes({0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB}),  // passes Luhn, but begins with 0
       Bytes({0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB})},
      {Bytes({0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}),  // the agent's reset frame
       Bytes({0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0})},
      {Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59}),  // an EMV amount
       Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59})},
      // Hex text of packed digits: pairs with one blank between them, or none.
      {"5A 08 41 11 11 11 11 11 11 11 5F 24", "5A 08 ** ** ** ** ** ** 11 11 5F 24"},
      {"37 82 82 24 63 10 00 5F", "** ** ** ** ** *0 00 5F"},
      {"5A084111111111111111", "5A**************1111"},
      {"9F 02 06 00 00 00 65 31 59", "9F 02 06 00 00 00 65 31 59"},
      {"12 34 56 78 12 34 56 78", "12 34 56 78 12 34 56 78"},
      // Track 2: after the number and its separator, the rest up to the end sentinel.
      {";4111111111111111=25122010000000000000?", ";************1111=********************?"},
      {"\"track2\":\"4111111111111111=2512201123\"", "\"track2\":\"************1111=**********\""},
      {"4111111111111111D2512201FFFF", "************1111D*******FFFF"},
      {"4111111111111111=" + std::string(23, '7'), "************1111=" + std::string(20, '*') + "777"},  // no track is longer
      // ISO 8583 in ASCII: LLVAR field 2 at the start of the numeric run,
      // track 2 after its LL (33: 16 digits of the rest), and a reply whose
      // RRN, authorisation and response codes make 20 digits.
      {"\x00\x7B"s "0200\x72\x3C\x46\x81\x28\xE1\x82\x00" "164111111111111111000000000000001500123456143022121525120510033"
       "4111111111111111=2512201123456789012\x9F\x02",
       "\x00\x7B"s "0200\x72\x3C\x46\x81\x28\xE1\x82\x00" "16************1111000000000000001500123456143022121525120510033"
       "************1111=****************012\x9F\x02"},
      {"\x00\x5A"s "0210\x32\x3A\x80\x01\x0E\xC0\x80\x00" "00000000000000150012345614302212151234567890126543210012",
       "\x00\x5A"s "0210\x32\x3A\x80\x01\x0E\xC0\x80\x00" "00000000000000150012345614302212151234567890126543210012"},
      {"RRN 123456789012654321 00", "RRN **************4321 00"},  // 18 digits that stand whole
      {"x=12345678901234567890", "x=12345678901234567890"},
      {"123456789012=2512", "123456789012=2512"},
      {Bytes({0x57, 0x13, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xD2, 0x51, 0x22, 0x01, 0x12, 0x34, 0x5F, 0x20}),
       Bytes({0x57, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x42, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20})},
      {Bytes({0xAB, 0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5D, 0x25, 0x12, 0x20, 0x1F, 0xAB}),  // odd: D in a low half
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB})},
      {Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0xD2, 0x51, 0xAB}),  // no card number before the D
       Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0xD2, 0x51, 0xAB})},
      // Security codes and secrets: the value whole.
      {"{\"cvv\":\"893\",\"amount\":100}", "{\"cvv\":\"***\",\"amount\":100}"},
      {"{\"CVV2\" : 893, \"Cvc\":\"12\\\"3\"}", "{\"CVV2\" : ***, \"Cvc\":\"*****\"}"},
      {"{\"cvc2\":null}{\"cid\":\"1234\"}{\"pin\":{\"x\":1}}", "{\"cvc2\":****}{\"cid\":\"****\"}{\"pin\":{\"x\":1}}"},
      {"{\"pinblock\":\"0412AC89ABCDEF12\",\"password\":\"p@ss w0rd\"}",
       "{\"pinblock\":\"****************\",\"password\":\"*********\"}"},
      {"GET /login?user=ann&PWD=s3cr%21t&passwd=x HTTP/1.1", "GET /login?user=ann&PWD=********&passwd=* HTTP/1.1"},
      {"amount=100&cvv=893&pin=1234\r\n", "amount=100&cvv=***&pin=****\r\n"},
      {"password=secret", "password=******"},
      {"HTTP/1.1 200 OK\r\nAuthorization: Bearer abc.def\r\nCookie: sid=42; x=1\r\nset-cookie:a=b\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nAuthorization: **************\r\nCookie: ***********\r\nset-cookie:***\r\n\r\nok"},
      {"Authorization: Basic 4111111111111111\n", "Authorization: **********************\n"},
      // Key names with case, '_', '-' and '.' set aside; XML; escaped keys; more headers.
      {"<cvv>893</cvv><CVV2>1234</CVV2>", "<cvv>***</cvv><CVV2>****</CVV2>"},
      {"<card cvv=\"893\" exp='1225' pin='12'/>", "<card cvv=\"***\" exp='1225' pin='**'/>"},
      {"{\"pin_block\":\"0412AC89\",\"securityCode\":\"123\",\"cvv2Code\":1,\"card.cvv\":\"456\"}",
       "{\"pin_block\":\"********\",\"securityCode\":\"***\",\"cvv2Code\":*,\"card.cvv\":\"***\"}"},
      {"security-code=77&Card.CVV=88&pin.block=99&x.pinned=1",
       "security-code=**&Card.CVV=**&pin.block=**&x.pinned=1"},
      {"{\"authorization\":\"Bearer e1\",\"\\u0063vv\":\"893\",\"\\u0070\\u0069n\":\"12\"}",
       "{\"authorization\":\"*********\",\"\\u0063vv\":\"***\",\"\\u0070\\u0069n\":\"**\"}"},
      {"{\"pinned\":true,\"cvvx\":\"1\",\"\\u0063v\":\"2\",\"\\n\":\"3\"}",
       "{\"pinned\":true,\"cvvx\":\"1\",\"\\u0063v\":\"2\",\"\\n\":\"3\"}"},
      {"GET / HTTP/1.1\r\nProxy-Authorization: Basic YWxhZGRpbg==\r\nX-Api-Key: k3y\r\nX-Auth-Token: t\r\n"
       "x-access-token: a\r\nX-Api-Keys: kept\r\n\r\n",
       "GET / HTTP/1.1\r\nProxy-Authorization: ******************\r\nX-Api-Key: ***\r\nX-Auth-Token: *\r\n"
       "x-access-token: *\r\nX-Api-Keys: kept\r\n\r\n"},
      // A chunked body: chunk-size lines between digits do not end a number.
      {"a\r\n{\"pan\":\"42\r\n12\r\n43915589027919\"}\r\n0\r\n\r\n",
       "a\r\n{\"pan\":\"**\r\n12\r\n**********7919\"}\r\n0\r\n\r\n"},
      {"41111\r\n3\r\n111\r\n8\r\n11111111;", "*****\r\n3\r\n***\r\n8\r\n****1111;"},
      {"4111111111111111\r\nx\r\n", "************1111\r\nx\r\n"},  // no chunk line: the run ended
      {"12345678\r\n1234567\r\n", "12345678\r\n1234567\r\n"},  // no chunk line: two lines of their own
      {"123456789\r\n4111111111111111\r\n", "123456789\r\n************1111\r\n"},
  };
  return cases;
}

TEST(CardNumberMask, WholeStreams) {
  for (const Case& c : Cases()) EXPECT_EQ(MaskCardNumbers(c.in), c.out) << c.in;
}

// Cut into two pieces at every offset, and into single bytes: the same
// result, and no byte changes once the mask says it is decided.
TEST(CardNumberMask, StreamsInPieces) {
  for (const Case& c : Cases()) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      std::string bytes = c.in;
      auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
      TCardNumberMask mask;
      mask.Scan(data, 0, cut);
      const uint64_t decided = mask.Undecided();
      const std::string before = bytes.substr(0, static_cast<size_t>(decided));
      mask.End(data, 0, bytes.size());
      EXPECT_EQ(bytes, c.out) << c.in << " cut at " << cut;
      EXPECT_EQ(bytes.substr(0, before.size()), before) << c.in << " cut at " << cut;
    }
    // Byte by byte, each time in a buffer of its own that holds only the
    // undecided bytes (all the caller keeps), after a guard of digits that
    // the mask must never touch.
    std::string bytes = c.in;
    TCardNumberMask mask;
    const std::string guard(16, '7');
    for (size_t end = 1; end <= bytes.size() + 1; ++end) {
      const auto from = static_cast<size_t>(mask.Undecided());
      const size_t length = std::min(end, bytes.size()) - from;
      std::string piece = guard + bytes.substr(from, length) + ' ';  // never empty
      auto* data = reinterpret_cast<unsigned char*>(&piece[guard.size()]);
      if (end > bytes.size()) {
        mask.End(data, from, length);
      } else {
        mask.Scan(data, from, length);
      }
      EXPECT_EQ(piece.substr(0, guard.size()), guard) << c.in << " byte by byte, at " << end;
      bytes.replace(from, length, piece.substr(guard.size(), length));
      EXPECT_LE(mask.Seen() - mask.Undecided(), TCardNumberMask::kMaxUndecided);
    }
    EXPECT_EQ(bytes, c.out) << c.in << " byte by byte";
  }
}

TEST(CardNumberMask, HeldBytesStayBoundedInLongRuns) {
  TCardNumberMask mask;
  std::string digits(100000, '7');
  auto* data = reinterpret_cast<unsigned char*>(&digits[0]);
  uint64_t from = 0;
  for (size_t end = 1000; end <= digits.size(); end += 1000) {
    mask.Scan(data + from, from, end - static_cast<size_t>(from));
    from = mask.Undecided();
    EXPECT_LE(end - from, TCardNumberMask::kMaxUndecided);
  }
  mask.End(data + from, from, digits.size() - static_cast<size_t>(from));
  EXPECT_EQ(digits, std::string(100000, '7'));  // no card number stands in it
}

// Every form repeated at length, handed over byte by byte: the bytes held
// undecided stay within the bound at every point.
TEST(CardNumberMask, HeldBytesStayBoundedInEveryForm) {
  const std::vector<std::string> units = {
      "1234%20", "1234 5678 9012 ", "12 34 56 78 ", "41 11 11 11 11 11 11 11 ", "pqrstuvwxy",
      Bytes({0x12, 0x34, 0x56, 0x78, 0x90}), Bytes({0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xAB}),
      "4111111111111111=", "{\"cvv\":\"", "12 4111%2",
  };
  for (const std::string& unit : units) {
    std::string bytes;
    while (bytes.size() < 3000) bytes += unit;
    auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
    TCardNumberMask mask;
    for (size_t end = 1; end <= bytes.size(); ++end) {
      const uint64_t from = mask.Undecided();
      mask.Scan(data + from, from, end - static_cast<size_t>(from));
      ASSERT_LE(mask.Seen() - mask.Undecided(), TCardNumberMask::kMaxUndecided) << unit << " at " << end;
    }
  }
}

TEST(CardNumberMask, TextStreamsDoNotWaitOnPrintableEnds) {
  std::string bytes = "line ends in letters: abc";
  auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
  TCardNumberMask text(true);
  text.Scan(data, 0, bytes.size());
  EXPECT_EQ(text.Undecided(), bytes.size());
  TCardNumberMask transfer;
  transfer.Scan(data, 0, bytes.size());
  EXPECT_LT(transfer.Undecided(), bytes.size());  // "abc" might begin packed digits
}

// A number with what comes before and after it, in text or packed.
struct Form {
  std::string before, number, after;
  bool packed;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"pan=", "4111111111111111", ";", false},
      {"", "4111 1111 1111 1111", "", false},
      {"q=", "4111%201111+1111.1111", "&", false},
      {"", "3782-822463-10005", " ", false},
      {"12 ", "4000000000000000002", "", false},
      {";", "4111111111111111", "=2512201?", false},
      {"5A 08 ", "41 11 11 11 11 11 11 11", " 5F 24", false},
      {Bytes({0xAB}), Bytes({0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}), Bytes({0xAB}), true},
      {Bytes({0xAB}), Bytes({0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}), Bytes({0xAB}), true},
      {Bytes({0x5A, 0x08}), Bytes({0x55, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55, 0x59}), Bytes({0x5F, 0x24}), true},
      {Bytes({0x57, 0x13}), Bytes({0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}),
       Bytes({0xD2, 0x51, 0x22, 0x01, 0x12, 0x34, 0x5F, 0x20}), true},
      // A printable packed number at the start of a stream ("BBBBBBBB").
      {"", Bytes({0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}), Bytes({0xAB}), true},
      {"", "4000 0000 0000 0000 002", " x", false},              // 4-4-4-4-3
      {"{\"pan\":\"", "42\r\nA\r\n43915589027919", "\"}", false},  // across a chunk-size line
      // ISO 8583: LLVAR field 2 amid the bitmap and the amount; a 15-digit
      // track 2 after its LL.
      {Bytes({0x28, 0xE1, 0x82, 0x00, 0x16}), Bytes({0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}),
       Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00}), true},
      // (its last digit shares a byte with the D, so the form's number is the bytes before)
      {Bytes({0x00, 0x51, 0x00, 0x33}), Bytes({0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00}),
       Bytes({0x5D, 0x25, 0x12, 0x20, 0x11, 0x23, 0x45, 0x67, 0x89, 0x00, 0x00, 0x03, 0x9C}), true},
  };
  return forms;
}

// Which digits of the number can still be read in the masked bytes.
std::vector<bool> ReadableDigits(const Form& form, const std::string& masked) {
  std::vector<bool> readable;
  for (size_t i = 0; i < form.number.size(); ++i) {
    const auto was = static_cast<unsigned char>(form.number[i]);
    const auto now = static_cast<unsigned char>(masked[form.before.size() + i]);
    if (form.packed) {
      readable.push_back((now >> 4) == (was >> 4));
      readable.push_back((now & 0x0F) == (was & 0x0F));
    } else if (was >= '0' && was <= '9' && !(i > 0 && form.number[i - 1] == '%') &&
               !(i > 1 && form.number[i - 2] == '%')) {
      readable.push_back(now == was);
    }
  }
  return readable;
}

void ExpectWithinPciBound(const Form& form, const std::string& masked, const std::string& what) {
  const std::vector<bool> readable = ReadableDigits(form, masked);
  for (size_t d = TCardNumberMask::kShownFirst; d + TCardNumberMask::kShownDigits < readable.size(); ++d) {
    EXPECT_FALSE(readable[d]) << form.before + form.number << ' ' << what << ", digit " << d;
  }
}

// Decisions at any point, once or twice, leave every number at most its
// first six and last four digits readable, however the stream goes on; the
// bytes a decision decided never change afterwards.
TEST(CardNumberMask, DecisionsLeaveNoMoreThanFirstSixAndLastFour) {
  for (const Form& form : Forms()) {
    const std::string whole = form.before + form.number + form.after;
    for (size_t first = 0; first <= whole.size(); ++first) {
      for (size_t second = first; second <= whole.size(); ++second) {
        std::string bytes = whole;
        auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
        TCardNumberMask mask;
        mask.Decide(data, 0, first);
        EXPECT_EQ(mask.Undecided(), first);
        const std::string firstDecided = bytes.substr(0, first);
        mask.Decide(data + first, first, second - first);  // only the undecided bytes are handed over
        EXPECT_EQ(mask.Undecided(), second);
        const std::string secondDecided = bytes.substr(0, second);
        mask.End(data + second, second, bytes.size() - second);
        const std::string what = "decided at " + std::to_string(first) + " and " + std::to_string(second);
        EXPECT_EQ(bytes.substr(0, first), firstDecided) << what;
        EXPECT_EQ(bytes.substr(0, second), secondDecided) << what;
        ExpectWithinPciBound(form, bytes, what);
      }
    }
  }
}

// What can be no card number stays as it is when it is decided: text
// wherever it is cut (a run of up to six digits, a packed-looking word),
// binary bytes where a packed run has ended; and a secret's value is masked
// whole all the same.
TEST(CardNumberMask, DecisionsKeepWhatIsNoNumber) {
  struct DecidedCase {
    std::string in, out;
    std::vector<size_t> cuts;  // none: every offset
  };
  const std::vector<DecidedCase> cases = {
      {"amount=100&cvv=893&pin=12", "amount=100&cvv=***&pin=**", {}},
      {"name=pqrstuvwxy&amount=1000", "name=pqrstuvwxy&amount=1000", {}},
      {">HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nCookie: a=b\r\n\r\n",
       ">HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nCookie: ***\r\n\r\n", {}},
      // At the start of a stream nothing tells packed-looking text ("HTTP",
      // 48 54 54 50) from a packed number still to be continued.
      {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"HTTP/1.1 200 OK\r\n", "HTT\xFF/1.1 200 OK\r\n", {4}},
      {Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59, 0x5F, 0x24}),
       Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59, 0x5F, 0x24}), {0, 1, 10, 11}},
      {Bytes({0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}),
       Bytes({0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}), {0, 1, 12, 14}},
      {Bytes({0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0xAB}),  // zeros begin no number
       Bytes({0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0xAB}), {}},
  };
  for (const DecidedCase& c : cases) {
    std::vector<size_t> cuts = c.cuts;
    if (cuts.empty()) {
      for (size_t cut = 0; cut <= c.in.size(); ++cut) cuts.push_back(cut);
    }
    for (size_t cut : cuts) {
      std::string bytes = c.in;
      auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
      TCardNumberMask mask;
      mask.Decide(data, 0, cut);
      mask.End(data + cut, cut, bytes.size() - cut);
      EXPECT_EQ(bytes, c.out) << c.in << " decided at " << cut;
    }
  }
}

}  // namespace
