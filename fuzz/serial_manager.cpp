// Fuzz target for the serial manager, over the whole serial stack (the
// read-ahead connection, SLIP and the frame level) on a scripted line, and
// a scripted TCP interface: no network. The input
// is a script of steps for the terminal (call, listen, data-out, close and
// reset requests, packets of any action, raw packet bytes, frames cut at any
// size, silence, NAKs), for the network (a TCP interface there or not, calls
// failing, connections changing state, data arriving, reads and writes
// failing, short writes) and for the gateway (pumping, time passing).
//
// The terminal's packets are read by the simulator's own codec, as the
// gateway must read them, and so is everything the gateway writes:
// - every frame is whole and has a good CRC (always);
// - unless the script lost frames (a NAK, time passing, a refused write),
//   the gateway's packet stream begins with kReset, holds only whole
//   packets of the actions it sends and of the socket ids the terminal
//   used, the kDataIn bytes of each socket id are the bytes its
//   connections received, in order, and every connection wrote only the
//   kDataOut bytes sent for it, in order;
// - every connection is deleted with the manager.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeNetwork.h"
#include "FakeSystem.h"
#include "FakeTimer.h"
#include "FuzzSupport.h"
#include "GatewayWire.h"
#include "foundation/ErrorCodes.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialManager.h"
#include "platform/TBufferedConnection.h"
#include "sim/SimCodec.h"

ISystem* ISystem::Instance() { return &FakeSystem::The(); }

namespace {

// The socket ids the terminal uses, the extremes among them.
const uint32_t kSocketIds[] = {0, 1, 2, 3, 4, 5, 0x7FFFFFFF, 0xFFFFFFFF};
constexpr uint32_t kSocketIdCount = sizeof kSocketIds / sizeof kSocketIds[0];
// What a call or listen of the scripted interface can fail with.
const unsigned long kFailures[] = {0, NET_ERROR_OPEN, NET_ERROR_SOCKET, NET_ERROR_LISTEN};

// The TCP interface: each connection it hands out is kept with the request
// that asked for it, which the terminal wrote into the address (calls) or
// the port (listens): request number << 3 | socket id index.
class ScriptedNetwork : public FakeNetwork {
 public:
  struct Made {
    std::shared_ptr<FakeLine> line;
    uint32_t tag;  // request number << 3 | socket id index, cut to 16 bits for listens
    bool isCall;
  };

  Error Call(TNetworkHostParam const& target, IConnection** connection) override {
    if (absent) return None(connection);
    return Record(FakeNetwork::Call(target, connection), target.address, true, connection);
  }
  Error Listen(unsigned short port, IConnection** connection) override {
    if (absent) return None(connection);
    return Record(FakeNetwork::Listen(port, connection), port, false, connection);
  }

  std::vector<Made> made;
  // The system has no TCP interface: what the gateway answers then.
  bool absent = false;

 private:
  static Error None(IConnection** connection) {
    *connection = nullptr;
    return Error(NET_ERROR_NO_INTERFACE);
  }
  Error Record(Error result, uint32_t tag, bool isCall, IConnection** connection) {
    if (*connection != nullptr) made.push_back(Made{lines.back(), tag, isCall});
    return result;
  }
};

enum Step : uint8_t {
  kCall,          // socket id, port
  kListen,        // socket id
  kDataOut,       // socket id, length, bytes
  kClose,         // socket id
  kResetRequest,  // none
  kAnyPacket,     // action, socket id, fields, length, bytes
  kRawBytes,      // length, bytes: straight into the packet stream
  kFlush,         // frame size: the packet bytes so far go out in frames of it
  kSilence,       // flag: stop (or go on) acknowledging the gateway's frames
  kNak,           // the gateway's last data frame
  kNetworkSetup,  // device 9 there or not, and what calls fail with
  kNetState,      // connection, flag: up or closed
  kNetData,       // connection, length, bytes (or a long run)
  kNetFail,       // connection, which: receive fails, send fails, short or no send
  kNetPeer,       // connection, peer address
  kPump,          // count: ProcessContinuously
  kProcess,       // Process (the pump timer)
  kTime,          // milliseconds passing
  kRefuseWrite,   // the gateway's next write on the serial line fails
  kStepCount
};

struct TerminalRequest {
  uint8_t action;
  uint32_t socketId;
  uint32_t number;  // of calls and listens, counted together
};

// Whether stream is the bytes of parts in order, each cut to some prefix of
// its own (a connection's bytes stop where it was given up).
bool IsPrefixesInOrder(const Bytes& stream, const std::vector<const Bytes*>& parts) {
  std::vector<bool> reachable(stream.size() + 1, false);
  reachable[0] = true;
  for (const Bytes* part : parts) {
    std::vector<bool> next(reachable);
    for (size_t at = 0; at <= stream.size(); ++at) {
      if (!reachable[at]) continue;
      for (size_t n = 0; n < part->size() && at + n < stream.size() && stream[at + n] == (*part)[n]; ++n)
        next[at + n + 1] = true;
    }
    reachable.swap(next);
  }
  return reachable[stream.size()];
}

class Run {
 public:
  explicit Run(FuzzInput& in) : in(in) {
    FakeSystem& system = FakeSystem::The();
    system.Reset();
    manager = std::make_unique<TSerialManager>(
        new TFrameLevel(new SLIP(new TBufferedConnection(new FakeConnection(serial))),
                        new FakeTimer(system.clock, TFrameLevel::kFrameTimeoutMsec)),
        &network, new FakeTimer(system.clock, TSerialManager::kPumpPeriodMsec));
  }

  void Play() {
    while (!in.Empty()) {
      Do(static_cast<Step>(in.Byte() % kStepCount));
      Answer();
    }
    // A terminal that answers everything, until the gateway has nothing more to say.
    silent = false;
    Flush(255);
    for (int round = 0, quiet = 0; round < 100000 && quiet < 10; ++round) {
      const bool handled = manager->ProcessContinuously();
      Answer();
      quiet = handled || !serial->incoming.empty() ? 0 : quiet + 1;
    }
  }

  void Check() {
    if (lossy) return;
    // The terminal's packets as the gateway read them.
    std::vector<termsim::Packet> sent;
    std::vector<TerminalRequest> requests;
    std::set<uint32_t> mentioned = {0};  // socket ids the terminal used
    uint32_t number = 0;
    for (std::optional<termsim::Packet> p = terminalStream.Next(); p; p = terminalStream.Next()) {
      sent.push_back(*p);
      mentioned.insert(p->socketId);
      if (p->action == termsim::kCallRequest || p->action == termsim::kListenRequest)
        requests.push_back(TerminalRequest{p->action, p->socketId, number++});
    }

    // The gateway's packets: the payloads of its data frames, each portion
    // once (a portion sent again keeps its seq).
    termsim::PacketStream stream;
    std::vector<termsim::Packet> packets;
    std::optional<unsigned char> lastSeq;
    for (const termsim::Frame& frame : wire.frames) {
      if (frame.kind != termsim::kFrameData || frame.seq == lastSeq) continue;
      lastSeq = frame.seq;
      stream.Append(frame.payload);
      for (std::optional<termsim::Packet> p = stream.Next(); p; p = stream.Next()) packets.push_back(*p);
    }
    FUZZ_CHECK(stream.Pending() == 0);  // nothing left half sent
    FUZZ_CHECK(!packets.empty() && packets[0] == termsim::Packet::Reset());
    std::map<uint32_t, Bytes> dataIn;
    for (size_t i = 1; i < packets.size(); ++i) {
      const termsim::Packet& p = packets[i];
      FUZZ_CHECK(p.action == termsim::kIncomingAccepted || p.action == termsim::kCallResult ||
                 p.action == termsim::kConnectionClosed || p.action == termsim::kDataIn);
      FUZZ_CHECK(mentioned.count(p.socketId) == 1);
      if (p.action == termsim::kIncomingAccepted) FUZZ_CHECK(p.port == 0);
      if (p.action == termsim::kCallResult)
        FUZZ_CHECK(p.error == 0 || p.error == NET_ERROR_NO_INTERFACE ||
                   std::find(std::begin(kFailures), std::end(kFailures), p.error) != std::end(kFailures));
      if (p.action == termsim::kDataIn) {
        FUZZ_CHECK(!p.data.empty() && p.data.size() <= TSerialManager::kReceiveChunk);
        dataIn[p.socketId].insert(dataIn[p.socketId].end(), p.data.begin(), p.data.end());
      }
    }

    // Each connection belongs to the request written into it, and wrote at
    // most the kDataOut bytes sent under its socket id until the next call,
    // listen, close or reset for it.
    std::map<uint32_t, std::vector<const Bytes*>> fedBySocket;
    size_t request = 0;
    for (const ScriptedNetwork::Made& made : network.made) {
      const uint32_t number16 = made.isCall ? made.tag >> 3 : made.tag >> 3 & 0x1FFF;
      while (request < requests.size() &&
             (made.isCall ? requests[request].number : requests[request].number & 0x1FFF) != number16)
        ++request;
      FUZZ_CHECK(request < requests.size());
      FUZZ_CHECK((requests[request].action == termsim::kCallRequest) == made.isCall);
      const uint32_t socketId = requests[request].socketId;
      FUZZ_CHECK(socketId == kSocketIds[made.tag & 7]);
      Bytes expected;
      size_t at = 0;
      for (uint32_t seen = 0; at < sent.size(); ++at) {  // to the creating request
        const uint8_t a = sent[at].action;
        if ((a == termsim::kCallRequest || a == termsim::kListenRequest) && seen++ == requests[request].number) break;
      }
      FUZZ_CHECK(at < sent.size());
      for (++at; at < sent.size(); ++at) {
        const termsim::Packet& p = sent[at];
        if (p.action == termsim::kReset) break;
        if (p.socketId != socketId) continue;
        if (p.action == termsim::kCallRequest || p.action == termsim::kListenRequest ||
            p.action == termsim::kCloseRequest)
          break;
        if (p.action == termsim::kDataOut) expected.insert(expected.end(), p.data.begin(), p.data.end());
      }
      const Bytes& wrote = made.line->sent;
      FUZZ_CHECK(wrote.size() <= expected.size() && std::equal(wrote.begin(), wrote.end(), expected.begin()));
      fedBySocket[socketId].push_back(&fed[made.line.get()]);
      ++request;
    }
    // kDataIn of a socket id: what its connections received, in order, each
    // up to where it was given up.
    for (const auto& [socketId, bytes] : dataIn) FUZZ_CHECK(IsPrefixesInOrder(bytes, fedBySocket[socketId]));
  }

  void Finish() {
    manager.reset();
    for (const ScriptedNetwork::Made& made : network.made) FUZZ_CHECK(made.line->deleted);
    FUZZ_CHECK(serial->deleted);
    FakeSystem::The().Reset();
  }

 private:
  uint32_t SocketIdIndex() { return in.Byte() % kSocketIdCount; }

  void Packet(const termsim::Packet& packet) {
    const Bytes wire = termsim::BuildPacket(packet);
    pending.insert(pending.end(), wire.begin(), wire.end());
    if (pending.size() >= 255) Flush(255);
  }

  void Flush(size_t frameSize) {
    terminalStream.Append(pending);
    for (size_t at = 0; at < pending.size(); at += frameSize) {
      const size_t n = std::min(frameSize, pending.size() - at);
      const Bytes payload(pending.begin() + static_cast<std::ptrdiff_t>(at),
                          pending.begin() + static_cast<std::ptrdiff_t>(at + n));
      serial->Feed(termsim::SlipEncode(termsim::BuildFrame(termsim::kFrameData, ++terminalSeq, payload)));
    }
    pending.clear();
  }

  Bytes PatternOrBytes() {
    const uint8_t size = in.Byte();
    if ((size & 0x80) == 0) return in.Take(size);
    uint32_t length = std::min<uint32_t>(in.Word(), budget);
    budget -= length;
    const uint8_t seed = in.Byte();
    Bytes data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(seed + i * 13 + (i >> 9));
    return data;
  }

  ScriptedNetwork::Made* Connection() {
    if (network.made.empty()) {
      in.Byte();
      return nullptr;
    }
    return &network.made[in.Byte() % network.made.size()];
  }

  void Do(Step step) {
    switch (step) {
      case kCall: {
        const uint32_t index = SocketIdIndex();
        Packet(termsim::Packet::Call(kSocketIds[index], requestNumber++ << 3 | index, in.Word()));
        break;
      }
      case kListen: {
        const uint32_t index = SocketIdIndex();
        Packet(termsim::Packet::Listen(kSocketIds[index], static_cast<uint16_t>(requestNumber++ << 3 | index)));
        break;
      }
      case kDataOut: {
        const uint32_t index = SocketIdIndex();
        Bytes data = PatternOrBytes();
        data.resize(std::min<size_t>(data.size(), TSerialPacket::kMaxData));  // what a length can describe
        Packet(termsim::Packet::DataOut(kSocketIds[index], std::move(data)));
        break;
      }
      case kClose:
        Packet(termsim::Packet::CloseRequest(kSocketIds[SocketIdIndex()]));
        break;
      case kResetRequest:
        Packet(termsim::Packet::Reset());
        break;
      case kAnyPacket: {
        termsim::Packet p;
        p.action = in.Byte();
        // Calls and listens carry their request number; the others are free.
        if (p.action == termsim::kCallRequest || p.action == termsim::kListenRequest) p.action = termsim::kReset + 1;
        p.socketId = kSocketIds[SocketIdIndex()];
        p.ip = in.Dword();
        p.port = in.Word();
        p.error = in.Dword();
        p.data = in.Take(in.Byte());
        Packet(p);
        break;
      }
      case kRawBytes: {
        // Anything at all: from here on the model cannot tell which
        // requests the gateway reads, only that it survives them.
        const Bytes bytes = in.Take(in.Byte());
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        lossy = lossy || !bytes.empty();
        break;
      }
      case kFlush:
        Flush(1 + in.Byte() % 255);
        break;
      case kSilence:
        silent = in.Flag();
        break;
      case kNak:
        if (wire.sentData) {
          serial->Feed(termsim::SlipEncode(termsim::BuildFrame(termsim::kFrameNak, wire.lastDataSeq, Bytes())));
          lossy = true;
        }
        break;
      case kNetworkSetup: {
        const uint8_t setup = in.Byte();
        network.absent = (setup & 0x80) != 0;
        network.failWith = kFailures[setup % 4];
        break;
      }
      case kNetState: {
        // Up (connected, or a peer accepted) or closed; a closed connection
        // stays closed, as real ones do.
        ScriptedNetwork::Made* made = Connection();
        const CONNSTATE state = in.Flag() ? CONN_CLOSED : CONN_CONNECTED;
        if (made != nullptr && made->line->state != CONN_CLOSED) made->line->state = state;
        break;
      }
      case kNetData: {
        ScriptedNetwork::Made* made = Connection();
        const Bytes bytes = PatternOrBytes();
        if (made != nullptr && !bytes.empty()) {
          made->line->Feed(bytes);
          Bytes& all = fed[made->line.get()];
          all.insert(all.end(), bytes.begin(), bytes.end());
        }
        break;
      }
      case kNetFail: {
        ScriptedNetwork::Made* made = Connection();
        const uint8_t which = in.Byte();
        if (made == nullptr) break;
        switch (which % 4) {
          case 0:
            made->line->FeedResult(-1);
            break;
          case 1:
            made->line->sendSteps.push_back(-1);
            break;
          case 2:
            made->line->sendSteps.push_back(0);
            break;
          default:
            made->line->sendSteps.push_back(1 + which / 4);
            break;
        }
        break;
      }
      case kNetPeer: {
        ScriptedNetwork::Made* made = Connection();
        const uint32_t address = in.Dword();
        if (made != nullptr) made->line->peerAddress = address;
        break;
      }
      case kPump:
        for (int n = 1 + in.Byte() % 4; n > 0; --n) {
          manager->ProcessContinuously();
          Answer();
        }
        break;
      case kProcess:
        manager->Process();
        break;
      case kTime:
        FakeSystem::The().clock->now += in.Word();
        lossy = true;
        break;
      case kRefuseWrite:
        serial->sendSteps.push_back(-1);
        lossy = true;
        break;
      case kStepCount:
        break;
    }
  }

  // The terminal acknowledges each new data frame of the gateway, unless
  // it is silent.
  void Answer() {
    wire.Update(serial->sent);
    if (silent) return;
    for (; answered < wire.frames.size(); ++answered) {
      const termsim::Frame& frame = wire.frames[answered];
      if (frame.kind == termsim::kFrameData)
        serial->Feed(termsim::SlipEncode(termsim::BuildFrame(termsim::kFrameAck, frame.seq, Bytes())));
    }
  }

  FuzzInput& in;
  std::shared_ptr<FakeLine> serial = std::make_shared<FakeLine>();
  ScriptedNetwork network;
  std::unique_ptr<TSerialManager> manager;
  GatewayWire wire;
  size_t answered = 0;  // frames of wire looked at by the terminal
  Bytes pending;  // packet bytes not yet sent in frames
  termsim::PacketStream terminalStream;  // every packet byte sent, as the gateway reads it
  std::map<const FakeLine*, Bytes> fed;  // what each connection received from the network
  uint32_t requestNumber = 0;
  unsigned char terminalSeq = 0;
  uint32_t budget = 128 * 1024;  // pattern bytes of one run
  bool silent = false;
  bool lossy = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Run run(in);
  run.Play();
  run.Check();
  run.Finish();
  return 0;
}
