// The HTTP server for terminals: accepting clients, handing out their
// requests and answering them by client name.
#include "http/THttpServer.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/ErrorCodes.h"
#include "foundation/FormatConverters.h"
#include "platform/ISystem.h"
#include "platform/ITimer.h"

namespace {

// Replies.
constexpr const char* kStatusLineStart = "HTTP/1.1 ";
constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusRejected = "500 ";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kContentLengthField = "Content-Length: ";

// Everything of a reply before its body of bodyLength bytes.
T_BinaryData ReplyHead(std::string const& status, uint32_t bodyLength) {
  return T_BinaryData(std::string(kStatusLineStart) + status + kLineEnd + kContentLengthField +
                      IntToStdString(bodyLength) + kLineEnd + kLineEnd);
}

// Most descriptors one poll reports.
constexpr int kPollBatch = 256;

INetworkInterface* InterfaceIfUp(IDeviceLayer* layer, DEVICE id) {
  if (layer == nullptr) return nullptr;
  INetworkInterface* const networkInterface = dynamic_cast<INetworkInterface*>(layer->GetDevice(id, 0));
  return networkInterface != nullptr && networkInterface->GetCurrentState() == NETIF_UP ? networkInterface : nullptr;
}

}  // namespace

THttpServer::THttpServer(unsigned short port, unsigned short serialSelector, bool ethernetSelector)
    : port(port), pollSet(::epoll_create1(EPOLL_CLOEXEC)), sweepClock(ISystem::Instance()->CreateTimer(0)) {
  IDeviceLayer* const layer = ISystem::Instance()->GetDeviceLayer();
  if (ethernetSelector) ethernetIf = InterfaceIfUp(layer, DEVICE_ETHERNET);
  if (serialSelector != 0) {
    serialIf = InterfaceIfUp(layer, DEVICE_USB);
    if (serialIf == nullptr) serialIf = InterfaceIfUp(layer, DEVICE_COM);
  }
}

THttpServer::~THttpServer() {
  ClearCustomers();
  serialListen.reset();
  ethernetListen.reset();
  if (pollSet >= 0) ::close(pollSet);
}

void THttpServer::Start() { running = true; }

void THttpServer::Stop() {
  running = false;
  // Nobody listening on the port any more: the socket interface closes it,
  // so new clients are refused rather than left waiting.
  ethernetListen.reset();
  serialListen.reset();
}

void THttpServer::Process() {
  if (!busy) ISystem::Instance()->Idle();
  busy = false;
  PollConnections();
  CheckNewConnections();
  CheckIncomingData();
}

void THttpServer::PollConnections() {
  ready.clear();
  if (pollSet < 0) return;
  epoll_event events[kPollBatch];
  const int count = ::epoll_wait(pollSet, events, kPollBatch, 0);
  // More than fit are found at the next step: the set reports a descriptor
  // for as long as it has something.
  for (int i = 0; i < count; ++i) ready.push_back(events[i].data.fd);
  std::sort(ready.begin(), ready.end());
}

void THttpServer::Watch(IConnection& connection) {
  const int descriptor = connection.GetPollDescriptor();
  if (pollSet < 0 || descriptor < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = descriptor;
  // A listening socket shared by successive listening connections is in
  // the set already (EEXIST); a failure leaves the connection unwatched,
  // and IsReady then never finds it.
  if (::epoll_ctl(pollSet, EPOLL_CTL_ADD, descriptor, &event) != 0 && errno != EEXIST) unwatched = true;
}

bool THttpServer::IsReady(int descriptor) const {
  // A descriptor that may have been closed and reused since the poll at
  // worst gets one needless look.
  return descriptor < 0 || pollSet < 0 || unwatched || std::binary_search(ready.begin(), ready.end(), descriptor);
}

void THttpServer::CheckNewConnections() {
  if (!running || port == 0) return;
  ValidateIncomingConnection(ethernetIf, ethernetListen);
  ValidateIncomingConnection(serialIf, serialListen);
}

void THttpServer::ValidateIncomingConnection(INetworkInterface* networkInterface,
                                             std::unique_ptr<IConnection>& pending) {
  // After each client accepted, a new listening connection takes the next
  // one waiting, so a crowd that arrived at once is let in at once.
  for (uint32_t accepted = 0; accepted < kMaxAcceptsPerStep; ++accepted) {
    if (networkInterface != nullptr && !pending) {
      IConnection* made = nullptr;
      // A failed Listen leaves none; the next polling step tries again.
      static_cast<void>(networkInterface->Listen(port, &made));
      pending.reset(made);
      if (pending) Watch(*pending);
    }
    if (!pending || !IsReady(pending->GetPollDescriptor())) return;
    switch (pending->GetState()) {
      case CONN_CONNECTED:  // a client was accepted on it: the connection is now that client's
        Admit(pending.release());
        break;
      case CONN_CLOSED:  // listening failed: listen anew at the next step
        pending.reset();
        return;
      case CONN_CONNECTING:
      case CONN_LISTENING:
        return;
    }
  }
}

void THttpServer::Admit(IConnection* accepted) {
  std::unique_ptr<IConnection> connection(accepted);
  busy = true;
  if (customers.size() >= maxCustomers) {
    const Customers::iterator makingRoom = ChooseMakingRoom();
    if (maxCustomers == 0 || makingRoom == customers.end()) return;  // refused: closed as it goes
    DropCustomer(makingRoom);
  }
  Watch(*connection);
  ITimer* const clock = ISystem::Instance()->CreateTimer(THttpCustomer::kSendStallLimitMsec);
  customers.push_back(std::make_unique<THttpCustomer>(connection.release(), clock, maxBodySize));
}

THttpServer::Customers::iterator THttpServer::ChooseMakingRoom() {
  // A client that sends its request slowly holds a place longest for
  // nothing; then one that is owed nothing has the least to lose.
  const auto oldest = [this](bool (THttpCustomer::*eligible)() const, uint32_t (THttpCustomer::*age)() const) {
    Customers::iterator chosen = customers.end();
    uint32_t chosenAge = 0;
    for (auto it = customers.begin(); it != customers.end(); ++it) {
      THttpCustomer const& customer = **it;
      if (!(customer.*eligible)()) continue;
      const uint32_t itsAge = (customer.*age)();
      if (chosen == customers.end() || itsAge > chosenAge) {
        chosen = it;
        chosenAge = itsAge;
      }
    }
    return chosen;
  };
  const Customers::iterator slowest = oldest(&THttpCustomer::IsRequestUnderWay, &THttpCustomer::GetRequestAgeMsec);
  return slowest != customers.end() ? slowest : oldest(&THttpCustomer::IsOwedNothing, &THttpCustomer::GetIdleMsec);
}

void THttpServer::CheckIncomingData() {
  // The time limits are looked at every kSweepMsec, not at every step: a
  // step of a server with many silent clients then reads no clock for them.
  const bool sweep = sweepClock->IsExpired();
  if (sweep) sweepClock->Restart(kSweepMsec);
  for (auto it = customers.begin(); it != customers.end();) {
    THttpCustomer& customer = **it;
    bool moved = customer.IsReplyWaiting() && customer.SendWaitingReply();
    if (IsReady(customer.GetPollDescriptor()) || customer.HasUnparsedBytes()) {
      moved = customer.TryToReadRawData() || moved;
    }
    const bool idleTooLong = sweep && idleTimeoutMsec != 0 && customer.GetIdleMsec() >= idleTimeoutMsec;
    const bool headTooSlow = sweep && headTimeoutMsec != 0 && customer.GetHeadAgeMsec() >= headTimeoutMsec;
    if (customer.IsClosed() || idleTooLong || headTooSlow) {
      it = DropCustomer(it);
      moved = true;
    } else {
      ++it;
    }
    busy = busy || moved;
  }
}

THttpServer::Customers::iterator THttpServer::DropCustomer(Customers::iterator customer) {
  uint32_t forgotten = 0;
  for (HandedOut& request : handedOut) {
    if (request.customer == customer->get()) request.customer = nullptr;
    if (request.customer == nullptr) ++forgotten;
  }
  for (auto it = handedOut.begin(); it != handedOut.end() && forgotten > kMaxForgottenRequests;) {
    if (it->customer == nullptr) {
      it = handedOut.erase(it);
      --forgotten;
    } else {
      ++it;
    }
  }
  return customers.erase(customer);
}

Error THttpServer::GetRequest(std::string& name, HTTP_REQUEST_TYPE& type, std::string& serialNumber,
                              T_BinaryData& content) {
  Process();
  return CheckPendingRequest(nullptr, name, type, serialNumber, content);
}

Error THttpServer::CheckPendingRequest(std::string const* sender, std::string& name, HTTP_REQUEST_TYPE& type,
                                       std::string& serialNumber, T_BinaryData& content) {
  for (auto it = customers.begin(); it != customers.end();) {
    THttpCustomer& customer = **it;
    if (!customer.IsRequestReceived() || !customer.TakesReply()) {
      ++it;  // nothing to hand out, or closing: nothing more is answered there
    } else if (!customer.GetErrorMessage().empty()) {
      const std::string error = customer.GetErrorMessage();
      customer.FlushRequest();
      busy = true;
      if (DeliverLocalReply(customer, error) || !customer.IsClosed()) {
        ++it;
      } else {
        it = DropCustomer(it);
      }
    } else if (sender != nullptr && customer.GetName() != *sender) {
      ++it;  // another client's request: it stays for GetRequest
    } else {
      name = customer.GetName();
      type = customer.GetRequestType();
      content = customer.ReadRequest();
      serialNumber = customer.GetSerialNumber();
      handedOut.push_back(HandedOut{&customer, name});
      busy = true;
      customers.splice(customers.end(), customers, it);  // the others come first next time
      return Error(ERROR_NONE);
    }
  }
  return Error(HTTP_SERVER_ERROR_NO_REQUEST);
}

Error THttpServer::GetTextRequestFromSpecificSender(uint32_t timeoutMsec, std::string const& sender,
                                                    T_BinaryData& content) {
  Error result(ERROR_TIMEOUT);
  const std::unique_ptr<ITimer> timer(ISystem::Instance()->CreateTimer(timeoutMsec));
  std::string name;
  HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
  std::string serialNumber;
  while (result == ERROR_TIMEOUT && !timer->IsExpired()) {
    Process();
    if (CheckPendingRequest(&sender, name, type, serialNumber, content) == ERROR_NONE) result = Error(ERROR_NONE);
  }
  return result;
}

bool THttpServer::DeliverHttpReplyToCustomer(THttpCustomer& customer, Reply& reply) {
  if (reply.file) return customer.DeliverReply(reply.head, std::move(reply.file), reply.fileLength);
  return customer.DeliverReply(reply.head, reply.body);
}

bool THttpServer::DeliverLocalReply(THttpCustomer& customer, std::string const& errorText) {
  Reply reply;
  reply.head = ReplyHead(kStatusRejected + errorText, 0);
  return DeliverHttpReplyToCustomer(customer, reply);
}

Error THttpServer::DeliverReplyByName(std::string const& name, Reply reply) {
  for (auto request = handedOut.begin(); request != handedOut.end(); ++request) {
    if (request->name != name) continue;
    THttpCustomer* const requester = request->customer;
    handedOut.erase(request);
    for (auto it = customers.begin(); it != customers.end(); ++it) {
      if (it->get() != requester) continue;
      if (DeliverHttpReplyToCustomer(**it, reply)) return Error(ERROR_NONE);
      if ((*it)->IsClosed()) DropCustomer(it);
      break;
    }
    return Error(HTTP_SERVER_ERROR_NO_CUSTOMER);  // its client is gone: nobody else gets its reply
  }
  for (auto it = customers.begin(); it != customers.end();) {
    if ((*it)->GetName() != name || !(*it)->TakesReply()) {
      ++it;  // a customer that is closing takes nothing more
    } else if (DeliverHttpReplyToCustomer(**it, reply)) {
      return Error(ERROR_NONE);
    } else {
      it = DropCustomer(it);  // its link failed: the next customer of that name
      if (reply.fileLength != 0 && !reply.file) break;  // the file went with it
    }
  }
  return Error(HTTP_SERVER_ERROR_NO_CUSTOMER);
}

Error THttpServer::DeliverBinaryReply(std::string const& name, T_BinaryData const& body) {
  Reply reply;
  reply.head = ReplyHead(kStatusOk, body.Length());
  reply.body = body;
  return DeliverReplyByName(name, std::move(reply));
}

Error THttpServer::DeliverTextReply(std::string const& name, std::string const& body) {
  return DeliverBinaryReply(name, T_BinaryData(body));
}

Error THttpServer::DeliverFileReply(std::string const& name, std::unique_ptr<IFileReadable> file) {
  if (!file) return Error(ERROR_BAD_ARGUMENT);
  const int size = file->GetLength();
  const int position = file->Tell();
  Reply reply;
  reply.file = std::move(file);
  reply.fileLength = size > 0 && position >= 0 && position < size ? static_cast<uint32_t>(size - position) : 0;
  reply.head = ReplyHead(kStatusOk, reply.fileLength);
  return DeliverReplyByName(name, std::move(reply));
}

THttpCustomer* THttpServer::GetCustomerByName(std::string const& name) {
  for (const std::unique_ptr<THttpCustomer>& customer : customers) {
    if (customer->GetName() == name) return customer.get();
  }
  return nullptr;
}

bool THttpServer::IsCustomerPresent(std::string const& name) {
  PollConnections();
  CheckIncomingData();
  return GetCustomerByName(name) != nullptr;
}

void THttpServer::DeleteCustomer(std::string const& name) {
  for (auto it = customers.begin(); it != customers.end(); ++it) {
    if ((*it)->GetName() == name) {
      DropCustomer(it);
      return;
    }
  }
}

void THttpServer::ClearCustomers() {
  while (!customers.empty()) DropCustomer(customers.begin());
}
