// TSerialPacket: one message of the serial socket protocol, about one TCP
// connection named by a socket id. Packets travel as a byte stream inside
// frame payloads: one packet may span frames and one frame may hold several.
//
// Wire form, every number most significant byte first:
//   length u16 (bytes after this field: 5 + the action's fields)
//   action u8, socket id u32, then the action's fields (see ACTION).
#ifndef KX_GATEWAY_TSERIALPACKET_H
#define KX_GATEWAY_TSERIALPACKET_H

#include <cstdint>

#include "foundation/T_BinaryData.h"
#include "platform/IWireTap.h"

class TSerialPacket {
 public:
  enum ACTION : unsigned char {
    kCallRequest = 1,        // ip u32, port u16: open a TCP connection to ip:port
    kListenRequest = 2,      // port u16: listen on the port
    kIncomingAccepted = 3,   // ip u32, port u16: a listening connection accepted a peer
    kCallResult = 4,         // error u32: 0 once connected, else why the call failed
    kConnectionClosed = 5,   // none: closed or failed, or an unknown socket id
    kCloseRequest = 6,       // none: close the connection
    kDataIn = 7,             // data: bytes received from the TCP connection
    kDataOut = 8,            // data: bytes to write to the TCP connection
    kReset = 9,              // none, socket id 0: drop all connections
  };
  static constexpr uint32_t kHeaderSize = 2;       // the length field
  static constexpr uint32_t kFixedSize = 5;        // action and socket id
  static constexpr uint32_t kFieldsOffset = 7;     // where the action's fields start
  // The most data the 16-bit length can carry.
  static constexpr uint32_t kMaxData = 0xFFFF - kFixedSize;

  // A packet with address, port or error fields; data empty.
  TSerialPacket(unsigned char action, uint32_t socketId, uint32_t ip, unsigned short port,
                uint32_t error);
  // A data packet; ip, port and error 0. data is shared, not copied.
  TSerialPacket(unsigned char action, uint32_t socketId, const T_BinaryData& data);
  // Takes one packet off the front of stream. When stream does not yet hold
  // a whole packet, it is left alone and GetActionType() is 0. A whole
  // packet is always removed, whatever it holds: one announcing 4 bytes or
  // fewer gives action 0, an unknown action gives that value, and fields
  // the announced length leaves out are read from the bytes behind it (0
  // past the end of the stream).
  explicit TSerialPacket(T_BinaryData& stream);

  // The wire form. Data longer than kMaxData cannot be described by the
  // length field; such a packet builds to an empty buffer rather than to a
  // wrong one (callers cut data far below it: 4096 per packet).
  T_BinaryData BuildPacket() const;

  // What the parser makes of the byte at offset of stream, which begins
  // with a packet: the packet's own (length, action, socket id, a field it
  // reads), data of the packet's socket, or read by nobody (a packet too
  // short for an action or of no known action, bytes past the fields);
  // count: how many bytes from there are the same, to the end of their
  // packet, or of its header while the length is not all there.
  struct Part {
    IWireTap::PacketRole role;
    uint32_t socketId;
    uint32_t count;
    bool startsPacket;
  };
  static Part PartAt(const T_BinaryData& stream, uint32_t offset);

  unsigned char GetActionType() const { return actionType; }
  uint32_t GetSocketID() const { return socketId; }
  uint32_t GetIpAddr() const { return ipAddr; }
  unsigned short GetPort() const { return port; }
  uint32_t GetError() const { return error; }
  const T_BinaryData& GetData() const { return data; }

 private:
  unsigned char actionType = 0;  // 0 when nothing was parsed
  uint32_t socketId = 0;
  uint32_t ipAddr = 0;           // actions 1 and 3
  unsigned short port = 0;       // actions 1, 2 and 3
  uint32_t error = 0;            // action 4
  T_BinaryData data;             // actions 7 and 8
};

#endif  // KX_GATEWAY_TSERIALPACKET_H
