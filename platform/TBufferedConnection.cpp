// Read-ahead and whole-block sending over a wrapped connection.
#include "platform/TBufferedConnection.h"

#include <cassert>
#include <cstring>

#include "foundation/ErrorCodes.h"
#include "platform/ISystem.h"

TBufferedConnection::TBufferedConnection(IConnection* inner, uint32_t stallLimitMsec)
    : inner(inner), stallLimitMsec(stallLimitMsec) {
  assert(inner != nullptr);
}

TBufferedConnection::TBufferedConnection(IConnection* inner, ITimer* stallTimer, uint32_t stallLimitMsec)
    : inner(inner), stallTimer(stallTimer), stallLimitMsec(stallLimitMsec) {
  assert(inner != nullptr && stallTimer != nullptr);
}

TBufferedConnection::~TBufferedConnection() = default;

ITimer& TBufferedConnection::StallTimer() {
  if (!stallTimer) stallTimer.reset(ISystem::Instance()->CreateTimer(stallLimitMsec));
  return *stallTimer;
}

bool TBufferedConnection::Invariant() const {
  return filled < 0 || (0 <= readPos && readPos <= filled && filled <= kBufferSize);
}

int TBufferedConnection::Receive(unsigned char* dst, uint32_t size) {
  assert(Invariant());
  if (filled < 0) return -1;
  if (filled > readPos) {
    const uint32_t available = static_cast<uint32_t>(filled - readPos);
    const uint32_t n = available < size ? available : size;
    std::memcpy(dst, buffer + readPos, n);
    readPos += static_cast<int>(n);
    return static_cast<int>(n);
  }
  if (size >= kDirectReadSize) {
    const int result = inner->Receive(dst, size);
    if (result < 0) sendTimedOut = false;
    return result;
  }
  filled = inner->Receive(buffer, kBufferSize);
  readPos = 0;
  if (filled < 0) sendTimedOut = false;
  assert(Invariant());
  return 0;
}

int TBufferedConnection::Send(const unsigned char* data, uint32_t length) {
  uint32_t sent = 0;
  // The stall limit counts from the start or from the last byte taken. The
  // timer is started only when the wrapped connection takes nothing, so a
  // block that goes through at once, as nearly every one does, reads no
  // clock.
  bool timing = false;
  // Runs at least once, so a Send of 0 bytes reaches the wrapped connection.
  do {
    const int result = inner->Send(data + sent, length - sent);
    if (result < 0) {
      sendTimedOut = false;
      return result;
    }
    if (result > 0) {
      assert(static_cast<uint32_t>(result) <= length - sent);
      sent += static_cast<uint32_t>(result);
      timing = false;
      continue;
    }
    if (!timing) {
      StallTimer().Restart(stallLimitMsec);
      timing = true;
    }
    if (StallTimer().IsExpired()) {
      sendTimedOut = true;
      return -1;
    }
    ISystem::Instance()->Idle();  // a slow peer frees room only now and then
  } while (sent < length);
  return static_cast<int>(sent);
}

void TBufferedConnection::FlushInputData() {
  if (filled >= 0) {
    StallTimer().Restart(stallLimitMsec);
    while (inner->Receive(buffer, 1) > 0 && !StallTimer().IsExpired()) {
    }
    filled = 0;
  }
  readPos = 0;
}

uint32_t TBufferedConnection::GetPeerAddress() { return inner->GetPeerAddress(); }

CONNSTATE TBufferedConnection::GetState() { return inner->GetState(); }

Error TBufferedConnection::GetLastError() {
  if (sendTimedOut) return Error(NET_ERROR_CLOSED);
  return inner->GetLastError();
}
