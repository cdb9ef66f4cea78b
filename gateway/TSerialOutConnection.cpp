// Client connections over the serial link, and loopback connections.
#include "gateway/TSerialOutConnection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/ErrorCodes.h"
#include "gateway/TSerialManager.h"

namespace {

// Moves the first min(size, rxData's length) bytes of rxData into buffer;
// returns their number.
uint32_t TakeBytes(T_BinaryData& rxData, unsigned char* buffer, uint32_t size) {
  // With rxData holding 10 bytes and size 4, four bytes are copied and rxData becomes a window on
  // the other 6; a following call with size 100 takes those 6 and leaves it empty.
  const uint32_t n = std::min(size, rxData.Length());
  // With nothing to move, rxData is left as it is and buffer is not touched.
  if (n == 0) return 0;
  std::memcpy(buffer, rxData.GetData(), n);
  rxData = rxData.Copy(n, cWholeWindow);  // a window on the rest: no bytes move
  return n;
}

}  // namespace

// ---- TSerialOutConnection ---------------------------------------------------

TSerialOutConnection::TSerialOutConnection(TSerialManager* manager, uint32_t socketId, CONNSTATE state)
    : manager(manager), socketId(socketId), lastError(NET_ERROR_NOT_CONNECTED), state(state) {
  assert(manager != nullptr);
}

TSerialOutConnection::~TSerialOutConnection() {
  // A detached connection has no manager to tell or to unregister from.
  if (manager == nullptr) return;
  if (state == CONN_CONNECTED || state == CONN_CONNECTING) {
    // The far side is told only while the socket may still be open, and the wait is skipped when
    // the close packet could not be handed over.
    if (SendClosePacket()) manager->WaitInterfaceReady();
  }
  manager->DeleteSerialConnection(socketId);
  manager->ProcessContinuously();
}

void TSerialOutConnection::Pump() {
  if (manager != nullptr) manager->ProcessContinuously();
}

void TSerialOutConnection::Detach() {
  manager = nullptr;
  state = CONN_CLOSED;
}

int TSerialOutConnection::Send(const unsigned char* data, uint32_t length) {
  Pump();
  // Detach sets this state, so a detached connection stops here.
  if (state == CONN_CLOSED) return -1;
  uint32_t taken = 0;
  // Pieces go out one by one until the manager reports a backlog, so the count returned can be
  // short, and is 0 when backlogged before the first piece; with a piece size of 255, 600 bytes go
  // as 255, 255 and 90.
  while (taken < length && !manager->IsBacklogged()) {
    const uint32_t piece = std::min(length - taken, TSerialManager::kDataOutPiece);
    const TSerialPacket packet(TSerialPacket::kDataOut, socketId, T_BinaryData(data + taken, piece));
    // The result is -1 even when earlier pieces of this call were already handed over, and the
    // connection stays closed from then on.
    if (!SendPacket(packet)) {
      state = CONN_CLOSED;
      return -1;
    }
    taken += piece;
  }
  manager->WaitInterfaceReady();
  return static_cast<int>(taken);
}

int TSerialOutConnection::Receive(unsigned char* buffer, uint32_t size) {
  Pump();
  // Bytes received before the close are still delivered; -1 comes only once they are all read.
  if (state == CONN_CLOSED && rxData.Length() == 0) return -1;
  return static_cast<int>(TakeBytes(rxData, buffer, size));
}

CONNSTATE TSerialOutConnection::GetState() {
  Pump();
  return state;
}

void TSerialOutConnection::ProcessIncomingPacket(const TSerialPacket& packet) {
  switch (packet.GetActionType()) {
    case TSerialPacket::kIncomingAccepted:
      peerAddress = packet.GetIpAddr();
      state = CONN_CONNECTED;
      break;
    case TSerialPacket::kCallResult:
      lastError = packet.GetError();
      // Any non-zero code closes the connection, and GetLastError keeps that code.
      state = lastError == 0 ? CONN_CONNECTED : CONN_CLOSED;
      break;
    case TSerialPacket::kConnectionClosed:
      state = CONN_CLOSED;
      break;
    case TSerialPacket::kDataIn:
      // kDataIn payloads are appended in arrival order until Receive takes them.
      rxData += packet.GetData();
      break;
    default:  // the manager hands over only the four above
      break;
  }
}

bool TSerialOutConnection::SendPacket(const TSerialPacket& packet) {
  return manager->SendData(packet.BuildPacket());
}

bool TSerialOutConnection::SendClosePacket() {
  return SendPacket(TSerialPacket(TSerialPacket::kCloseRequest, socketId, 0, 0, 0));
}

// ---- TLoopbackConnection ----------------------------------------------------

TLoopbackConnection::TLoopbackConnection(TLoopbackConnection* peer) : peer(peer) {
  // The partner is pointed back at this one, so after construction each refers to the other.
  if (peer != nullptr) peer->Couple(this);
}

TLoopbackConnection::~TLoopbackConnection() {
  // The partner keeps no pointer to this deleted object; its Receive then gives what it still
  // holds, then -1.
  if (peer != nullptr) peer->Couple(nullptr);
}

int TLoopbackConnection::Send(const unsigned char* data, uint32_t length) {
  if (peer == nullptr) return -1;
  peer->AddData(T_BinaryData(data, length));
  return static_cast<int>(length);
}

int TLoopbackConnection::Receive(unsigned char* buffer, uint32_t size) {
  const uint32_t n = TakeBytes(rxData, buffer, size);
  // n is 0 when nothing waits, which gives 0 while coupled and -1 once uncoupled.
  return n > 0 || peer != nullptr ? static_cast<int>(n) : -1;
}
