// TBufferedConnection: a connection that reads ahead from another one
// through a fixed buffer, so byte-at-a-time readers (the HTTP line readers)
// cost one read of the wrapped connection per buffer load. A reader that
// asks for blocks (the SLIP reader) reads the wrapped connection directly.
#ifndef KX_PLATFORM_TBUFFEREDCONNECTION_H
#define KX_PLATFORM_TBUFFEREDCONNECTION_H

#include <cstdint>
#include <memory>

#include "foundation/Error.h"
#include "platform/IConnection.h"
#include "platform/ITimer.h"

// Results follow the IConnection contract, with one rule of its own for
// small reads: when the buffer has run dry, a Receive of fewer than
// kDirectReadSize bytes refills it and returns 0 for that call, even when
// the refill brought bytes; the next calls deliver them. A Receive of
// kDirectReadSize or more on an empty buffer reads the wrapped connection
// directly, without copying through the buffer.
//
// A refill that fails is remembered: every later Receive returns -1.
//
// Send pushes the whole block through the wrapped connection, asking again
// after a pause of the system's Idle while it takes nothing. It gives up
// after the stall limit passes without a byte taken, so a peer that stops
// reading cannot hold the caller for ever: it then returns -1 and
// GetLastError reports NET_ERROR_CLOSED. Bytes taken before a failure are
// not reported. The limit depends on what is wrapped: kStallLimitMsec for
// the serial line, kNetworkStallLimitMsec for network connections.
//
// GetPeerAddress, GetState and GetLastError are the wrapped connection's
// (except for that time-out). Not copyable: it owns what it wraps.
class TBufferedConnection : public IConnection {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr uint32_t kDirectReadSize = 2048;
  // The serial line's limit: a terminal that takes nothing for 3 s is not
  // listening, and the link recovers faster by giving up.
  static constexpr uint32_t kStallLimitMsec = 3000;
  // A network peer may read slowly but steadily (a terminal on a slow link,
  // a client reading at a few KB/s): only 30 s in which it takes no byte at
  // all end the connection.
  static constexpr uint32_t kNetworkStallLimitMsec = 30000;

  // Takes ownership of inner (not null). The timer that bounds Send and
  // FlushInputData comes from the system object on first need.
  explicit TBufferedConnection(IConnection* inner, uint32_t stallLimitMsec = kStallLimitMsec);
  // The same with the bounding timer given (owned, not null); tests drive
  // it. It is restarted by Send and FlushInputData and used for nothing
  // else, so its period and running state on entry do not matter.
  TBufferedConnection(IConnection* inner, ITimer* stallTimer, uint32_t stallLimitMsec = kStallLimitMsec);
  ~TBufferedConnection() override;
  TBufferedConnection(const TBufferedConnection&) = delete;
  TBufferedConnection& operator=(const TBufferedConnection&) = delete;

  int Send(const unsigned char* data, uint32_t length) override;
  int Receive(unsigned char* buffer, uint32_t size) override;
  uint32_t GetPeerAddress() override;
  CONNSTATE GetState() override;
  Error GetLastError() override;
  // The wrapped connection's. Bytes already read ahead into the buffer do
  // not show on it: a reader that asks for kDirectReadSize or more at a
  // time never leaves any there.
  int GetPollDescriptor() override { return inner->GetPollDescriptor(); }

  // Drops everything buffered and everything the wrapped connection has to
  // deliver right now, reading it for at most the stall limit (a peer that
  // never stops sending cannot hold it longer). A remembered refill failure
  // stays.
  void FlushInputData();

 private:
  bool Invariant() const;
  ITimer& StallTimer();

  std::unique_ptr<IConnection> inner;  // owned: deleted with this object
  std::unique_ptr<ITimer> stallTimer;  // owned; made on first need when not given
  uint32_t stallLimitMsec;
  // Set when Send timed out, cleared when the wrapped connection fails
  // later: GetLastError reports the most recent failure.
  bool sendTimedOut = false;
  unsigned char buffer[kBufferSize];
  // Invariant: while filled >= 0, 0 <= readPos <= filled <= kBufferSize, and
  // the bytes not yet delivered are buffer[readPos .. filled). A negative
  // filled is the result of the last refill, which failed.
  int filled = 0;
  int readPos = 0;
};

#endif  // KX_PLATFORM_TBUFFEREDCONNECTION_H
