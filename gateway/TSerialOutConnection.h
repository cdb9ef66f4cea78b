// The connections of the client role: a TCP connection that the PC asks the
// terminal to open (or to accept) over the serial link, used like any other
// IConnection; and the purely local loopback connection that Listen gives
// for low ports.
#ifndef KX_GATEWAY_TSERIALOUTCONNECTION_H
#define KX_GATEWAY_TSERIALOUTCONNECTION_H

#include <cstdint>

#include "foundation/Error.h"
#include "foundation/T_BinaryData.h"
#include "gateway/TSerialPacket.h"
#include "platform/IConnection.h"

class TSerialManager;

// Made by TSerialManager::AddCallingConnection or AddListeningConnection,
// which register it; owned by whoever received it, and deleting it
// unregisters it. The far side sees kCallRequest or kListenRequest when it
// is made, kDataOut packets of at most 255 data bytes for each Send, and
// kCloseRequest when it is deleted while connecting or connected.
//
// States: CONN_CONNECTING until the far side answers; CONN_CONNECTED on
// kCallResult 0 or kIncomingAccepted; CONN_CLOSED on kCallResult with a
// code, kConnectionClosed, a kReset from the far side, a Send that finds
// the link offline, or when the manager goes first (the connection is then
// detached and never reaches it again). CONN_CLOSED is final.
//
// Every operation except GetPeerAddress and GetLastError first pumps the
// manager, so a caller that only polls keeps the whole serial stack running.
class TSerialOutConnection : public IConnection {
 public:
  // manager not owned, not null.
  TSerialOutConnection(TSerialManager* manager, uint32_t socketId, CONNSTATE state);
  // Sends kCloseRequest while connecting or connected (and waits for the
  // link when it was online), unregisters, pumps once more.
  ~TSerialOutConnection() override;
  TSerialOutConnection(const TSerialOutConnection&) = delete;
  TSerialOutConnection& operator=(const TSerialOutConnection&) = delete;

  // Sending is allowed while still connecting. Takes the bytes in kDataOut
  // pieces while the frame level has room (a whole piece or none); then
  // waits for the link (at most 3000 ms). The bytes taken, 0 when the
  // serial line is too far behind to take any now, -1 when closed or when
  // the link was found offline (the pieces handed over stay queued).
  int Send(const unsigned char* data, uint32_t length) override;
  // Buffered bytes first; -1 once closed and empty.
  int Receive(unsigned char* buffer, uint32_t size) override;
  // The address of the kIncomingAccepted, exactly as the far side sent it.
  uint32_t GetPeerAddress() override { return peerAddress; }
  CONNSTATE GetState() override;
  // The code of the last kCallResult; NET_ERROR_NOT_CONNECTED before any.
  Error GetLastError() override { return Error(lastError); }

  // ---- For the manager
  // A packet of the far side for this socket id (actions 3, 4, 5 and 7).
  void ProcessIncomingPacket(const TSerialPacket& packet);
  // The far side reset the link: closed, still registered.
  void MarkClosed() { state = CONN_CLOSED; }
  // The manager is going (or gave the socket id to another connection):
  // closed, and the manager is never reached again.
  void Detach();

 private:
  bool SendPacket(const TSerialPacket& packet);
  bool SendClosePacket();
  void Pump();

  TSerialManager* manager;  // not owned; null once detached
  T_BinaryData rxData;      // kDataIn bytes not yet read
  uint32_t socketId;
  uint32_t peerAddress = 0;
  uint32_t lastError;
  CONNSTATE state;  // CONN_CONNECTING, CONN_CONNECTED or CONN_CLOSED
};

// A connection inside the PC, coupled to a partner: what one sends, the
// other receives. Uncoupled it is CONN_LISTENING, delivers nothing and
// takes nothing. Neither owns the other; deleting one uncouples its partner.
class TLoopbackConnection : public IConnection {
 public:
  // Couples with peer when it is not null.
  explicit TLoopbackConnection(TLoopbackConnection* peer);
  ~TLoopbackConnection() override;
  TLoopbackConnection(const TLoopbackConnection&) = delete;
  TLoopbackConnection& operator=(const TLoopbackConnection&) = delete;

  void Couple(TLoopbackConnection* other) { peer = other; }
  void AddData(const T_BinaryData& bytes) { rxData += bytes; }

  // To the partner, all of it; -1 without one.
  int Send(const unsigned char* data, uint32_t length) override;
  // What the partner sent; 0 when nothing waits; -1 without a partner and
  // with nothing left.
  int Receive(unsigned char* buffer, uint32_t size) override;
  uint32_t GetPeerAddress() override { return kLoopbackAddress; }
  CONNSTATE GetState() override { return peer != nullptr ? CONN_CONNECTED : CONN_LISTENING; }
  Error GetLastError() override { return Error(0); }

  static constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1, first octet on top

 private:
  TLoopbackConnection* peer;  // not owned; null while uncoupled
  T_BinaryData rxData;        // bytes the partner sent, not yet read
};

#endif  // KX_GATEWAY_TSERIALOUTCONNECTION_H
