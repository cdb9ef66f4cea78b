// The singletons of the HTTP client test program and the common fixture.
#include "HttpClientFixture.h"

#include "platform/TSysTracer.h"

ISystem* ISystem::Instance() { return &FakeSystem::The(); }

// The pointer lives in a function-local static, and the reference lets SetUp, TearDown and tests
// assign it in place; nullptr means IDesktop::Instance() gives no desktop.
FakeDesktop*& InstalledDesktop() {
  static FakeDesktop* desktop = nullptr;
  return desktop;
}

IDesktop* IDesktop::Instance() { return InstalledDesktop(); }

namespace {

// The search resumes one byte past each hit, so overlapping hits count too: "a\r\n\r\n\r\nb" holds
// "\r\n\r\n" twice, at offsets 1 and 3.
size_t CountOf(const FakeLine::Bytes& bytes, const std::string& text) {
  const std::string all(bytes.begin(), bytes.end());
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

}  // namespace

void HttpClientTest::SetUp() {
  System().Reset();
  System().defaultFileSystem = &files;
  System().layer.devices[{DEVICE_ETHERNET, 0}] = &ethernet;
  InstalledDesktop() = nullptr;
  TSystemTracer::Instance()->SetOutput(0, false);
}

void HttpClientTest::TearDown() {
  TSystemTracer::Instance()->SetOutput(0, false);
  InstalledDesktop() = nullptr;
  System().Reset();
}

std::unique_ptr<TestClient> HttpClientTest::Client(const std::string& url) {
  return std::make_unique<TestClient>(kUserAgent, url, kReplyTimeout, nullptr);
}

// The deque and the counter are shared so the idle callback, which runs long after Serve returns,
// owns them; each idle moment feeds at most one reply, and only while more whole request heads
// were sent than replies served.
void HttpClientTest::Serve(std::shared_ptr<FakeLine> line, std::vector<std::string> replies) {
  auto pending = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
  auto served = std::make_shared<size_t>(0);
  System().onIdle = [line, pending, served]() {
    // Every request head ends with this blank line; the test bodies hold none.
    if (!pending->empty() && CountOf(line->sent, "\r\n\r\n") > *served) {
      line->Feed(pending->front());
      pending->pop_front();
      ++*served;
    }
  };
}

void HttpClientTest::TraceToFile() { TSystemTracer::Instance()->SetOutput(TRACE_TO_FILE, true); }
