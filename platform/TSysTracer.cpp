// The system tracer and its outputs.
#include "platform/TSysTracer.h"

#include <memory>

#include "foundation/FormatConverters.h"
#include "foundation/T_BinaryData.h"
#include "platform/IConnection.h"
#include "platform/IDevice.h"
#include "platform/IFileSystem.h"
#include "platform/IRS232Interface.h"
#include "platform/ISystem.h"
#include "platform/TSysUtil.h"

namespace {

// Serial output opens with eight data bits, no parity and one stop bit (8N1).
constexpr unsigned char kSerialDataBits = 8;
constexpr unsigned char kSerialLineEnd = '\r';  // sent after every event's text

// The event's text: the marker, and when the event has data a line feed and
// the data written as they are; bytes for a hex dump go to *hexBytes.
void SplitEvent(const TLogEvent& event, std::string* text, std::string* hexBytes) {
  // A trace line's text is taken by its length, so NUL bytes inside a binary body survive; other
  // events give their marker only up to its first NUL.
  const auto* line = dynamic_cast<const TSysTraceLine*>(&event);
  if (line != nullptr) {
    *text += line->GetText();  // by its length
  } else {
    *text += event.GetEventMarker();
  }
  // An event without data adds only its marker: no line feed, and nothing goes to the data stream.
  if (event.GetLength() <= 0 || event.GetData() == nullptr) return;
  *text += "\n";
  // Hex-dumped bytes go to the data stream, where they are masked as raw bytes apart from the
  // text.
  std::string* bytes = event.NeedsHexDump() ? hexBytes : text;
  bytes->append(reinterpret_cast<const char*>(event.GetData()), static_cast<size_t>(event.GetLength()));
}

std::string Hex(const std::string& bytes, size_t from, size_t to) {
  return T_BinaryData(reinterpret_cast<const unsigned char*>(bytes.data()) + from, static_cast<uint32_t>(to - from))
      .ToAscii();
}

}  // namespace

// Function-local static: built on the first call, destroyed when the process ends.
TSystemTracer* TSystemTracer::Instance() {
  static TSystemTracer tracer;
  return &tracer;
}

void TSystemTracer::SetOutput(uint32_t kind, bool enable) {
  // Flushing before the change sends whatever still waits to the old output kind.
  EndTrace();
  outputKind = kind;
  enabled = enable;
}

void TSystemTracer::EndTrace() {
  // End decides every undecided byte of both streams, masking where needed, so WriteDecided can
  // then write every waiting event.
  text.End();
  data.End();
  WriteDecided();
}

void TSystemTracer::LogData(const TLogEvent& event) {
  if (!enabled) return;
  // Positions are absolute in the stream: base plus the bytes still held. With base 100 and 20
  // held bytes, textFrom is 120; a 15-byte marker then makes textTo 135.
  const uint64_t textFrom = text.base + text.bytes.size();
  const uint64_t dataFrom = data.base + data.bytes.size();
  SplitEvent(event, &text.bytes, &data.bytes);
  waiting.push_back(WaitingEvent{textFrom, text.base + text.bytes.size(), dataFrom,
                                 data.base + data.bytes.size(), event.NeedsHexDump() && event.GetLength() > 0 &&
                                                                    event.GetData() != nullptr});
  // Scan masks what each mask can decide now; the bytes past Undecided() may still begin a card
  // number that the next event completes.
  text.Scan();
  data.Scan();
  WriteDecided();
}

void TSystemTracer::Stream::KeepFrom(uint64_t position) {
  // Needs base <= position <= base + bytes.size(); the bytes before position are dropped, and base
  // moves with them.
  bytes.erase(0, static_cast<size_t>(position - base));
  base = position;
}

void TSystemTracer::WriteDecided() {
  // Events leave strictly in order, each whole: the first one blocks the rest until both of its
  // ranges end at or before their stream's undecided point. With Undecided() at 130, the event
  // [120,135) above waits.
  while (!waiting.empty() && waiting.front().textTo <= text.mask.Undecided() &&
         waiting.front().dataTo <= data.mask.Undecided()) {
    const WaitingEvent next = waiting.front();
    waiting.pop_front();
    std::string out = text.bytes.substr(static_cast<size_t>(next.textFrom - text.base),
                                        static_cast<size_t>(next.textTo - next.textFrom));
    if (next.hexDump) {
      out += Hex(data.bytes, static_cast<size_t>(next.dataFrom - data.base),
                 static_cast<size_t>(next.dataTo - data.base)) +
             "\n";
    }
    WriteText(out);
  }
  // Bytes are kept from the earlier of the next waiting event's start and the point the mask still
  // needs.
  text.KeepFrom(waiting.empty() ? text.mask.Undecided() : std::min(waiting.front().textFrom, text.mask.Undecided()));
  data.KeepFrom(waiting.empty() ? data.mask.Undecided() : std::min(waiting.front().dataFrom, data.mask.Undecided()));
}

void TSystemTracer::WriteText(const std::string& text) {
  switch (outputKind) {
    case TRACE_TO_SERIAL:
      WriteTextToSerial(text);
      break;
    case TRACE_TO_FILE:
      WriteTextToFile(text);
      break;
    case TRACE_TO_PRINTER:  // there is no printer
    default:                // any other kind: no output
      break;
  }
}

std::string TSystemTracer::EventToString(const TLogEvent& event) {
  std::string out;
  std::string bytes;
  SplitEvent(event, &out, &bytes);
  // Fresh masks that End at once decide everything, so the event is masked on its own and the
  // tracer's streaming state is untouched.
  TCardNumberMask().End(reinterpret_cast<unsigned char*>(&out[0]), 0, out.size());
  if (event.NeedsHexDump() && !bytes.empty()) {
    // The dump's bytes are masked as raw bytes before they turn into hexadecimal.
    TCardNumberMask().End(reinterpret_cast<unsigned char*>(&bytes[0]), 0, bytes.size());
    out += Hex(bytes, 0, bytes.size()) + "\n";
  }
  return out;
}

void TSystemTracer::LogDataToFile(const TLogEvent& event) { WriteTextToFile(EventToString(event)); }

void TSystemTracer::WriteTextToFile(const std::string& text) {
  IFileSystem* fileSystem = SysUtil::DefaultFS();
  if (fileSystem == nullptr) return;
  // The file is opened and closed for each write; with no file system or a failed open, the text
  // is dropped.
  std::unique_ptr<IFileWritable> file(fileSystem->OpenForWrite(kFileName, OPEN_APPEND | OPEN_PRIVATE));
  if (!file) return;
  file->Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
}

void TSystemTracer::LogDataToSerial(const TLogEvent& event) { WriteTextToSerial(EventToString(event)); }

void TSystemTracer::WriteTextToSerial(const std::string& text) {
  // Null when the layer has no device at kSerialPort, or that device is not an RS-232 interface.
  auto* port = dynamic_cast<IRS232Interface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_RS232, kSerialPort));
  if (port == nullptr) return;
  IConnection* opened = nullptr;
  // A port that does not open leaves none: the event goes untraced there.
  (void)port->Connect(TRs232Params(kSerialPort, kSerialBaudRate, kSerialDataBits, PARITY_NONE, STOPBITS_ONE), &opened);
  std::unique_ptr<IConnection> connection(opened);  // owned here: deleting it closes the port
  if (!connection) return;
  // Send results are not checked, so a partial or failed send loses text without a report.
  connection->Send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
  connection->Send(&kSerialLineEnd, 1);
}

void TSystemTracer::LogDataToPrinter(const TLogEvent&) {}
