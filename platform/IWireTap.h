// A tap on the serial line: what the gateway's protocol stack knows of every
// byte it writes to the line or reads from it, told to the line's log, so
// that the log masks card numbers in what the gateway itself decoded rather
// than in a reading of its own. Each layer tells what it decides, where it
// decides it:
// - SLIP the wire bytes: ENDs, the bytes of each frame, escapes, and the
//   bytes it drops (between frames, in an over-long frame, an escape of
//   nothing);
// - the frame level what became of each frame: delivered (its payload is
//   the next bytes of the packet stream), received or sent again (the
//   payload of the frame delivered last, once more), dropped as damaged, or
//   no frame of the protocol; and, sending, which packet bytes it queued and
//   which it dropped before sending them;
// - the serial manager what each byte of the packet stream is: a packet's
//   own (length, action, socket id, fields), data of a socket, or read by
//   nobody. A fresh start of the terminal shows as the end of the packet it
//   gave up, where the manager drops it.
//
// Order. Per direction, every call follows the one before it on the line:
// the wire bytes are told once each, in wire order; each frame's fate is
// told once, and the packet stream's bytes once each, in stream order.
// Sent bytes are told before they are handed to the line (the frame level's
// FrameTaken, then SLIP's Wire and FrameEnd); received bytes after they were
// read (SLIP, then the frame level, then the manager as it takes the
// payload). The manager tells the parts of a packet it sends before handing
// it to the frame level, which tells whether it queued it.
//
// A stack without a tap tells nothing. Calls never fail and never change
// what goes over the line.
#ifndef KX_PLATFORM_IWIRETAP_H
#define KX_PLATFORM_IWIRETAP_H

#include <cstdint>

class IWireTap {
 public:
  enum Direction : unsigned char { kSent = 0, kReceived = 1 };

  enum WireRole : unsigned char {
    kWireShown,    // no byte of a frame's content: ENDs
    kWireFrame,    // each the next byte of the frame under way, as it stands
    kWireEscape,   // count escape pairs, each two wire bytes for the frame's next byte
    kWireDropped,  // read by nobody: between frames, an over-long frame, an escape of nothing
  };

  enum FrameFate : unsigned char {
    kFrameControl,    // an ACK or a NAK: its payload, if any, is read by nobody
    kFrameDelivered,  // a data frame: its payload is the next bytes of the packet stream
    kFrameRepeated,   // a data frame whose payload is that of the one delivered last, again
    kFrameDropped,    // a data frame whose payload nobody reads (damaged)
    kFrameIgnored,    // no frame of the protocol: nobody reads any of it
  };

  enum PacketRole : unsigned char {
    kPacketShown,   // a packet's length, action, socket id or fields
    kPacketData,    // data of the packet's socket (data in, data out)
    kPacketUnread,  // nobody reads it: a packet too short or of no known action, bytes past the fields
  };

  // The gateway begins to read the line: what was received before was read
  // by nobody.
  virtual void ReaderStarts() = 0;
  // SLIP: the next count wire bytes (for kWireEscape: 2 * count) of the
  // direction. bytes: the wire bytes themselves; needed only with
  // kWireDropped, may be null otherwise.
  virtual void Wire(Direction direction, WireRole role, const unsigned char* bytes, uint32_t count) = 0;
  // SLIP: the frame whose bytes were told since the last FrameEnd is
  // complete: its length bytes, unescaped (none: nothing of it is taken).
  virtual void FrameEnd(Direction direction, const unsigned char* frame, uint32_t length) = 0;
  // The frame level: what became of the frame (received: the one SLIP
  // completed last; sent: the next one SLIP sends). Bytes [0, payloadAt) and
  // [payloadAt + payloadLength, frameEnd) are the frame's own (header, CRC),
  // the payload lies between, and bytes from frameEnd on are read by nobody.
  virtual void FrameTaken(Direction direction, FrameFate fate, uint32_t payloadAt, uint32_t payloadLength,
                          uint32_t frameEnd) = 0;
  // The frame level, sending: count bytes were queued (the packet told last,
  // when it has that length), or dropped from the queue unsent.
  virtual void Queued(uint32_t count) = 0;
  virtual void Unsent(uint32_t count) = 0;
  // The serial manager: the next count bytes of the packet stream (sent:
  // of the packet it is about to send). startsPacket: they begin a packet.
  virtual void PacketPart(Direction direction, PacketRole role, uint32_t socketId, uint32_t count,
                          bool startsPacket) = 0;

 protected:
  ~IWireTap() = default;  // not deleted through this interface
};

#endif  // KX_PLATFORM_IWIRETAP_H
