// Fuzz target for the HTTP server's request reader (THttpCustomer). The
// first bytes choose the largest body and how the client's bytes arrive;
// the rest is what the client sends. The reader runs twice, once with
// everything at hand and once with the bytes in small pieces and pauses
// between them, taking every request as the server does (a rejected one is
// answered and flushed, a valid one read and answered); both runs must see
// the same requests, each of which must be one the reader may give out.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FuzzSupport.h"
#include "FakeTimer.h"
#include "ScriptedPeer.h"
#include "http/THttpCustomer.h"

namespace {

const uint32_t kBodyLimits[] = {THttpCustomer::kDefaultMaxBodySize, 0, 10, 300};
constexpr size_t kMostPieces = 64;  // arrivals of one run in pieces

struct Outcome {
  HTTP_REQUEST_TYPE type;
  std::string content;
  std::string error;
  std::string name;
  std::string serialNumber;
  bool operator==(const Outcome& o) const {
    return type == o.type && content == o.content && error == o.error && name == o.name &&
           serialNumber == o.serialNumber;
  }
};

bool KnownError(const std::string& error) {
  static const char* const kErrors[] = {"Invalid request type", "No file name or serial number in GET request",
                                        "Invalid file name in GET request", "Request head too large",
                                        "Request body too large"};
  for (const char* known : kErrors)
    if (error == known) return true;
  return error.compare(0, 20, "Invalid header line:") == 0;
}

std::vector<Outcome> Serve(const Bytes& client, size_t piece, uint32_t maxBody) {
  auto line = std::make_shared<FakeLine>();
  FeedInPieces(*line, client, piece);
  THttpCustomer customer(new FakeConnection(line), new FakeTimer(std::make_shared<FakeClock>(), 0), maxBody);
  std::vector<Outcome> outcomes;
  // Every step reads or takes something until the bytes are used up; a few
  // more find the requests that waited behind others.
  int idle = 0;
  for (size_t step = 0; step < 4 * client.size() + 64 && idle < 8 && !customer.IsLinkAborted(); ++step) {
    customer.TryToReadRawData();
    if (!customer.IsRequestReceived()) {
      idle = line->incoming.empty() ? idle + 1 : 0;
      continue;
    }
    idle = 0;
    Outcome outcome{customer.GetRequestType(), std::string(), customer.GetErrorMessage(), customer.GetName(),
                    customer.GetSerialNumber()};
    if (outcome.error.empty()) {
      outcome.content = customer.ReadRequest().ToString(0, cWholeWindow);
      FUZZ_CHECK(!customer.IsRequestReceived());
      FUZZ_CHECK(outcome.type == HTTP_REQUEST_GET || outcome.type == HTTP_REQUEST_POST);
      if (outcome.type == HTTP_REQUEST_GET)
        FUZZ_CHECK(THttpCustomer::IsPlainFileName(outcome.content) && !outcome.serialNumber.empty());
      if (outcome.type == HTTP_REQUEST_POST) FUZZ_CHECK(outcome.content.size() <= maxBody);
      customer.DeliverReply(T_BinaryData(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    } else {
      FUZZ_CHECK(KnownError(outcome.error));
      customer.FlushRequest();
      FUZZ_CHECK(!customer.IsRequestReceived() && customer.GetErrorMessage().empty());
      customer.DeliverReply(T_BinaryData("HTTP/1.1 500 " + outcome.error + "\r\nContent-Length: 0\r\n\r\n"));
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint32_t maxBody = kBodyLimits[in.Byte() % 4];
  const size_t chosenPiece = PieceSize(in.Byte());
  const Bytes client = in.Rest();
  // The reader parses what has arrived from its first byte at every
  // arrival, so a long input comes in larger pieces: at most kMostPieces
  // arrivals, each still cutting it at another offset. (A head of 8 KiB
  // byte by byte took 30 ms a run under the sanitizers.)
  const size_t piece = std::max(chosenPiece, (client.size() + kMostPieces - 1) / kMostPieces);
  const std::vector<Outcome> whole = Serve(client, 0, maxBody);
  const std::vector<Outcome> pieces = Serve(client, piece, maxBody);
  if (!(whole == pieces)) {
    for (const std::vector<Outcome>* run : {&whole, &pieces}) {
      std::fprintf(stderr, "%s:\n", run == &whole ? "whole" : "pieces");
      for (const Outcome& o : *run)
        std::fprintf(stderr, "  type %d content [%s] error [%s] name [%s] serial [%s]\n", o.type, o.content.c_str(),
                     o.error.c_str(), o.name.c_str(), o.serialNumber.c_str());
    }
  }
  FUZZ_CHECK(whole == pieces);
  return 0;
}
