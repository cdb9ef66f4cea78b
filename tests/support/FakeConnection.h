// FakeConnection: a scripted IConnection for the tests of every layer that
// talks through one (SLIP, the frame level, the serial manager, HTTP).
//
// The script and the record live in a FakeLine that the test and the
// connection share, so a test can go on feeding input after handing the
// connection to a layer that owns it, and can still read what was sent (and
// see that the layer deleted it) afterwards:
//
//   auto line = std::make_shared<FakeLine>();
//   SLIP slip(new FakeConnection(line));
//   line->Feed({0xC0, 0x41, 0xC0});
//   ... slip.ReceiveData() ...
//   EXPECT_EQ(line->sent, (FakeLine::Bytes{...}));
//
// Receiving: each queued step is what the far side has made available for
// the following Receive calls. A data chunk is delivered up to the size
// asked; what is left of it stays at the front for the next call, so a chunk
// never merges with the one behind it. A result step (0 or negative) is
// returned by one call. With the queue empty, Receive returns
// receiveWhenEmpty (0: nothing yet; set it negative for a closed peer).
//
// Sending: each queued step limits one Send call: n >= 0 takes at most n
// bytes (0 takes nothing), a negative n fails with that result. With the
// queue empty, Send takes everything, or returns sendWhenEmpty when that is
// set to a negative value or a limit of its own.
#ifndef KX_TESTS_SUPPORT_FAKECONNECTION_H
#define KX_TESTS_SUPPORT_FAKECONNECTION_H

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "platform/IConnection.h"

struct FakeLine {
  using Bytes = std::vector<unsigned char>;
  static constexpr int kTakeAll = INT_MAX;

  struct ReceiveStep {
    Bytes data;      // delivered when result is 1 (a data chunk)
    int result = 1;  // 1: data chunk; 0 or negative: returned as it is
  };

  // Script.
  std::deque<ReceiveStep> incoming;
  int receiveWhenEmpty = 0;
  std::deque<int> sendSteps;
  int sendWhenEmpty = kTakeAll;
  CONNSTATE state = CONN_CONNECTED;
  Error lastError = Error(0);
  uint32_t peerAddress = 0;

  // Record.
  Bytes sent;                          // every byte taken, in order
  std::vector<uint32_t> sendCalls;     // the length of each Send call
  std::vector<uint32_t> receiveCalls;  // the size of each Receive call
  size_t stateCalls = 0;               // GetState calls
  bool deleted = false;                // the connection was destroyed
  bool resetOnClose = false;           // ResetOnClose was called

  void Feed(Bytes chunk) { incoming.push_back(ReceiveStep{std::move(chunk), 1}); }
  void Feed(std::initializer_list<unsigned char> chunk) { Feed(Bytes(chunk)); }
  void Feed(const std::string& chunk) { Feed(Bytes(chunk.begin(), chunk.end())); }
  void FeedResult(int result) {
    assert(result <= 0);
    incoming.push_back(ReceiveStep{Bytes(), result});
  }
  // Every byte as a chunk of its own.
  void FeedBytewise(const Bytes& bytes) {
    for (unsigned char b : bytes) Feed(Bytes{b});
  }
  // Bytes still queued for receiving.
  size_t Pending() const {
    size_t n = 0;
    for (const ReceiveStep& step : incoming) n += step.data.size();
    return n;
  }
};

class FakeConnection : public IConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>())
      : line(std::move(line)) {
    ++constructed;
  }
  ~FakeConnection() override {
    line->deleted = true;
    ++destroyed;
  }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  int Send(const unsigned char* data, uint32_t length) override {
    line->sendCalls.push_back(length);
    int limit = line->sendWhenEmpty;
    if (!line->sendSteps.empty()) {
      limit = line->sendSteps.front();
      line->sendSteps.pop_front();
    }
    if (limit < 0) return limit;
    const uint32_t n = static_cast<uint32_t>(limit) < length ? static_cast<uint32_t>(limit) : length;
    line->sent.insert(line->sent.end(), data, data + n);
    return static_cast<int>(n);
  }

  int Receive(unsigned char* buffer, uint32_t size) override {
    line->receiveCalls.push_back(size);
    if (line->incoming.empty()) return line->receiveWhenEmpty;
    FakeLine::ReceiveStep& step = line->incoming.front();
    if (step.result <= 0) {
      const int result = step.result;
      line->incoming.pop_front();
      return result;
    }
    const uint32_t n = step.data.size() < size ? static_cast<uint32_t>(step.data.size()) : size;
    if (n == 0) {  // an empty chunk stands for one call with nothing to read
      line->incoming.pop_front();
      return 0;
    }
    std::memcpy(buffer, step.data.data(), n);
    step.data.erase(step.data.begin(), step.data.begin() + n);
    if (step.data.empty()) line->incoming.pop_front();
    return static_cast<int>(n);
  }

  uint32_t GetPeerAddress() override { return line->peerAddress; }
  CONNSTATE GetState() override {
    ++line->stateCalls;
    return line->state;
  }
  Error GetLastError() override { return line->lastError; }
  void ResetOnClose() override { line->resetOnClose = true; }

  FakeLine& Line() { return *line; }

  // Process-wide counts, for tests that cannot reach the connections a
  // layer makes: compare Alive() before and after.
  static inline int constructed = 0;
  static inline int destroyed = 0;
  static int Alive() { return constructed - destroyed; }

 private:
  std::shared_ptr<FakeLine> line;  // shared with the test
};

#endif  // KX_TESTS_SUPPORT_FAKECONNECTION_H
