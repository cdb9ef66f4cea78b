// Fuzz target for the serial packets. The input is a received packet
// stream, parsed packet by packet against the simulator's own parser, first
// whole and then arriving in pieces as frame payloads bring it; and its
// first bytes also describe a packet that is built and parsed back.
#include <algorithm>
#include <optional>

#include "ByteHelpers.h"
#include "FuzzSupport.h"
#include "gateway/TSerialPacket.h"
#include "sim/SimCodec.h"

namespace {

bool SameAs(const TSerialPacket& packet, const termsim::Packet& expected) {
  return packet.GetActionType() == expected.action && packet.GetSocketID() == expected.socketId &&
         packet.GetIpAddr() == expected.ip && packet.GetPort() == expected.port &&
         packet.GetError() == expected.error && ToBytes(packet.GetData()) == expected.data;
}

// The whole input as one stream: each packet taken off its front is the
// one the simulator takes, and an incomplete rest is left alone.
void CheckStream(const Bytes& input) {
  T_BinaryData stream = Data(input);
  termsim::PacketStream reference;
  reference.Append(input);
  for (;;) {
    const uint32_t before = stream.Length();
    const TSerialPacket packet(stream);
    const std::optional<termsim::Packet> expected = reference.Next();
    FUZZ_CHECK(stream.Length() == reference.Pending());
    if (!expected) {
      FUZZ_CHECK(packet.GetActionType() == 0 && stream.Length() == before);
      break;
    }
    FUZZ_CHECK(SameAs(packet, *expected));
  }
}

// The same stream arriving in pieces, one packet parsed after each (as the
// serial manager does): nothing is taken early, everything exactly once.
void CheckPieces(const Bytes& input) {
  const size_t piece = input.empty() ? 1 : 1 + input[0] % 32;
  T_BinaryData stream;
  termsim::PacketStream reference;
  for (size_t at = 0; at < input.size(); at += piece) {
    const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + piece)));
    stream += Data(chunk);
    reference.Append(chunk);
    const TSerialPacket packet(stream);
    const std::optional<termsim::Packet> expected = reference.Next();
    FUZZ_CHECK(stream.Length() == reference.Pending());
    FUZZ_CHECK(expected ? SameAs(packet, *expected) : packet.GetActionType() == 0);
  }
  for (std::optional<termsim::Packet> expected = reference.Next(); expected; expected = reference.Next()) {
    const TSerialPacket packet(stream);
    FUZZ_CHECK(SameAs(packet, *expected) && stream.Length() == reference.Pending());
  }
  FUZZ_CHECK(TSerialPacket(stream).GetActionType() == 0 && stream.Length() == reference.Pending());
}

// A packet from the input's fields, built and parsed back.
void CheckRoundTrip(const Bytes& input) {
  FuzzInput in(input.data(), input.size());
  termsim::Packet expected;
  expected.action = in.Byte();
  if (expected.action < 16) expected.action %= 10;  // mostly the actions of the protocol
  expected.socketId = in.Dword();
  const uint32_t ip = in.Dword();
  const uint16_t port = in.Word();
  const uint32_t error = in.Dword();
  Bytes data = in.Rest();
  if (!data.empty() && data[0] == 0xFF) data.resize(TSerialPacket::kMaxData + data.size() % 3 - 1);
  switch (expected.action) {
    case termsim::kCallRequest:
    case termsim::kIncomingAccepted:
      expected.ip = ip;
      expected.port = port;
      break;
    case termsim::kListenRequest:
      expected.port = port;
      break;
    case termsim::kCallResult:
      expected.error = error;
      break;
    case termsim::kDataIn:
    case termsim::kDataOut:
      expected.data = data;
      break;
    default:
      break;
  }
  const bool carriesData = expected.action == termsim::kDataIn || expected.action == termsim::kDataOut;
  const TSerialPacket packet =
      carriesData ? TSerialPacket(expected.action, expected.socketId, Data(data))
                  : TSerialPacket(expected.action, expected.socketId, ip, port, error);
  T_BinaryData wire = packet.BuildPacket();
  if (expected.data.size() > TSerialPacket::kMaxData) {
    FUZZ_CHECK(wire.Length() == 0);  // the length field cannot describe it
    return;
  }
  FUZZ_CHECK(ToBytes(wire) == termsim::BuildPacket(expected));
  const TSerialPacket parsed(wire);
  FUZZ_CHECK(wire.Length() == 0);
  // Action 0 and unknown actions carry no fields and come back with their
  // socket id.
  FUZZ_CHECK(SameAs(parsed, expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  CheckStream(input);
  CheckPieces(input);
  CheckRoundTrip(input);
  return 0;
}
