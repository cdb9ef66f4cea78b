// The HTTP server for terminals: accepting clients, handing out their
// requests and answering them by client name.
#include "http/THttpServer.h"

#include <algorithm>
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

// kDefaultMaxCustomers, or as many as the descriptor limit leaves room for.
uint32_t DefaultMaxCustomers() {
  const uint32_t limit = ISystem::Instance()->GetDescriptorLimit();
  if (limit <= THttpServer::kReservedDescriptors) return 1;
  const uint32_t room = (limit - THttpServer::kReservedDescriptors) / THttpServer::kDescriptorsPerCustomer;
  return std::max<uint32_t>(1, std::min(THttpServer::kDefaultMaxCustomers, room));
}

INetworkInterface* InterfaceIfUp(IDeviceLayer* layer, DEVICE id) {
  if (layer == nullptr) return nullptr;
  INetworkInterface* const networkInterface = dynamic_cast<INetworkInterface*>(layer->GetDevice(id, 0));
  return networkInterface != nullptr && networkInterface->GetCurrentState() == NETIF_UP ? networkInterface : nullptr;
}

}  // namespace

THttpServer::THttpServer(unsigned short port, unsigned short serialSelector, bool ethernetSelector)
    : port(port),
      maxCustomers(DefaultMaxCustomers()),
      pollSet(IPollSet::Create()),
      sweepClock(ISystem::Instance()->CreateTimer(0)) {
  IDeviceLayer* const layer = ISystem::Instance()->GetDeviceLayer();
  if (ethernetSelector) ethernetIf = InterfaceIfUp(layer, DEVICE_ETHERNET);
  if (serialSelector != 0) {
    serialIf = InterfaceIfUp(layer, DEVICE_USB);
    if (serialIf == nullptr) serialIf = InterfaceIfUp(layer, DEVICE_COM);
  }
}

THttpServer::~THttpServer() {
  ClearCustomers();
  DropPending(serialListen, serialListenWatched);
  DropPending(ethernetListen, ethernetListenWatched);
}

void THttpServer::Start() { running = true; }

void THttpServer::Stop() {
  running = false;
  // Nobody listening on the port any more: the socket interface closes it,
  // so new clients are refused rather than left waiting.
  DropPending(ethernetListen, ethernetListenWatched);
  DropPending(serialListen, serialListenWatched);
}

void THttpServer::DropPending(std::unique_ptr<IConnection>& pending, int& watched) {
  WatchDescriptor(-1, 0, &watched);
  pending.reset();
}

void THttpServer::Process(uint32_t waitMsec) {
  TWaitTime wait;
  wait.Offer(waitMsec);
  if (busy) wait.Offer(0);
  if (unwatched || withoutDescriptor) wait.Offer(kUnwatchedWaitMsec);
  if (!customers.empty()) wait.Offer(*sweepClock);
  wait.Offer(roomInMsec);
  busy = false;
  withoutDescriptor = false;
  PollConnections(wait.Msec());
  CheckNewConnections();
  CheckIncomingData();
}

void THttpServer::PollConnections(uint32_t waitMsec) {
  if (!pollSet) {
    if (waitMsec != 0) ISystem::Instance()->Idle();
    return;
  }
  // The time until a room could be made is counted afresh by the step.
  roomInMsec = IPollSet::kForever;
  // More than one wait reports are found by the next one: the set reports
  // a descriptor for as long as it has something.
  pollSet->Wait(waitMsec);
}

void THttpServer::WatchDescriptor(int descriptor, uint32_t interest, int* watched) {
  if (!pollSet) return;
  if (*watched >= 0 && (*watched != descriptor || interest == 0)) {
    pollSet->Forget(*watched);
    *watched = -1;
  }
  if (descriptor < 0 || interest == 0) return;  // without a descriptor: asked at every step
  // A listening socket shared by successive listening connections is
  // watched once; a descriptor the set refuses is asked at every step.
  if (pollSet->Watch(descriptor, interest)) {
    *watched = descriptor;
  } else {
    unwatched = true;
  }
}

void THttpServer::Rewatch(THttpCustomer& customer) {
  if (customer.IsClosed()) return;  // it goes at the end of this step
  const uint32_t interest = (customer.WantsToRead() ? IPollSet::kReadable : 0) |
                            (customer.IsReplyWaiting() ? IPollSet::kWritable : 0);
  int watched = customer.GetWatchedDescriptor();
  WatchDescriptor(customer.GetPollDescriptor(), interest, &watched);
  customer.SetWatchedDescriptor(watched);
}

bool THttpServer::IsReady(int descriptor, uint32_t events) const {
  // A descriptor without a poll, or a set that refused one, is asked at
  // every step.
  if (descriptor < 0 || !pollSet || unwatched) return true;
  return (pollSet->ReadyOf(descriptor) & (events | IPollSet::kFailed)) != 0;
}

void THttpServer::CheckNewConnections() {
  if (!running || port == 0) return;
  ValidateIncomingConnection(ethernetIf, ethernetListen, ethernetListenWatched);
  ValidateIncomingConnection(serialIf, serialListen, serialListenWatched);
}

void THttpServer::ValidateIncomingConnection(INetworkInterface* networkInterface,
                                             std::unique_ptr<IConnection>& pending, int& watched) {
  // After each client accepted, a new listening connection takes the next
  // one waiting, so a crowd that arrived at once is let in at once.
  for (uint32_t accepted = 0; accepted < kMaxAcceptsPerStep; ++accepted) {
    if (networkInterface != nullptr && !pending) {
      IConnection* made = nullptr;
      // A failed Listen leaves none; the next polling step tries again.
      static_cast<void>(networkInterface->Listen(port, &made));
      pending.reset(made);
    }
    if (!pending) return;
    const int descriptor = pending->GetPollDescriptor();
    withoutDescriptor = withoutDescriptor || descriptor < 0;
    uint32_t soonest = IPollSet::kForever;
    if (IsFull() && (maxCustomers == 0 || ChooseMakingRoom(&soonest) == customers.end())) {
      // No room: whoever comes waits in the listening socket's queue, and
      // the set stops reporting it until room could be made.
      WatchDescriptor(descriptor, 0, &watched);
      roomInMsec = std::min(roomInMsec, soonest);
      return;
    }
    WatchDescriptor(descriptor, IPollSet::kReadable, &watched);
    if (!IsReady(descriptor)) return;
    if (IsFull()) {
      // Someone waits (or listening failed): the customer longest without
      // progress makes room. Once per step: whether a second one waits is
      // for the next wait to tell.
      if (accepted > 0) return;
      DropCustomer(ChooseMakingRoom());
    }
    switch (pending->GetState()) {
      case CONN_CONNECTED:  // a client was accepted on it: the connection is now that client's
        watched = -1;       // the listening socket stays watched for the next listening connection
        Admit(pending.release());
        break;
      case CONN_CLOSED:  // listening failed: listen anew at the next step
        DropPending(pending, watched);
        return;
      case CONN_CONNECTING:
      case CONN_LISTENING:
        return;
    }
  }
}

void THttpServer::Admit(IConnection* accepted) {
  busy = true;
  ITimer* const clock = ISystem::Instance()->CreateTimer(THttpCustomer::kSendStallLimitMsec);
  customers.push_back(std::make_unique<THttpCustomer>(accepted, clock, maxBodySize));
  Rewatch(*customers.back());
}

THttpServer::Customers::iterator THttpServer::ChooseMakingRoom(uint32_t* soonestMsec) {
  Customers::iterator chosen = customers.end();
  uint32_t chosenAge = 0;
  uint32_t soonest = IPollSet::kForever;
  for (auto it = customers.begin(); it != customers.end(); ++it) {
    uint32_t age = 0;
    if (!(*it)->IsHoldingWithoutProgress(age)) continue;
    if (age < noProgressLimitMsec) {
      soonest = std::min(soonest, noProgressLimitMsec - age);
    } else if (chosen == customers.end() || age > chosenAge) {
      chosen = it;
      chosenAge = age;
    }
  }
  if (soonestMsec != nullptr) *soonestMsec = chosen != customers.end() ? 0 : soonest;
  return chosen;
}

void THttpServer::CheckIncomingData() {
  // The time limits are looked at every kSweepMsec, not at every step: a
  // step of a server with many silent clients then reads no clock for them.
  const bool sweep = sweepClock->IsExpired();
  if (sweep) sweepClock->Restart(kSweepMsec);
  for (auto it = customers.begin(); it != customers.end();) {
    THttpCustomer& customer = **it;
    const int descriptor = customer.GetPollDescriptor();
    withoutDescriptor = withoutDescriptor || descriptor < 0;
    bool moved = false;
    // A reply is sent on when the connection takes bytes, and at a sweep,
    // which also gives up a client that takes nothing for too long.
    if (customer.IsReplyWaiting() && (sweep || IsReady(descriptor, IPollSet::kWritable))) {
      moved = customer.SendWaitingReply();
    }
    if (IsReady(descriptor) || customer.HasUnparsedBytes()) moved = customer.TryToReadRawData() || moved;
    if (moved) Rewatch(customer);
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
  int watched = (*customer)->GetWatchedDescriptor();
  WatchDescriptor(-1, 0, &watched);  // before the connection closes the descriptor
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
  Process(stepWaitMsec);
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
        Rewatch(customer);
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
      Rewatch(customer);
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
    Process(std::min(stepWaitMsec, timer->GetRemainingMsec()));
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
      busy = true;  // the next request there may be at hand
      if (DeliverHttpReplyToCustomer(**it, reply)) {
        Rewatch(**it);
        return Error(ERROR_NONE);
      }
      if ((*it)->IsClosed()) DropCustomer(it);
      break;
    }
    return Error(HTTP_SERVER_ERROR_NO_CUSTOMER);  // its client is gone: nobody else gets its reply
  }
  for (auto it = customers.begin(); it != customers.end();) {
    if ((*it)->GetName() != name || !(*it)->TakesReply()) {
      ++it;  // a customer that is closing takes nothing more
    } else if (DeliverHttpReplyToCustomer(**it, reply)) {
      busy = true;
      Rewatch(**it);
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
  PollConnections(0);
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
