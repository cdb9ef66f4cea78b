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
  if (pollSet != nullptr) MarkDueTurns();
  bool handledAny = false;
  cyclesRanOut = true;
  for (uint32_t cycle = 0; cycle < kFrameCyclesPerCall; ++cycle) {
    const uint32_t framesBefore = frameLevel->FramesTaken();
    if (frameLevel->HasLostData()) RestartSession();
    ProcessBoundConnections();
    if (!HasWholePacket()) TakeReceivedBytes();
    if (HasWholePacket()) {  // taken off the stream, whatever it holds
      const TSerialPacket packet(rxStream);
      if (!DispatchPacket(packet)) {
        cyclesRanOut = false;
        break;
      }
      handledAny = true;
    } else if (frameLevel->FramesTaken() == framesBefore ||
               (pace != nullptr && pace->BytesUntilNextFrame() > 0) ||
               (pollSet != nullptr && !frameLevel->HasUnreadInput())) {
      // No whole packet yet. A frame that completed none (an ACK, a portion
      // of a long packet) is followed at once by the next one the line
      // brings, unless the line brought nothing or the next is on its way.
      // With a poll set, a frame still to be read from the line is waited
      // for there: the line's descriptor tells when it has come, so no read
      // is made to find that it has not.
      cyclesRanOut = false;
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
  const bool sparseFirst = PlanTurns();
  const auto round = lastRead ? boundConnections.upper_bound(*lastRead) : boundConnections.begin();
  for (const bool sparse : {true, false}) {
    if (sparse && !sparseFirst) continue;
    auto it = round;
    for (size_t left = boundConnections.size(); left > 0; --left, ++it) {
      if (it == boundConnections.end()) it = boundConnections.begin();
      if (it->second->sparseTurn != sparse) continue;
      if (!ProcessBoundConnection(it->first, *it->second)) {
        // One report per pass; the connections after this one wait for the next.
        EndBoundConnection(*it->second);
        boundConnections.erase(it);
        turnsWhileBehind = true;  // not all were seen
        return;
      }
      turns = turns || TurnWhileBehind(*it->second);
      if (nothingToAsk()) return;
    }
  }
  turnsWhileBehind = turns;
}

bool TSerialManager::PlanTurns() {
  const bool shared = boundConnections.size() > 1;
  const uint64_t acknowledged = frameLevel->StreamAcknowledged();
  bool any = false;
  for (auto& entry : boundConnections) {
    TConnInfo& info = *entry.second;
    info.sparseTurn =
        shared && info.heldIn.Length() == 0 && !info.backlogged && info.dataInEnd <= acknowledged;
    any = any || info.sparseTurn;
  }
  return any;
}

bool TSerialManager::ProcessBoundConnection(uint32_t socketId, TConnInfo& info) {
  if (WaitsForTheLine(info)) return true;
  if (!TurnIsDue(info)) return true;
  // Held bytes come from a connected socket; its state is asked again once
  // they are out.
  CONNSTATE state = info.heldIn.Length() > 0 ? CONN_CONNECTED : info.connection->GetState();
  // Still connecting or listening: its descriptor tells when that ends.
  if (state != CONN_CONNECTED) info.turnDue = false;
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
      info.backlogged = static_cast<uint32_t>(n) == kReceiveChunk;
      if (n == 0) {
        info.turnDue = false;  // drained: its descriptor tells when more comes
        break;
      }
      data = T_BinaryData(buffer, static_cast<uint32_t>(n));  // a copy of its own: a connection holds no more
      // More than a sparse turn carries: it all waits for the turn in the round.
      if (info.sparseTurn && data.Length() > kSparseQuantum) {
        info.heldIn = data;
        break;
      }
    }
    if (data.Length() > turnBytes) {
      info.heldIn = data.Copy(turnBytes, cWholeWindow);
      data = data.Copy(0, turnBytes);
    }
    if (!info.sparseTurn) lastRead = socketId;
    // Queued all the same; but with the link offline the terminal cannot
    // follow this connection any more.
    if (!SendDataIn(socketId, info, data)) return CONN_CLOSED;
    if (info.heldIn.Length() > 0 || info.sparseTurn) break;  // the others' turns come first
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

// ---- The caller's wait ------------------------------------------------------

void TSerialManager::SetPollSet(IPollSet* newPollSet) {
  for (auto& entry : boundConnections) Unwatch(*entry.second);
  pollSet = newPollSet;
  if (pollSet != nullptr && !sweepTimer) sweepTimer.reset(ISystem::Instance()->CreateTimer(kSweepMsec));
  for (auto& entry : boundConnections) entry.second->turnDue = true;
}

void TSerialManager::MarkDueTurns() {
  const bool sweep = sweepTimer->IsExpired();
  if (sweep) sweepTimer->Restart(kSweepMsec);
  for (auto& entry : boundConnections) {
    TConnInfo& info = *entry.second;
    if (sweep || info.watchedFd < 0 || pollSet->ReadyOf(info.watchedFd) != 0) info.turnDue = true;
  }
}

uint32_t TSerialManager::InterestOf(const TConnInfo& info) const {
  if (WaitsForTheLine(info)) return 0;
  switch (info.reportedState) {
    case CONN_CONNECTING:  // the attempt's end; the terminal's bytes wait for it
      return IPollSet::kWritable;
    case CONN_LISTENING:
      return IPollSet::kReadable;
    case CONN_CONNECTED:
    case CONN_CLOSED:
      break;
  }
  return IPollSet::kReadable | (info.PendingBytes() > 0 ? IPollSet::kWritable : 0);
}

void TSerialManager::Unwatch(TConnInfo& info) {
  if (info.watchedFd < 0) return;
  const int fd = info.watchedFd;
  info.watchedFd = -1;
  info.watchedInterest = 0;
  const bool shared = std::any_of(boundConnections.begin(), boundConnections.end(),
                                  [fd](const auto& entry) { return entry.second->watchedFd == fd; });
  if (!shared) pollSet->Forget(fd);
}

void TSerialManager::OfferDeadlines(TWaitTime& wait) {
  if (HasWholePacket() || frameLevel->HasUnreadInput() || frameLevel->HasLostData() || cyclesRanOut) wait.Offer(0);
  wait.Offer(frameLevel->MsecUntilDue());
  if (pollSet == nullptr) return;
  wait.Offer(*sweepTimer);
  // While bytes wait for the terminal's answer, that answer wakes the loop
  // and the step asks every connection not watched: one left out while the
  // line was behind is watched again only once the line has nothing in
  // hand, so a download does not take its sockets out of the set and put
  // them back at every portion.
  const bool answerDue = frameLevel->GetPendingBytes() > 0;
  for (auto& entry : boundConnections) {
    TConnInfo& info = *entry.second;
    const int fd = info.connection->GetPollDescriptor();
    const bool leftOut = answerDue && info.watchedFd < 0 && fd >= 0 && !TurnWhileBehind(info);
    const uint32_t interest = fd >= 0 && !leftOut ? InterestOf(info) : 0;
    if (fd != info.watchedFd || interest != info.watchedInterest) {
      if (fd != info.watchedFd || interest == 0) Unwatch(info);
      if (interest != 0 && pollSet->Watch(fd, interest)) {
        info.watchedFd = fd;
        info.watchedInterest = interest;
      } else if (interest != 0) {
        Unwatch(info);  // refused: asked at every pass instead
      }
    }
    if (WaitsForTheLine(info)) continue;
    if (info.turnDue) {
      wait.Offer(0);
    } else if (info.watchedFd < 0 && !leftOut) {
      wait.Offer(kAskPauseMsec);  // nothing to watch it by: asked again soon
    }
  }
}

bool TSerialManager::SendDataIn(uint32_t socketId, TConnInfo& info, const T_BinaryData& data) {
  const uint64_t before = frameLevel->StreamQueued();
  const bool online = SendPacket(TSerialPacket(TSerialPacket::kDataIn, socketId, data));
  const uint64_t after = frameLevel->StreamQueued();
  info.dataInEnd = after != before ? after : TConnInfo::kNeverAcknowledged;
  return online;
}

void TSerialManager::EndBoundConnection(TConnInfo& info) {
  const bool undelivered = info.heldIn.Length() > 0 || info.PendingBytes() > 0 ||
                           info.dataInEnd > frameLevel->StreamAcknowledged();
  if (undelivered) info.connection->ResetOnClose();
  Unwatch(info);
}

void TSerialManager::DeleteBoundConnection(uint32_t socketId) {
  const auto found = boundConnections.find(socketId);
  if (found == boundConnections.end()) return;
  EndBoundConnection(*found->second);
  boundConnections.erase(found);
}

void TSerialManager::DeleteAllBoundConnections() {
  for (auto& entry : boundConnections) EndBoundConnection(*entry.second);
  boundConnections.clear();
}

void TSerialManager::SendResetFrame() {
  if (tap != nullptr) TellSent(ResetPacket());
  frameLevel->Restart(ResetPacket());
}

void TSerialManager::SendCloseFrame(uint32_t socketId) {
  SendPacket(TSerialPacket(TSerialPacket::kConnectionClosed, socketId, 0, 0, 0));
}

void TSerialManager::SendCallErrorFrame(uint32_t socketId, uint32_t error) {
  SendPacket(TSerialPacket(TSerialPacket::kCallResult, socketId, 0, 0, error));
}

void TSerialManager::RestartSession() {
  ProcessReset();
  SendResetFrame();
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
