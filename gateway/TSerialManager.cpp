// The serial manager: the terminal's requests carried out over TCP, and the
// connections' events and data sent back as packets.
#include "gateway/TSerialManager.h"

#include <algorithm>
#include <cassert>

#include "foundation/ErrorCodes.h"
#include "gateway/TSerialOutConnection.h"
#include "platform/IDevice.h"
#include "platform/ISystem.h"

namespace {

// The most handed to one TCP Send: the socket layer sizes its send buffer
// to the largest block it is given, so blocks stay modest.
constexpr uint32_t kSendBlock = 16 * 1024;

// The kReset packet, as the frame level carries it; built once, only read.
const T_BinaryData& ResetPacket() {
  static const T_BinaryData reset = TSerialPacket(TSerialPacket::kReset, 0, 0, 0, 0).BuildPacket();
  return reset;
}

}  // namespace

// ---- TConnInfo --------------------------------------------------------------

TConnInfo::TConnInfo(IConnection* connection, bool isCall)
    : connection(connection), reportedState(isCall ? CONN_CONNECTING : CONN_LISTENING) {
  assert(connection != nullptr);
}

bool TConnInfo::Queue(const T_BinaryData& bytes) {
  if (bytes.Length() > kMaxPendingOut - PendingBytes()) return false;
  if (bytes.Length() == 0) return true;
  if (pendingStart > 0 && pendingStart >= PendingBytes()) {
    pendingOut.erase(pendingOut.begin(), pendingOut.begin() + static_cast<std::ptrdiff_t>(pendingStart));
    pendingStart = 0;
  }
  pendingOut.insert(pendingOut.end(), bytes.GetData(), bytes.GetData() + bytes.Length());
  assert(pendingStart <= pendingOut.size() && PendingBytes() <= kMaxPendingOut);
  return true;
}

bool TConnInfo::Flush() {
  while (PendingBytes() > 0) {
    const uint32_t offered = std::min(PendingBytes(), kSendBlock);
    const int taken = connection->Send(pendingOut.data() + pendingStart, offered);
    if (taken < 0) return false;
    pendingStart += static_cast<uint32_t>(taken);
    if (static_cast<uint32_t>(taken) < offered) break;  // the socket is full for now
  }
  if (PendingBytes() == 0) {
    pendingOut.clear();
    pendingStart = 0;
  }
  return true;
}

// ---- TSerialManager ---------------------------------------------------------

TSerialManager::TSerialManager(TFrameLevel* frameLevel)
    : TSerialManager(frameLevel,
                     dynamic_cast<INetworkInterface*>(
                         ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_ETHERNET, 0)),
                     ISystem::Instance()->CreateTimer(kPumpPeriodMsec)) {}

TSerialManager::TSerialManager(TFrameLevel* frameLevel, INetworkInterface* tcp, ITimer* pumpTimer)
    : frameLevel(frameLevel), tcp(tcp), pumpTimer(pumpTimer), tap(frameLevel->GetWireTap()) {
  assert(frameLevel != nullptr && pumpTimer != nullptr);
  SendResetFrame();
}

TSerialManager::~TSerialManager() {
  for (auto& entry : serialConnections) entry.second->Detach();
  serialConnections.clear();
  DeleteAllBoundConnections();
}

bool TSerialManager::ProcessContinuously() { return ProcessSerialConnections(); }

bool TSerialManager::Process() {
  if (!pumpTimer->IsExpired()) return false;
  pumpTimer->Restart(kPumpPeriodMsec);
  return ProcessContinuously();
}

bool TSerialManager::WaitInterfaceReady() {
  const std::unique_ptr<ITimer> timer(ISystem::Instance()->CreateTimer(kLinkWaitMsec));
  bool online = false;
  do {
    ProcessContinuously();
    online = frameLevel->IsOnline();
    ISystem::Instance()->Idle();
  } while (!online && !timer->IsExpired());
  return online;
}

bool TSerialManager::SendData(const T_BinaryData& packet) {
  if (tap != nullptr) TellSent(packet);
  const bool isData = packet.Length() > TSerialPacket::kHeaderSize &&
                      (packet[TSerialPacket::kHeaderSize] == TSerialPacket::kDataIn ||
                       packet[TSerialPacket::kHeaderSize] == TSerialPacket::kDataOut);
  return isData ? frameLevel->SendData(packet) : frameLevel->SendControl(packet);
}

bool TSerialManager::SendPacket(const TSerialPacket& packet) { return SendData(packet.BuildPacket()); }

bool TSerialManager::HasWholePacket() const {
  return rxStream.Length() >= TSerialPacket::kHeaderSize &&
         rxStream.Length() >= TSerialPacket::kHeaderSize + rxStream.MsbWord(0);
}

void TSerialManager::TakeReceivedBytes() {
  const T_BinaryData& reset = ResetPacket();
  T_BinaryData received = frameLevel->ReceiveData();
  const uint32_t first = frameLevel->FirstFrameAt();
  if (first != TFrameLevel::kNoFirstFrame && received.Copy(first, reset.Length()) == reset) {
    // The terminal started its link afresh: a packet it gave up half sent
    // is dropped, not read on into the new ones.
    if (tap != nullptr && first > 0) {
      // Its last bytes are told as the rest of it, and the new packets
      // begin where it is dropped.
      const uint32_t from = rxStream.Length();
      rxStream += received.Copy(0, first);
      TellReceived(from);
    }
    rxStream.Clear();
    received = received.Copy(first, cWholeWindow);
  }
  const uint32_t from = rxStream.Length();
  rxStream += received;
  if (tap != nullptr) TellReceived(from);
}

void TSerialManager::TellSent(const T_BinaryData& packet) {
  for (uint32_t at = 0; at < packet.Length();) {
    const TSerialPacket::Part part = TSerialPacket::PartAt(packet, at);
    const uint32_t count = std::min(part.count, packet.Length() - at);
    tap->PacketPart(IWireTap::kSent, part.role, part.socketId, count, at == 0);
    at += count;
  }
}

void TSerialManager::TellReceived(uint32_t from) {
  for (uint32_t at = from; at < rxStream.Length();) {
    const TSerialPacket::Part part = TSerialPacket::PartAt(rxStream, at);
    const uint32_t count = std::min(part.count, rxStream.Length() - at);
    tap->PacketPart(IWireTap::kReceived, part.role, part.socketId, count, part.startsPacket);
    at += count;
  }
}

bool TSerialManager::ProcessSerialConnections() {
  bool handledAny = false;
  for (uint32_t cycle = 0; cycle < kFrameCyclesPerCall; ++cycle) {
    const uint32_t framesBefore = frameLevel->FramesTaken();
    if (frameLevel->HasLostData()) RestartSession();
    ProcessBoundConnections();
    if (!HasWholePacket()) TakeReceivedBytes();
    if (HasWholePacket()) {  // taken off the stream, whatever it holds
      const TSerialPacket packet(rxStream);
      if (!DispatchPacket(packet)) break;
      handledAny = true;
    } else if (frameLevel->FramesTaken() == framesBefore ||
               (pace != nullptr && pace->BytesUntilNextFrame() > 0)) {
      // No whole packet yet. A frame that completed none (an ACK, a portion
      // of a long packet) is followed at once by the next one the line
      // brings, unless the line brought nothing or the next is on its way.
      break;
    }
  }
  return handledAny;
}

bool TSerialManager::DispatchPacket(const TSerialPacket& packet) {
  switch (packet.GetActionType()) {
    case TSerialPacket::kCallRequest:
    case TSerialPacket::kListenRequest:
      ProcessCallRequest(packet);
      return true;
    case TSerialPacket::kIncomingAccepted:
    case TSerialPacket::kCallResult:
    case TSerialPacket::kConnectionClosed:
    case TSerialPacket::kDataIn:
      ProcessPacketAtConnection(packet);
      return true;
    case TSerialPacket::kCloseRequest:
      ProcessCloseRequest(packet);
      return true;
    case TSerialPacket::kDataOut:
      ProcessDataOutRequest(packet);
      return true;
    case TSerialPacket::kReset:
      ProcessReset();
      return true;
    default:  // the action byte comes off the line
      return false;
  }
}

void TSerialManager::ProcessBoundConnections() {
  // A pass is made for every portion the line takes: while the line is
  // behind and no connection is to be asked then, it is left out, and so is
  // the rest of a pass that put the line behind (a pass changes no
  // connection's need of a turn but to none).
  const auto nothingToAsk = [this] { return !turnsWhileBehind && LineIsBehind(); };
  if (nothingToAsk()) return;
  bool turns = false;
  auto it = lastRead ? boundConnections.upper_bound(*lastRead) : boundConnections.begin();
  for (size_t left = boundConnections.size(); left > 0; --left, ++it) {
    if (it == boundConnections.end()) it = boundConnections.begin();
    if (!ProcessBoundConnection(it->first, *it->second)) {
      // One report per pass; the connections after this one wait for the next.
      boundConnections.erase(it);
      turnsWhileBehind = true;  // not all were seen
      return;
    }
    turns = turns || TurnWhileBehind(*it->second);
    if (nothingToAsk()) return;
  }
  turnsWhileBehind = turns;
}

bool TSerialManager::ProcessBoundConnection(uint32_t socketId, TConnInfo& info) {
  if (LineIsBehind() && !TurnWhileBehind(info)) return true;
  // Held bytes come from a connected socket; its state is asked again once
  // they are out.
  CONNSTATE state = info.heldIn.Length() > 0 ? CONN_CONNECTED : info.connection->GetState();
  if (state == CONN_CONNECTED) {
    if (info.reportedState == CONN_CONNECTING) {
      SendPacket(TSerialPacket(TSerialPacket::kCallResult, socketId, 0, 0, 0));
      info.reportedState = CONN_CONNECTED;
    } else if (info.reportedState == CONN_LISTENING) {
      const TSerialPacket accepted(TSerialPacket::kIncomingAccepted, socketId, info.connection->GetPeerAddress(), 0,
                                   0);
      SendPacket(accepted);
      info.reportedState = CONN_CONNECTED;
    }
    state = info.Flush() ? ProcessReceive(socketId, info) : CONN_CLOSED;
  }
  if (state != CONN_CLOSED) return true;
  SendCloseFrame(socketId);
  return false;
}

CONNSTATE TSerialManager::ProcessReceive(uint32_t socketId, TConnInfo& info) {
  // Reads always take up to a whole chunk, so a MiB costs as few reads (and
  // log entries) with many connections as with one; a turn's packet is
  // smaller while others share the line.
  const uint32_t turnBytes = boundConnections.size() > 1 ? kSharedReceiveChunk : kReceiveChunk;
  static_assert(kReceiveChunk <= 2 * kSharedReceiveChunk, "the rest of a read goes out in one turn");
  // While the serial line is behind, the data stay in the socket and TCP
  // slows the sender down.
  for (uint32_t packets = 0; packets < kReceivesPerPass && !LineIsBehind(); ++packets) {
    T_BinaryData data = info.heldIn;  // the rest of the last read goes first
    info.heldIn = T_BinaryData();
    if (data.Length() == 0) {
      unsigned char buffer[kReceiveChunk];
      const int n = info.connection->Receive(buffer, kReceiveChunk);
      if (n < 0) return CONN_CLOSED;
      if (n == 0) break;
      const uint32_t length = std::min(static_cast<uint32_t>(n), turnBytes);
      data = T_BinaryData(buffer, length);
      // A copy of its own: what a connection holds is never more than that.
      const uint32_t rest = static_cast<uint32_t>(n) - length;
      if (rest > 0) info.heldIn = T_BinaryData(buffer + length, rest);
    }
    lastRead = socketId;
    // Queued all the same; but with the link offline the terminal cannot
    // follow this connection any more.
    if (!SendPacket(TSerialPacket(TSerialPacket::kDataIn, socketId, data))) {
      return CONN_CLOSED;
    }
    if (info.heldIn.Length() > 0) break;  // the others' turns come first
  }
  return CONN_CONNECTED;
}

void TSerialManager::ProcessCallRequest(const TSerialPacket& packet) {
  const uint32_t socketId = packet.GetSocketID();
  const Error error = CreateBoundConnection(socketId, packet.GetIpAddr(), packet.GetPort(),
                                            packet.GetActionType() == TSerialPacket::kCallRequest);
  if (error.Code() != 0) {
    DeleteBoundConnection(socketId);
    SendCallErrorFrame(socketId, static_cast<uint32_t>(error.Code()));
  }
}

Error TSerialManager::CreateBoundConnection(uint32_t socketId, uint32_t ip, unsigned short port, bool isCall) {
  Error result(NET_ERROR_NO_INTERFACE);
  IConnection* connection = nullptr;
  if (tcp != nullptr) {
    result = isCall ? tcp->Call(TNetworkHostParam(ip, port, false, nullptr, nullptr), &connection)
                    : tcp->Listen(port, &connection);
  }
  if (connection != nullptr) {
    DeleteBoundConnection(socketId);  // a connection under this id goes without a report
    boundConnections[socketId] = std::make_unique<TConnInfo>(connection, isCall);
    turnsWhileBehind = true;  // it is to be reported
  }
  return result;
}

void TSerialManager::ProcessDataOutRequest(const TSerialPacket& packet) {
  const uint32_t socketId = packet.GetSocketID();
  const auto found = boundConnections.find(socketId);
  if (found == boundConnections.end()) {
    SendCloseFrame(socketId);
    return;
  }
  TConnInfo& info = *found->second;
  // Bytes wait in order until the socket is connected and takes them; a
  // state other than connected is left to ProcessBoundConnections.
  const bool kept = info.Queue(packet.GetData());
  turnsWhileBehind = true;  // what the socket does not take now waits for its turns
  if (!kept || (info.connection->GetState() == CONN_CONNECTED && !info.Flush())) {
    SendCloseFrame(socketId);
    DeleteBoundConnection(socketId);
  }
}

void TSerialManager::ProcessCloseRequest(const TSerialPacket& packet) {
  DeleteBoundConnection(packet.GetSocketID());
}

void TSerialManager::ProcessReset() {
  for (auto& entry : serialConnections) entry.second->MarkClosed();
  DeleteAllBoundConnections();
}

void TSerialManager::ProcessPacketAtConnection(const TSerialPacket& packet) {
  const auto found = serialConnections.find(packet.GetSocketID());
  if (found != serialConnections.end()) found->second->ProcessIncomingPacket(packet);
}

void TSerialManager::DeleteBoundConnection(uint32_t socketId) { boundConnections.erase(socketId); }

void TSerialManager::DeleteAllBoundConnections() { boundConnections.clear(); }

void TSerialManager::SendResetFrame() {
  SendPacket(TSerialPacket(TSerialPacket::kReset, 0, 0, 0, 0));
  frameLevel->ResetLink();
}

void TSerialManager::SendCloseFrame(uint32_t socketId) {
  SendPacket(TSerialPacket(TSerialPacket::kConnectionClosed, socketId, 0, 0, 0));
}

void TSerialManager::SendCallErrorFrame(uint32_t socketId, uint32_t error) {
  SendPacket(TSerialPacket(TSerialPacket::kCallResult, socketId, 0, 0, error));
}

void TSerialManager::RestartSession() {
  ProcessReset();
  if (tap != nullptr) TellSent(ResetPacket());
  frameLevel->Restart(ResetPacket());
}

// ---- Client role ------------------------------------------------------------

void TSerialManager::RegisterSerialConnection(uint32_t socketId, TSerialOutConnection* connection) {
  const auto found = serialConnections.find(socketId);
  if (found != serialConnections.end()) {
    // Its packets would now reach the new one, and its close request would
    // close the new one's connection: it is done with.
    found->second->Detach();
    found->second = connection;
  } else {
    serialConnections.emplace(socketId, connection);
  }
}

TSerialOutConnection* TSerialManager::AddCallingConnection(uint32_t socketId, uint32_t ip, unsigned short port) {
  auto* connection = new TSerialOutConnection(this, socketId, CONN_CONNECTING);
  RegisterSerialConnection(socketId, connection);
  SendData(TSerialPacket(TSerialPacket::kCallRequest, socketId, ip, port, 0).BuildPacket());
  return connection;
}

IConnection* TSerialManager::AddListeningConnection(uint32_t socketId, unsigned short port) {
  if (port <= kMaxLoopbackPort) return new TLoopbackConnection(nullptr);
  auto* connection = new TSerialOutConnection(this, socketId, CONN_CONNECTING);
  RegisterSerialConnection(socketId, connection);
  SendData(TSerialPacket(TSerialPacket::kListenRequest, socketId, 0, port, 0).BuildPacket());
  return connection;
}

void TSerialManager::DeleteSerialConnection(uint32_t socketId) { serialConnections.erase(socketId); }
