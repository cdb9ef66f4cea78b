// Building and parsing the packets of the serial socket protocol.
#include "gateway/TSerialPacket.h"

#include <algorithm>
#include <cstring>

#include "foundation/byteorder.h"

TSerialPacket::TSerialPacket(unsigned char action, uint32_t socketId, uint32_t ip,
                             unsigned short port, uint32_t error)
    : actionType(action), socketId(socketId), ipAddr(ip), port(port), error(error) {}

TSerialPacket::TSerialPacket(unsigned char action, uint32_t socketId, const T_BinaryData& data)
    : actionType(action), socketId(socketId), data(data) {}

TSerialPacket::TSerialPacket(T_BinaryData& stream) {
  // With fewer than 2 bytes, not even the length is here, so stream is left alone.
  if (stream.Length() < kHeaderSize) return;
  const uint32_t length = stream.MsbWord(0);
  // A length of 11 needs 13 bytes in stream; until then nothing is consumed.
  if (stream.Length() < kHeaderSize + length) return;  // not all here yet
  if (length >= kFixedSize) {
    actionType = stream[2];
    socketId = stream.MsbDword(3);
    switch (actionType) {
      case kCallRequest:
      case kIncomingAccepted:
        // Offsets count from the packet's start, not from its announced end, so a call request
        // announcing only 5 bytes still reads its ip and port from whatever follows.
        ipAddr = stream.MsbDword(kFieldsOffset);
        port = stream.MsbWord(kFieldsOffset + 4);
        break;
      case kListenRequest:
        port = stream.MsbWord(kFieldsOffset);
        break;
      case kCallResult:
        error = stream.MsbDword(kFieldsOffset);
        break;
      case kDataIn:
      case kDataOut:
        // A length of 105 gives 100 data bytes from offset 7.
        data = stream.Copy(kFieldsOffset, length - kFixedSize);
        break;
      default:  // any byte value may arrive; the dispatcher ignores the rest
        break;
    }
  }
  // A window on the rest: no bytes move (data above shares the block too).
  stream = stream.Copy(kHeaderSize + length, cWholeWindow);
}

T_BinaryData TSerialPacket::BuildPacket() const {
  // At kMaxData the length is 5 + 65530 = 65535, the most the 16-bit field holds, so the cast when
  // the length is written below never cuts it.
  if (data.Length() > kMaxData) return T_BinaryData();
  unsigned char fields[6];
  uint32_t fieldsLength = 0;
  switch (actionType) {
    case kCallRequest:
    case kIncomingAccepted:
      DWORD_TO_MSB(ipAddr, fields);
      WORD_TO_MSB(port, fields + 4);
      fieldsLength = 6;
      break;
    case kListenRequest:
      WORD_TO_MSB(port, fields);
      fieldsLength = 2;
      break;
    case kCallResult:
      DWORD_TO_MSB(error, fields);
      fieldsLength = 4;
      break;
    default:
      break;
  }
  const bool carriesData = actionType == kDataIn || actionType == kDataOut;
  const uint32_t dataLength = carriesData ? data.Length() : 0;
  // A call request gives 5 + 6 = 11, 13 bytes on the wire; a kDataOut with 100 bytes gives 105,
  // 107 bytes on the wire.
  const uint32_t length = kFixedSize + fieldsLength + dataLength;
  // Made whole at once, of exactly its size: the data appended to the head
  // would grow the buffer to twice the data's size.
  T_BinaryData packet(nullptr, kHeaderSize + length);
  unsigned char* out = packet.Data();
  WORD_TO_MSB(static_cast<unsigned short>(length), out);
  out[2] = actionType;
  DWORD_TO_MSB(socketId, out + 3);
  std::memcpy(out + kFieldsOffset, fields, fieldsLength);
  if (dataLength > 0) std::memcpy(out + kFieldsOffset + fieldsLength, data.GetData(), dataLength);
  return packet;
}

TSerialPacket::Part TSerialPacket::PartAt(const T_BinaryData& stream, uint32_t offset) {
  uint32_t start = 0;
  for (;;) {
    const uint32_t at = offset - start;
    // With fewer than 2 bytes left, the length is incomplete: its bytes count as shown up to the
    // end of the 2-byte header, so at 1 the count is 1.
    if (stream.Length() - start < kHeaderSize) return Part{IWireTap::kPacketShown, 0, kHeaderSize - at, at == 0};
    const uint32_t size = kHeaderSize + stream.MsbWord(start);
    // With packets of 13 and 107 bytes and offset 20, 20 is at least 13, so start becomes 13 and
    // at becomes 7, inside the second packet.
    if (at >= size) {
      start += size;
      continue;
    }
    const uint32_t left = size - at;
    const bool starts = at == 0;
    if (size < kHeaderSize + kFixedSize) return Part{IWireTap::kPacketUnread, 0, left, starts};
    // Length, action and socket id count up to offset 7, so offset 0 of a kDataOut gives 7.
    if (at < kFieldsOffset) return Part{IWireTap::kPacketShown, 0, std::min(left, kFieldsOffset - at), starts};
    // The header is all there: the byte lies behind it.
    uint32_t fields = 0;
    switch (stream[start + 2]) {
      case kCallRequest:
      case kIncomingAccepted:
        fields = 6;
        break;
      case kListenRequest:
        fields = 2;
        break;
      case kCallResult:
        fields = 4;
        break;
      case kConnectionClosed:
      case kCloseRequest:
      case kReset:
        break;
      case kDataIn:
      case kDataOut:
        // Everything after the header is data of the packet's socket; in the example above, at 7
        // gives 100 data bytes.
        return Part{IWireTap::kPacketData, stream.MsbDword(start + 3), left, false};
      default:  // no action the parser knows
        return Part{IWireTap::kPacketUnread, 0, left, false};
    }
    if (at < kFieldsOffset + fields) return Part{IWireTap::kPacketShown, 0, std::min(left, kFieldsOffset + fields - at), false};
    // Bytes after the fields, in a packet announcing more than its action needs, are read by
    // nobody.
    return Part{IWireTap::kPacketUnread, 0, left, false};
  }
}
