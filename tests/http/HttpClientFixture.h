// The scripted world of the HTTP client tests: the system object is a
// FakeSystem (time passes only when the client idles), the default file
// system an in-memory one, device 9 a FakeNetworkInterface whose calls hand
// out FakeConnections, and the desktop a fake that a test may install. The
// program defines ISystem::Instance() and IDesktop::Instance() itself
// (HttpClientFixture.cpp).
#ifndef KX_TESTS_HTTP_HTTPCLIENTFIXTURE_H
#define KX_TESTS_HTTP_HTTPCLIENTFIXTURE_H

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeConnection.h"
#include "FakeFileSystem.h"
#include "FakeNetworkInterface.h"
#include "FakeSystem.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpClient.h"
#include "platform/No_desktop.h"

// Status answers scripted by the test (ERROR_PENDING once they run out) and
// the messages shown, with their captions.
class FakeDesktop : public IDesktop {
 public:
  bool ShowTopWindow(uint32_t, TScreenOptions*) override { return false; }
  Error GetTopWindowStatus() override {
    ++statusQueries;
    if (statuses.empty()) return Error(ERROR_PENDING);
    const Error status = statuses.front();
    statuses.pop_front();
    return status;
  }
  void DisplayStatusMessage(std::string const& message, std::string const& caption) override {
    messages.emplace_back(message, caption);
  }

  std::deque<Error> statuses;
  std::vector<std::pair<std::string, std::string>> messages;
  int statusQueries = 0;
};

// The desktop IDesktop::Instance() gives; none unless a test installs one.
FakeDesktop*& InstalledDesktop();

// Reaches the client's inner steps.
class TestClient : public THttpClient {
 public:
  using THttpClient::THttpClient;
  using THttpClient::ConnectToHost;
  using THttpClient::EnableNetworkInterface;
  using THttpClient::GetAttributeNameAndValue;
  using THttpClient::GetFileNameFromUrl;
  using THttpClient::SelectNetworkInterface;
  using THttpClient::IsInterimStatus;
  using THttpClient::TestHttpReplyCode;
};

class HttpClientTest : public testing::Test {
 protected:
  static constexpr const char* kUrl = "http://10.0.0.5:8080/upload";
  static constexpr uint32_t kAddress = 0x0A000005;  // 10.0.0.5
  static constexpr const char* kUserAgent = "kx-test/1.0";
  static constexpr uint32_t kReplyTimeout = 5000;

  void SetUp() override;
  void TearDown() override;

  FakeSystem& System() { return FakeSystem::The(); }
  std::unique_ptr<TestClient> Client(const std::string& url = kUrl);
  // A connected line for the next call on device 9.
  std::shared_ptr<FakeLine> Line() { return ethernet.AddLine(); }
  // The peer closes in order once everything fed has been read.
  static void CloseAfterData(FakeLine& line) {
    line.receiveWhenEmpty = -2;
    line.lastError = Error(NET_ERROR_CLOSED);
  }
  // Plays the server on the line: whenever the client has sent one more
  // request head whole, the next reply is fed.
  void Serve(std::shared_ptr<FakeLine> line, std::vector<std::string> replies);
  // Switches the tracer's file output on; TraceText is what it wrote.
  void TraceToFile();
  std::string TraceText() { return files.files["kxtrace.txt"]; }

  FakeFileSystem files;
  FakeNetworkInterface ethernet;
  FakeDesktop desktop;
};

#endif  // KX_TESTS_HTTP_HTTPCLIENTFIXTURE_H
