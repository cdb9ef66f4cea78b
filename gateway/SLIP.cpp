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

uint32_t SLIP::Escape(const unsigned char* bytes, uint32_t length, unsigned char* out, IWireTap* tap) {
  unsigned char* const start = out;
  uint32_t i = 0;
  uint32_t plainFrom = 0;  // the run of bytes sent as they are, not yet told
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
        if (tap != nullptr) {
          if (i > plainFrom) tap->Wire(IWireTap::kSent, IWireTap::kWireFrame, nullptr, i - plainFrom);
          tap->Wire(IWireTap::kSent, IWireTap::kWireEscape, nullptr, 1);
          plainFrom = i + 1;
        }
      } else {
        *out++ = byte;
      }
    }
  }
  if (tap != nullptr && length > plainFrom) tap->Wire(IWireTap::kSent, IWireTap::kWireFrame, nullptr, length - plainFrom);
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

uint32_t SLIP::Unescape(const unsigned char* bytes, uint32_t length, unsigned char* out, uint32_t size,
                        IWireTap* tap) {
  uint32_t used = 0;
  bool escapePending = false;
  const auto keep = [&](unsigned char byte) {
    if (used < size) out[used] = byte;
    ++used;
  };
  // What the tap is told: runs of bytes that stand for themselves, escapes,
  // and what is dropped, each before out overwrites it (out never passes
  // the byte being read).
  uint32_t plainFrom = 0;
  const auto tell = [&](IWireTap::WireRole role, uint32_t at, uint32_t count) {
    if (at > plainFrom) tap->Wire(IWireTap::kReceived, IWireTap::kWireFrame, nullptr, at - plainFrom);
    tap->Wire(IWireTap::kReceived, role, bytes + at, count);
    plainFrom = at + count;
  };
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == kEsc) {
      if (tap != nullptr && escapePending) tell(IWireTap::kWireDropped, i - 1, 1);  // counts once
      escapePending = true;
    } else if (escapePending) {
      escapePending = false;
      const bool escape = byte == kEscEnd || byte == kEscEsc;
      if (byte == kEscEnd) keep(kEnd);
      if (byte == kEscEsc) keep(kEsc);
      // Any other byte after an ESC is dropped with it.
      if (tap != nullptr) tell(escape ? IWireTap::kWireEscape : IWireTap::kWireDropped, i - 1, escape ? 1 : 2);
      if (tap != nullptr && escape) plainFrom = i + 1;
    } else {
      keep(byte);
    }
  }
  if (tap != nullptr) {
    if (escapePending) {
      tell(IWireTap::kWireDropped, length - 1, 1);  // an ESC at the end
    } else if (length > plainFrom) {
      tap->Wire(IWireTap::kReceived, IWireTap::kWireFrame, nullptr, length - plainFrom);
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
  if (tap != nullptr) tap->Wire(IWireTap::kSent, IWireTap::kWireShown, wire, opening);
  const uint32_t size = Escape(frame, length, wire + opening, tap) + opening + 1;
  wire[size - 1] = kEnd;
  if (tap != nullptr) {
    tap->Wire(IWireTap::kSent, IWireTap::kWireShown, wire + size - 1, 1);
    tap->FrameEnd(IWireTap::kSent, frame, length);
  }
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
  const uint32_t used = Unescape(rxBuffer, rxLength, rxBuffer, rxLength, tap);
  rxLength = 0;
  if (tap != nullptr) {
    tap->Wire(IWireTap::kReceived, IWireTap::kWireShown, input + inputPos - 1, 1);  // the closing END
    tap->FrameEnd(IWireTap::kReceived, used > 0 ? rxBuffer : nullptr, used);
  }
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
      if (tap != nullptr) {
        TellDropped(1);
        tap->Wire(IWireTap::kReceived, IWireTap::kWireShown, input + inputPos - 1, 1);
      }
      inFrame = true;
    } else if (inFrame) {
      if (rxLength < kMaxEscapedFrame) {
        rxBuffer[rxLength++] = byte;
      } else {
        // Too long for any frame: drop it and wait for the next END.
        if (tap != nullptr) {
          tap->Wire(IWireTap::kReceived, IWireTap::kWireDropped, rxBuffer, rxLength);
          dropFrom = inputPos - 1;
        }
        rxLength = 0;
        inFrame = false;
        frameInPieces = false;
      }
    } else if (tap != nullptr && dropFrom == kNoDrop) {
      dropFrom = inputPos - 1;  // between frames: dropped
    }
    assert(rxLength <= kMaxEscapedFrame && (inFrame || rxLength == 0));
  }
  if (tap != nullptr) TellDropped(0);
  return false;
}

void SLIP::TellDropped(uint32_t skip) {
  if (dropFrom == kNoDrop) return;
  const uint32_t to = inputPos - skip;
  if (to > dropFrom) tap->Wire(IWireTap::kReceived, IWireTap::kWireDropped, input + dropFrom, to - dropFrom);
  dropFrom = kNoDrop;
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
