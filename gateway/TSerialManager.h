// TSerialManager: the gateway's dispatcher. It sits on the frame level,
// turns the received payload bytes into packets and carries out what the
// terminal asks for: it opens TCP connections and listening sockets through
// the device layer's TCP socket interface, keeps them under the terminal's
// socket ids, relays data both ways and reports connection events back as
// packets. It also carries the client role, in which the PC asks the
// terminal for connections (TSerialOutConnection).
//
// What the terminal gets for each of its requests:
//   kCallRequest / kListenRequest failing at once: kCallResult with the code.
//   kCallRequest succeeding: kCallResult 0 once connected, then kDataIn;
//     kConnectionClosed when the connection fails (a connect that fails
//     later included) or the peer closes.
//   kListenRequest succeeding: kIncomingAccepted (peer address, port 0) when
//     a peer connects, then as for a call.
//   kDataOut, known socket id: nothing; kConnectionClosed if the write fails
//     or the bytes the socket has not taken would pass kMaxPendingOut.
//   kDataOut, unknown socket id: kConnectionClosed.
//   kCloseRequest, kReset: nothing.
//   kIncomingAccepted, kCallResult, kConnectionClosed, kDataIn: nothing;
//     handed to the client connection of that id, if any.
#ifndef KX_GATEWAY_TSERIALMANAGER_H
#define KX_GATEWAY_TSERIALMANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Error.h"
#include "foundation/T_BinaryData.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TLinePace.h"
#include "gateway/TSerialPacket.h"
#include "platform/IConnection.h"
#include "platform/IDevice.h"
#include "platform/IPollSet.h"
#include "platform/ITimer.h"

class TSerialOutConnection;

// One TCP connection opened for the terminal.
//
// Invariant: reportedState is CONN_CONNECTING or CONN_LISTENING until the
// terminal has been told of the connection (kCallResult 0 or
// kIncomingAccepted), then CONN_CONNECTED; pendingOut holds at most
// kMaxPendingOut bytes after pendingStart; heldIn is empty until the
// terminal has been told, and never longer than one read
// (TSerialManager::kReceiveChunk).
struct TConnInfo {
  // The most of the terminal's bytes that wait for the socket; past it the
  // connection is given up rather than letting the terminal fill memory.
  static constexpr uint32_t kMaxPendingOut = 256 * 1024;

  TConnInfo(IConnection* connection, bool isCall);
  TConnInfo(const TConnInfo&) = delete;
  TConnInfo& operator=(const TConnInfo&) = delete;

  uint32_t PendingBytes() const { return static_cast<uint32_t>(pendingOut.size() - pendingStart); }
  // Appends the bytes; false, appending nothing, when they would take the
  // pending bytes past kMaxPendingOut.
  bool Queue(const T_BinaryData& bytes);
  // Hands the pending bytes to the socket while it takes them. False when
  // Send failed.
  bool Flush();

  std::unique_ptr<IConnection> connection;  // owned: deleting it closes the socket
  CONNSTATE reportedState;
  // The terminal's bytes the socket has not taken yet, sent before any
  // later ones: pendingOut[pendingStart ..]. The sent head is dropped once
  // it is the larger part, so each byte is moved a bounded number of times.
  std::vector<unsigned char> pendingOut;
  size_t pendingStart = 0;
  // The rest of the last read that its turn did not send, for the terminal
  // before any later byte of the socket, at its next turn.
  T_BinaryData heldIn;
  // With a poll set: the descriptor and interest this connection is watched
  // under (-1 and 0: none), and whether it is to be asked at the next pass
  // (it is new, its descriptor was found ready, it has bytes left to read
  // or no descriptor to watch). Cleared when a turn finds nothing more.
  int watchedFd = -1;
  uint32_t watchedInterest = 0;
  bool turnDue = true;
  // The frame level's stream position just past this connection's last
  // kDataIn packet: the terminal has all the bytes read from the socket
  // once the frame level's acknowledged position reaches it. kNeverAcknowledged
  // when the frame level refused a packet.
  static constexpr uint64_t kNeverAcknowledged = UINT64_MAX;
  uint64_t dataInEnd = 0;
  // The last read filled its buffer: the socket may hold more.
  bool backlogged = false;
  // This pass gives the connection a sparse turn (TSerialManager::PlanTurns).
  bool sparseTurn = false;
};

// Not copyable: it owns the frame level (and the whole stack below it) and
// the TCP connections.
class TSerialManager {
 public:
  static constexpr uint32_t kPumpPeriodMsec = 75;      // Process()
  static constexpr uint32_t kLinkWaitMsec = 3000;      // WaitInterfaceReady()
  static constexpr uint32_t kReceiveChunk = 4096;      // bytes per Receive and per kDataIn packet
  // Data bytes per kDataIn packet and turn while other connections share
  // the line: what goes out ahead of another connection's next packet is
  // at most this and kReadAhead. A read still takes up to kReceiveChunk
  // bytes; what its turn does not send waits for the connection's next
  // turn, after the others'.
  static constexpr uint32_t kSharedReceiveChunk = 2048;
  // Data bytes of a sparse turn (PlanTurns): one portion.
  static constexpr uint32_t kSparseQuantum = TFrameLevel::kMaxPortion;
  // The network is read only while no more than this waits for the serial
  // line (in flight included): the portion in flight, the next one and one
  // more, no more than stop-and-wait needs to keep the line busy with whole
  // portions. The read's packet goes to the frame level with one receive
  // step first, which often takes the ACK of the portion in flight and
  // sends the next one at once, before the packet is queued: were only the
  // short rest of the last packet left then, it would go out alone, a
  // frame and a round trip for a few bytes. More would only make the other
  // connections wait behind it.
  static constexpr uint32_t kReadAhead = 3 * TFrameLevel::kMaxPortion;
  // Receive calls (or packets of held bytes) per connection and turn,
  // while the line keeps up.
  static constexpr uint32_t kReceivesPerPass = 4;
  // Cycles per call, each taking at most one frame and handling at most
  // one packet: the caller's loop gets its turn at least this often however
  // busy the line is.
  static constexpr uint32_t kFrameCyclesPerCall = 64;
  static constexpr uint32_t kDataOutPiece = 255;       // data bytes per kDataOut of the client role
  static constexpr unsigned short kMaxLoopbackPort = 0xFFF;  // Listen up to it stays on the PC
  // With a poll set, every connection is asked this often whether or not
  // its descriptor was found ready: its traffic log writes the entries that
  // have waited a second (TLoggerToFile) when it is asked.
  static constexpr uint32_t kSweepMsec = 1000;
  // The longest wait while a connection has no descriptor to watch.
  static constexpr uint32_t kAskPauseMsec = 5;

  // Takes ownership of frameLevel (not null), then starts the link as a
  // session restart does (SendResetFrame): the reset packet goes out as the
  // link's first data frame and stays in flight until it is acknowledged,
  // and the link is offline until the terminal acknowledges a frame or
  // sends data. The TCP interface is the device layer's DEVICE_ETHERNET 0,
  // the pump timer the system object's.
  explicit TSerialManager(TFrameLevel* frameLevel);
  // The same with the collaborators given: tcp (not owned; it outlives
  // this object; null: no TCP interface, and every call or listen fails
  // with NET_ERROR_NO_INTERFACE) and pumpTimer (owned, not null; only
  // Process() uses it).
  TSerialManager(TFrameLevel* frameLevel, INetworkInterface* tcp, ITimer* pumpTimer);
  // Closes every TCP connection (nothing is reported; those with bytes
  // undelivered are reset, see EndBoundConnection) and deletes the stack
  // below. Client connections still registered are detached: they turn
  // CONN_CLOSED and never reach this object again.
  ~TSerialManager();
  TSerialManager(const TSerialManager&) = delete;
  TSerialManager& operator=(const TSerialManager&) = delete;

  // Serves the terminal: each cycle polls the TCP connections, takes at
  // most one frame and handles at most one packet. The cycles go on while
  // they handle packets or the line brings frames, so that a portion, its
  // acknowledgement and the next portion follow each other within one call;
  // a call ends after kFrameCyclesPerCall cycles, at a packet of no known
  // action, when the line brought nothing, while the terminal's next frame
  // is still on its way (the pace's estimate), which the caller can wait
  // for instead, and, with a poll set, when the next frame is still to be
  // read from the line. True when at least one packet was handled.
  bool ProcessContinuously();
  // ProcessContinuously when the 75 ms pump timer has expired; false
  // otherwise.
  bool Process();
  // Pumps until the link is online or kLinkWaitMsec have passed (at least
  // one cycle); returns whether it is online.
  bool WaitInterfaceReady();
  // Queues the bytes of one packet on the frame level; returns the link's
  // online state. Only data packets (kDataIn, kDataOut) can be refused for
  // the frame level's backlog.
  bool SendData(const T_BinaryData& packet);
  void SetStreamMode(bool on) { frameLevel->SetStreamMode(on); }
  // More than the frame level's limit waits for the serial line.
  bool IsBacklogged() const { return frameLevel->IsBacklogged(); }
  // The estimate of the terminal's next frame that ends a call while that
  // frame is on its way (not owned; it outlives this object; null: none).
  void SetLinePace(const TLinePace* linePace) { pace = linePace; }

  // ---- The caller's wait
  // The poll set of the caller's loop (not owned; null: none, the start).
  // With one, the TCP connections are watched in it, each for what its next
  // turn waits for: the end of a call attempt (writable), a peer or data
  // (readable), room for the terminal's bytes the socket has not taken
  // (writable); none while the serial line is behind, which is when they
  // are not read. A pass then asks only the connections whose descriptor the
  // caller's last Wait found ready, or that have something left to do, and
  // all of them every kSweepMsec. Without one, every pass asks every
  // connection. Setting another poll set (or none) forgets the connections
  // in the old one; the manager forgets them, too, before it closes them.
  void SetPollSet(IPollSet* pollSet);
  // After a call of ProcessContinuously: brings the poll set's interests up
  // to date and offers the wait what is due, 0 when the manager has more to
  // do at once (a packet or a frame already read, a connection with bytes
  // held, the call ended by its cycle limit), the frame timer, the sweep.
  void OfferDeadlines(TWaitTime& wait);
  // Whether the serial line may have something for the manager: the caller
  // watches the line's descriptor itself.
  bool HasUnreadInput() const { return frameLevel->HasUnreadInput(); }

  // ---- Client role
  // A new connection in CONN_CONNECTING, registered under socketId (a
  // connection registered there before is detached, not deleted), after
  // sending kCallRequest(socketId, ip, port). ip has the first octet in the
  // top byte. The caller owns the result.
  TSerialOutConnection* AddCallingConnection(uint32_t socketId, uint32_t ip, unsigned short port);
  // Up to kMaxLoopbackPort: a new uncoupled TLoopbackConnection; nothing is
  // sent or registered. Above: as AddCallingConnection, with
  // kListenRequest(socketId, port). The caller owns the result.
  IConnection* AddListeningConnection(uint32_t socketId, unsigned short port);
  // Removes the registration under socketId, if any; deletes nothing.
  void DeleteSerialConnection(uint32_t socketId);
  bool HaveSerialConnections() const { return !serialConnections.empty(); }

 private:
  bool ProcessSerialConnections();
  // Carries out one packet of the terminal; false for an action of no
  // meaning (or none, in a packet too short for one).
  bool DispatchPacket(const TSerialPacket& packet);
  // One pass over the TCP connections: each one's state is reported and
  // its data read, one turn each: first the sparse turns (PlanTurns), then
  // the others, beginning after the connection read last in such a turn and
  // going round, so every busy connection gets its turn in order and an
  // equal share. At most one connection is reported closed and removed per
  // pass. While
  // the line is behind, a connection the terminal knows of that has
  // nothing to write is not asked: it would not be read now anyway, and its
  // end is reported after what waits for the line. When no connection is
  // to be asked then, the pass is left out.
  void ProcessBoundConnections();
  // The turn order of a pass, after the sparse-flow queue of fq_codel's
  // DRR++: a connection with little to send goes before the busy ones.
  // A connection is sparse after a quiet spell: nothing held back, its last
  // read found the socket drained, and the terminal has acknowledged every
  // byte it sent before. While others share the line, a sparse connection
  // takes its turn at the start of the pass: a read of at most one portion
  // (kSparseQuantum) goes out at once, as one packet; a larger one is held,
  // whole, for the connection's turn in the round. A sparse turn leaves the
  // round's order as it was, so busy connections keep equal shares.
  // Marks each connection's sparseTurn; true when any is marked.
  bool PlanTurns();
  // Handles one connection in a pass; false when it was reported closed
  // (and removed).
  bool ProcessBoundConnection(uint32_t socketId, TConnInfo& info);
  bool LineIsBehind() const { return frameLevel->GetPendingBytes() > kReadAhead; }
  // The connection is asked even while the line is behind: the terminal
  // has not been told of it yet, or its socket has not taken all of the
  // terminal's bytes.
  static bool TurnWhileBehind(const TConnInfo& info) {
    return info.reportedState != CONN_CONNECTED || info.PendingBytes() > 0;
  }
  // The connection waits while the line is behind: it is not asked in a
  // pass, not watched, and offers no deadline; the line's progress comes
  // first, and its end is reported after what waits for the line.
  bool WaitsForTheLine(const TConnInfo& info) const { return LineIsBehind() && !TurnWhileBehind(info); }
  // The connection's turn at reading: its held bytes, or new reads, one
  // kDataIn packet each, while the line keeps up.
  CONNSTATE ProcessReceive(uint32_t socketId, TConnInfo& info);
  void ProcessCallRequest(const TSerialPacket& packet);
  Error CreateBoundConnection(uint32_t socketId, uint32_t ip, unsigned short port, bool isCall);
  void ProcessDataOutRequest(const TSerialPacket& packet);
  void ProcessCloseRequest(const TSerialPacket& packet);
  void ProcessReset();
  void ProcessPacketAtConnection(const TSerialPacket& packet);
  void DeleteBoundConnection(uint32_t socketId);
  void DeleteAllBoundConnections();
  // Every bound connection ends here, just before its record is deleted.
  // A connection with bytes undelivered, either way (the socket's bytes not
  // yet acknowledged by the terminal, or held back; the terminal's bytes
  // not yet taken by the socket), is closed with a reset, so its host does
  // not take the close for the end of a finished exchange and can undo
  // what it did; only a connection with everything delivered is closed in
  // order. It also leaves the poll set (Unwatch).
  void EndBoundConnection(TConnInfo& info);
  // The kDataIn packet of the connection's bytes, to the frame level; its
  // result.
  bool SendDataIn(uint32_t socketId, TConnInfo& info, const T_BinaryData& data);
  // Starts the link afresh with the reset packet as its first data frame
  // (seq 1), kept in flight until acknowledged. A terminal that misses it
  // (NAK, lost, the line refusing it) makes the link lose data, and the
  // session restarts with it again: with no terminal on the line, a reset
  // goes out every kFrameTimeoutMsec, and a terminal plugged in later gets
  // one that soon.
  void SendResetFrame();
  void SendCloseFrame(uint32_t socketId);
  void SendCallErrorFrame(uint32_t socketId, uint32_t error);
  bool SendPacket(const TSerialPacket& packet);
  // The frame level lost data that the terminal was reading: the session
  // ends as at a fresh start. Every TCP connection of the terminal goes
  // without a report (EndBoundConnection: those with bytes undelivered are
  // reset), client connections are closed, and the link starts
  // afresh (SendResetFrame), until the reset gets through. The terminal's
  // bytes on their way keep arriving, so the packet it is sending is read
  // on.
  void RestartSession();
  // Registers connection under socketId, detaching one registered there.
  void RegisterSerialConnection(uint32_t socketId, TSerialOutConnection* connection);
  // One receive step of the frame level, its bytes appended to rxStream. A
  // data frame with seq 1 that begins with a whole kReset is the terminal
  // starting its link afresh (as it does when this side restarts): what
  // rxStream holds of its old packets is dropped first.
  void TakeReceivedBytes();
  // rxStream holds a whole packet: no further frame is taken until it is
  // handled, so the unparsed bytes stay bounded by one packet and a frame.
  bool HasWholePacket() const;
  // Marks the connections whose turn is due: every one at a sweep, else
  // those the last Wait found ready and those without a descriptor.
  void MarkDueTurns();
  // Whether a pass asks the connection.
  bool TurnIsDue(const TConnInfo& info) const { return pollSet == nullptr || info.turnDue; }
  // What the connection's next turn waits for, as poll-set interest.
  uint32_t InterestOf(const TConnInfo& info) const;
  // Takes the connection out of the poll set, unless another connection
  // shares its descriptor (listens on the same port). Before it is closed.
  void Unwatch(TConnInfo& info);
  // The line's tap is told what each byte of a packet about to be sent is,
  // or of rxStream from offset from on, as TSerialPacket reads them.
  void TellSent(const T_BinaryData& packet);
  void TellReceived(uint32_t from);

  std::unique_ptr<TFrameLevel> frameLevel;  // owned, and with it the stack below
  INetworkInterface* tcp;  // not owned; null: none
  // Client connections, not owned: registered and removed by them.
  std::map<uint32_t, TSerialOutConnection*> serialConnections;
  // The TCP connections opened for the terminal, owned; walked in
  // ascending socket-id order.
  std::map<uint32_t, std::unique_ptr<TConnInfo>> boundConnections;
  T_BinaryData rxStream;  // received packet bytes not yet parsed
  std::unique_ptr<ITimer> pumpTimer;  // owned; Process()
  const TLinePace* pace = nullptr;    // not owned; null: none
  // The socket id whose connection data were read from last in a turn of
  // the round (not a sparse turn); the next pass begins after it. None
  // before the first read.
  std::optional<uint32_t> lastRead;
  // Some connection may have to be asked while the line is behind
  // (TurnWhileBehind). False only when the last whole pass found none and
  // neither a new connection nor bytes for a socket came since.
  bool turnsWhileBehind = true;
  IPollSet* pollSet = nullptr;          // not owned; null: none
  std::unique_ptr<ITimer> sweepTimer;   // owned; made with the first poll set
  bool cyclesRanOut = false;            // the last call ended at kFrameCyclesPerCall
  IWireTap* tap = nullptr;  // the frame level's (not owned); null: none
};

#endif  // KX_GATEWAY_TSERIALMANAGER_H
