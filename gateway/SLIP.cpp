// SLIP framing: stuffing, unstuffing and the resumable frame reader.
#include "gateway/SLIP.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "gateway/TLinePace.h"

SLIP::SLIP(IConnection* connection, TLinePace* pace) : connection(connection), pace(pace) {
  assert(connection != nullptr);
}

SLIP::~SLIP() = default;

namespace {

// Whether one of the eight bytes of word is END or ESC: a byte equal to
// the one looked for is a zero byte of the XOR, which the borrow of the
// subtraction shows in its top bit.
bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kTops = 0x8080808080808080u;
  const uint64_t end = word ^ (kOnes * SLIP::kEnd);
  const uint64_t esc = word ^ (kOnes * SLIP::kEsc);
  return ((((end - kOnes) & ~end) | ((esc - kOnes) & ~esc)) & kTops) != 0;
}

}  // namespace

uint32_t SLIP::Escape(const unsigned char* bytes, uint32_t length, unsigned char* out) {
  unsigned char* const start = out;
  uint32_t i = 0;
  while (i < length) {
    // Eight bytes with nothing to stuff, as most are, go in one piece.
    uint64_t word = 0;
    if (length - i >= sizeof word) {
      std::memcpy(&word, bytes + i, sizeof word);
      if (!HasSpecialByte(word)) {
        std::memcpy(out, &word, sizeof word);
        out += sizeof word;
        i += sizeof word;
        continue;
      }
    }
    const uint32_t end = std::min<uint32_t>(length, i + sizeof word);
    for (; i < end; ++i) {
      const unsigned char byte = bytes[i];
      if (byte == kEnd || byte == kEsc) {
        *out++ = kEsc;
        *out++ = byte == kEnd ? kEscEnd : kEscEsc;
      } else {
        *out++ = byte;
      }
    }
  }
  return static_cast<uint32_t>(out - start);
}

T_BinaryData SLIP::EscapeSpecialCharacters(const T_BinaryData& data) {
  if (data.Length() == 0) return T_BinaryData();
  auto* out = new unsigned char[2 * static_cast<size_t>(data.Length())];
  return T_BinaryData(true, out, Escape(data.GetData(), data.Length(), out));  // adopts out
}

T_BinaryData SLIP::RemoveEscapedCharacters(const T_BinaryData& data) {
  return RemoveEscapedCharacters(data.GetData(), data.Length());
}

T_BinaryData SLIP::RemoveEscapedCharacters(const unsigned char* bytes, uint32_t length) {
  // Unescaping never lengthens: the frame is built in one block of the
  // escaped length, which the buffer adopts.
  auto* out = new unsigned char[length > 0 ? length : 1];
  const uint32_t used = Unescape(bytes, length, out, length);
  if (used == 0) {
    delete[] out;
    return T_BinaryData();
  }
  return T_BinaryData(true, out, used);  // adopts out
}

uint32_t SLIP::Unescape(const unsigned char* bytes, uint32_t length, unsigned char* out, uint32_t size) {
  uint32_t used = 0;
  bool escapePending = false;
  const auto keep = [&](unsigned char byte) {
    if (used < size) out[used] = byte;
    ++used;
  };
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == kEsc) {
      escapePending = true;
    } else if (escapePending) {
      escapePending = false;
      if (byte == kEscEnd) keep(kEnd);
      if (byte == kEscEsc) keep(kEsc);
      // Any other byte after an ESC is dropped with it.
    } else {
      keep(byte);
    }
  }
  return used;
}

bool SLIP::SendData(const T_BinaryData& frame) { return SendData(frame.GetData(), frame.Length()); }

bool SLIP::SendData(const unsigned char* frame, uint32_t length) {
  const uint32_t opening = lineLeftOpen ? 2 : 1;  // an END more closes what a cut send left open
  const size_t most = 2 * static_cast<size_t>(length) + opening + 1;
  if (txWire.size() < most) txWire.resize(most);
  unsigned char* wire = txWire.data();
  wire[0] = kEnd;
  wire[opening - 1] = kEnd;
  const uint32_t size = Escape(frame, length, wire + opening) + opening + 1;
  wire[size - 1] = kEnd;
  const int taken = connection->Send(wire, size);
  const bool whole = taken >= 0 && static_cast<uint32_t>(taken) == size;
  lineLeftOpen = !whole;
  return whole;
}

T_BinaryData SLIP::ReceiveData() {
  const unsigned char* frame = nullptr;
  uint32_t length = 0;
  if (!ReceiveFrame(&frame, &length)) return T_BinaryData();
  return T_BinaryData(frame, length);
}

bool SLIP::ReceiveFrame(const unsigned char** frame, uint32_t* length) {
  if (!TakeInput()) {
    if (rxLength > 0) frameInPieces = true;
    const int n = connection->Receive(input, kInputBlock);
    if (n <= 0) {
      TellFrameSoFar();  // the bytes read before may have begun one
      if (pace != nullptr) pace->ReadFoundNothing();
      return false;
    }
    inputPos = 0;
    inputLength = static_cast<uint32_t>(n) < kInputBlock ? static_cast<uint32_t>(n) : kInputBlock;
    if (!TakeInput()) {
      TellFrameSoFar();
      return false;
    }
  }
  // Unescaped where it lies: unescaping never lengthens, so each byte is
  // written at or before the place it is read from.
  const uint32_t used = Unescape(rxBuffer, rxLength, rxBuffer, rxLength);
  rxLength = 0;
  TellFrameSoFar();
  if (used == 0) return false;
  if (pace != nullptr) pace->FrameTaken(rxBuffer, used, lastFrameInPieces);
  *frame = rxBuffer;
  *length = used;
  return true;
}

bool SLIP::TakeInput() {
  while (inputPos < inputLength) {
    const unsigned char byte = input[inputPos++];
    if (byte == kEnd) {
      if (inFrame && rxLength > 0) {
        inFrame = false;
        lastFrameInPieces = frameInPieces;
        frameInPieces = false;
        return true;
      }
      inFrame = true;
    } else if (inFrame) {
      if (rxLength < kMaxEscapedFrame) {
        rxBuffer[rxLength++] = byte;
      } else {
        // Too long for any frame: drop it and wait for the next END.
        rxLength = 0;
        inFrame = false;
        frameInPieces = false;
      }
    }
    assert(rxLength <= kMaxEscapedFrame && (inFrame || rxLength == 0));
  }
  return false;
}

void SLIP::TellFrameSoFar() {
  if (pace == nullptr) return;
  unsigned char head[3];
  pace->FrameSoFar(Unescape(rxBuffer, rxLength, head, sizeof head), head);
}

T_BinaryData SLIP::ReturnAndFlushReceivedData() {
  T_BinaryData frame = RemoveEscapedCharacters(rxBuffer, rxLength);
  rxLength = 0;
  TellFrameSoFar();
  return frame;
}
