// IConnection: the one byte-stream interface of the system. Serial ports,
// TCP sockets, connections carried over the terminal's serial link and the
// read-ahead wrapper are all used through it.
#ifndef KX_PLATFORM_ICONNECTION_H
#define KX_PLATFORM_ICONNECTION_H

#include <cstdint>

#include "foundation/Error.h"

enum CONNSTATE {
  CONN_CONNECTING = 1,  // an attempt is under way; no data flows yet
  CONN_CONNECTED = 2,   // data may flow
  CONN_CLOSED = 3,      // closed or failed; final, never left again
  CONN_LISTENING = 4,   // waiting for a peer (made by Listen)
};

// Every implementation is non-blocking: an operation does what can be done
// now and returns. The result contract, kept by all of them:
//   Send    > 0: bytes taken (1 to length); 0: nothing taken now, try later;
//           < 0: failure, the connection is not usable any more.
//   Receive > 0: bytes delivered (1 to size); 0: nothing to deliver now;
//           < 0: failure, or closed by the peer.
// Callers test only the sign of a negative result, never its value.
// The owner deletes a connection through the virtual destructor, which
// closes it.
class IConnection {
 public:
  virtual ~IConnection() = default;
  virtual int Send(const unsigned char* data, uint32_t length) = 0;
  virtual int Receive(unsigned char* buffer, uint32_t size) = 0;
  // The peer's IPv4 address, 0 where there is none; the byte order is the
  // implementation's (see its class).
  virtual uint32_t GetPeerAddress() = 0;
  virtual CONNSTATE GetState() = 0;
  // The error of the last failure; success while there was none.
  virtual Error GetLastError() = 0;
  // For callers that watch many connections with one poll (IPollSet): a
  // descriptor that polls readable (or reports an error or hang-up)
  // whenever GetState or Receive may have something new to tell, and
  // writable when Send can take bytes again; while CONN_CONNECTING, the end
  // of the attempt shows as writability. -1 when there is none, and the
  // connection must be asked every time. The connection keeps it; it may
  // change with the state (a listening connection that accepts a peer).
  virtual int GetPollDescriptor() { return -1; }
  // The owner is about to delete the connection while bytes of it are
  // undelivered, in either direction: closing then discards what still
  // waits and tells the peer so (a TCP connection sends a reset, RST,
  // where an orderly close would send FIN), rather than letting the close
  // look like the end of a finished exchange. Nothing, where the
  // connection has no such close.
  virtual void ResetOnClose() {}
};

#endif  // KX_PLATFORM_ICONNECTION_H
