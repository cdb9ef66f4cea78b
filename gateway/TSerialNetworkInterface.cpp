// The serial network interface: the serial stack over a COM port, built and
// torn down as the interface opens and closes.
#include "gateway/TSerialNetworkInterface.h"

#include "foundation/ErrorCodes.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialOutConnection.h"
#include "platform/IRS232Interface.h"
#include "platform/ISystem.h"
#include "platform/TBufferedConnection.h"

TSerialNetworkInterface::TSerialNetworkInterface(unsigned short port) : portNumber(port) {}

TSerialNetworkInterface::~TSerialNetworkInterface() { Cleanup(); }

Error TSerialNetworkInterface::Open() {
  InitSerialManager(true);
  return Error(manager ? ERROR_NONE : NET_ERROR_INTERFACE_FAILED);
}

Error TSerialNetworkInterface::OpenAsService() {
  InitSerialManager(false);
  return Error(manager ? ERROR_NONE : NET_ERROR_INTERFACE_FAILED);
}

void TSerialNetworkInterface::Close() {
  if (manager && manager->HaveSerialConnections()) return;
  Cleanup();
}

int TSerialNetworkInterface::GetCurrentState() { return manager ? NETIF_UP : NETIF_FAILED; }

Error TSerialNetworkInterface::GetNetworkError() { return Error(ERROR_NOT_SUPPORTED); }

Error TSerialNetworkInterface::SetSelfParams(TNetworkClientParam const& /*params*/) {
  return Error(ERROR_NOT_SUPPORTED);
}

Error TSerialNetworkInterface::GetSelfParams(TNetworkClientParam& /*params*/) {
  return Error(ERROR_NOT_SUPPORTED);
}

Error TSerialNetworkInterface::Ping(uint32_t /*address*/) { return Error(ERROR_NOT_SUPPORTED); }

Error TSerialNetworkInterface::ResolveAddressUsingDNS(char const* /*hostName*/, uint32_t* address) {
  if (address != nullptr) *address = TLoopbackConnection::kLoopbackAddress;
  return Error(ERROR_NONE);
}

Error TSerialNetworkInterface::PrepareClient(IConnection** connection) {
  *connection = nullptr;
  InitSerialManager(true);
  if (!manager) return Error(NET_ERROR_NO_INTERFACE);
  ++lastSocketId;
  return Error(ERROR_NONE);
}

Error TSerialNetworkInterface::Call(TNetworkHostParam const& host, IConnection** connection) {
  const Error result = PrepareClient(connection);
  if (result.Code() == ERROR_NONE) *connection = manager->AddCallingConnection(lastSocketId, host.address, host.port);
  return result;
}

Error TSerialNetworkInterface::Listen(unsigned short port, IConnection** connection) {
  const Error result = PrepareClient(connection);
  if (result.Code() == ERROR_NONE) *connection = manager->AddListeningConnection(lastSocketId, port);
  return result;
}

void TSerialNetworkInterface::RunOneStep() {
  if (!manager) return;
  manager->ProcessContinuously();
  if (line->GetState() == CONN_CLOSED) Cleanup();  // client connections turn CONN_CLOSED
}

void TSerialNetworkInterface::InitSerialManager(bool waitForLink) {
  if (manager) return;
  auto* port = dynamic_cast<IRS232Interface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_RS232, portNumber));
  if (port == nullptr) return;
  IConnection* connection = nullptr;
  // Why the port did not open is of no use here: the caller learns only
  // that the interface did not come up.
  (void)port->Connect(TRs232Params(portNumber, kBaudRate, kDataBits, PARITY_NONE, STOPBITS_ONE), &connection);
  if (connection == nullptr) return;
  auto* buffered = new TBufferedConnection(connection);
  // What the terminal sent while nobody served the line would be taken for
  // the start of this session.
  buffered->FlushInputData();
  line = buffered;
  // 8N1: a start bit, the data bits and a stop bit for each byte.
  pace = std::make_unique<TLinePace>(kBaudRate, 1 + kDataBits + 1);
  pacedWait = false;
  manager = std::make_unique<TSerialManager>(new TFrameLevel(new SLIP(buffered, pace.get())));
  manager->SetLinePace(pace.get());
  manager->SetPollSet(pollSet);
  if (waitForLink && !manager->WaitInterfaceReady()) {
    Close();  // no client connections yet: the stack goes again
  } else {
    manager->SetStreamMode(portNumber == kStreamModePort);
  }
}

void TSerialNetworkInterface::Cleanup() {
  WatchLine(0);  // before the line closes
  manager.reset();
  line = nullptr;
}

void TSerialNetworkInterface::SetPollSet(IPollSet* newPollSet) {
  WatchLine(0);
  pollSet = newPollSet;
  if (manager) manager->SetPollSet(pollSet);
}

void TSerialNetworkInterface::WatchLine(uint32_t interest) {
  if (pollSet == nullptr) return;
  const int fd = line != nullptr ? line->GetPollDescriptor() : -1;
  if (watchedLine >= 0 && (interest == 0 || fd != watchedLine)) {
    pollSet->Forget(watchedLine);
    watchedLine = -1;
  }
  if (interest != 0 && fd >= 0 && pollSet->Watch(fd, interest)) watchedLine = fd;
}

void TSerialNetworkInterface::OfferDeadlines(TWaitTime& wait) {
  if (!manager) return;
  manager->OfferDeadlines(wait);
  const uint32_t frameMsec = pace->MsecUntilNextFrame();
  const bool stalled = pacedWait && pace->FrameBytesSoFar() == pacedFrom;
  pacedWait = frameMsec > 0 && !stalled;
  if (pacedWait) {
    pacedFrom = pace->FrameBytesSoFar();
    wait.Offer(frameMsec);
    WatchLine(0);
    return;
  }
  WatchLine(IPollSet::kReadable);
  if (watchedLine < 0) wait.Offer(kStepPauseMsec);  // no poll set, or the line cannot be watched
}
