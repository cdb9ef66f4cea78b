// TSerialNetworkInterface: the network-interface device of the serial link,
// reaching the network through the terminal at the other end of a COM port.
// It builds, owns and tears down the whole serial stack (RS-232 connection,
// read-ahead buffer, SLIP, frame level, serial manager) and offers two ways
// in: service mode (OpenAsService and RunOneStep), in which the terminal
// asks for TCP connections, and the interface operations (Open, Call,
// Listen), through which the PC asks the terminal for connections.
#ifndef KX_GATEWAY_TSERIALNETWORKINTERFACE_H
#define KX_GATEWAY_TSERIALNETWORKINTERFACE_H

#include <cstdint>
#include <memory>

#include "foundation/Error.h"
#include "gateway/TLinePace.h"
#include "gateway/TSerialManager.h"
#include "platform/IDevice.h"
#include "platform/IPollSet.h"

// Two states: closed (no stack) and open. The link's online state is not
// one of them: an open interface may be offline. Open, Call and Listen that
// have to build the stack wait up to 3000 ms for the terminal to confirm the
// link, and take the stack down again when it stays silent; OpenAsService
// never waits. Input that waited on the port before it was opened is
// dropped. A line that fails later (a read or write error, a hang-up)
// closes the interface at the next RunOneStep: the stack and every TCP
// connection of the terminal go, and the next opening reopens the port. A
// silent terminal does not close it.
//
// Client connections from Call and Listen may outlive the stack (and this
// object): deleting the stack detaches them, and they turn CONN_CLOSED.
// Not copyable: it owns the stack.
class TSerialNetworkInterface : public INetworkInterface {
 public:
  static constexpr uint32_t kBaudRate = 115200;
  static constexpr unsigned char kDataBits = 8;
  // The port whose frame level sends without waiting for acknowledgements.
  static constexpr unsigned short kStreamModePort = 1;

  explicit TSerialNetworkInterface(unsigned short port);
  // Deletes the stack, client connections or not.
  ~TSerialNetworkInterface() override;
  TSerialNetworkInterface(const TSerialNetworkInterface&) = delete;
  TSerialNetworkInterface& operator=(const TSerialNetworkInterface&) = delete;

  // Builds the stack and waits for the link: 0 when the stack stands
  // afterwards, else NET_ERROR_INTERFACE_FAILED.
  Error Open() override;
  // Deletes the stack, unless client connections are still registered.
  void Close() override;
  int GetCurrentState() override;  // NETIF_UP while the stack stands, else NETIF_FAILED
  Error GetNetworkError() override;  // ERROR_NOT_SUPPORTED
  Error SetSelfParams(TNetworkClientParam const& params) override;  // ERROR_NOT_SUPPORTED
  Error GetSelfParams(TNetworkClientParam& params) override;        // ERROR_NOT_SUPPORTED
  // Builds the stack if needed and asks the terminal to call the host
  // under the next socket id: a new TSerialOutConnection, owned by the
  // caller. NET_ERROR_NO_INTERFACE (and null) without a stack.
  Error Call(TNetworkHostParam const& host, IConnection** connection) override;
  // The same for a listen: ports up to 4095 give a loopback connection
  // that stays on the PC.
  Error Listen(unsigned short port, IConnection** connection) override;
  Error Ping(uint32_t address) override;  // ERROR_NOT_SUPPORTED
  // Any name is 127.0.0.1 (first octet in the top byte); success.
  Error ResolveAddressUsingDNS(char const* hostName, uint32_t* address) override;

  // Builds the stack without waiting for the link: as Open otherwise.
  Error OpenAsService();
  // One step of the serial manager; nothing while closed. When the line
  // has failed, the stack is deleted: the interface is closed afterwards.
  void RunOneStep();
  // How long the terminal's next frame is likely still to take to arrive
  // whole at the port's rate (TLinePace), in milliseconds rounded up; 0
  // when none is on its way, and while closed.
  uint32_t MsecUntilNextFrame() const { return manager ? pace->MsecUntilNextFrame() : 0; }

  // The poll set of the loop that runs the steps (not owned; it outlives
  // every stack built while it is set; null: none, the start). The serial
  // line and the serial manager's TCP connections are watched in it.
  void SetPollSet(IPollSet* pollSet);
  // After a RunOneStep: brings the poll set's interests up to date and
  // offers the wait what the stack has due (see
  // TSerialManager::OfferDeadlines). The line is watched for input, except
  // while a frame of the terminal's is on its way: then the wait ends when
  // it is likely whole (MsecUntilNextFrame), so the frame costs one wake-up
  // instead of one for each piece the line brings. A frame that made no
  // progress over such a wait (the line fell silent inside it) is waited
  // for on the line again. Without a poll set, the longest wait offered is
  // kStepPauseMsec. Nothing while closed.
  void OfferDeadlines(TWaitTime& wait);
  static constexpr uint32_t kStepPauseMsec = 5;

 private:
  void InitSerialManager(bool waitForLink);
  void Cleanup();
  // The stack for a client connection, or NET_ERROR_NO_INTERFACE.
  Error PrepareClient(IConnection** connection);
  // Watches the line for interest in the poll set (0: not at all).
  void WatchLine(uint32_t interest);

  // Owned; fed by the stack's SLIP reader, so made anew with each stack
  // and declared first: it outlives the stack.
  std::unique_ptr<TLinePace> pace;
  std::unique_ptr<TSerialManager> manager;  // owned, and the whole stack with it; null: closed
  IPollSet* pollSet = nullptr;  // not owned; null: none
  int watchedLine = -1;         // the line's descriptor while it is watched in pollSet
  // The last wait was one for the terminal's frame on its way, begun with
  // pacedFrom of its bytes come.
  bool pacedWait = false;
  uint32_t pacedFrom = 0;
  // The read-ahead connection at the bottom of the stack, which reports the
  // port's state; owned by the stack, null while closed.
  IConnection* line = nullptr;
  // The socket id of the last client connection; ids run 1, 2, 3 ... for
  // the life of this object, across reopenings.
  uint32_t lastSocketId = 0;
  unsigned short portNumber;  // the COM port
};

#endif  // KX_GATEWAY_TSERIALNETWORKINTERFACE_H
