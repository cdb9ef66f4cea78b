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

constexpr unsigned char kSerialDataBits = 8;
constexpr unsigned char kSerialLineEnd = '\r';  // sent after every event's text

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string MaskCardNumbers(const std::string& text) {
  std::string masked = text;
  std::string::size_type run = 0;
  while (run < masked.size()) {
    if (!IsDigit(masked[run])) {
      ++run;
      continue;
    }
    std::string::size_type end = run;
    while (end < masked.size() && IsDigit(masked[end])) ++end;
    if (end - run >= TSystemTracer::kMinMaskedDigits) {
      masked.replace(run, end - run, GetMaskedPANFromPAN(masked.substr(run, end - run)));
    }
    run = end;
  }
  return masked;
}

TSystemTracer* TSystemTracer::Instance() {
  static TSystemTracer tracer;
  return &tracer;
}

void TSystemTracer::SetOutput(uint32_t kind, bool enable) {
  outputKind = kind;
  enabled = enable;
}

void TSystemTracer::LogData(const TLogEvent& event) {
  if (!enabled) return;
  switch (outputKind) {
    case TRACE_TO_SERIAL:
      LogDataToSerial(event);
      break;
    case TRACE_TO_FILE:
      LogDataToFile(event);
      break;
    case TRACE_TO_PRINTER:
      LogDataToPrinter(event);
      break;
    default:  // any other kind: no output
      break;
  }
}

std::string TSystemTracer::EventToString(const TLogEvent& event) {
  std::string text = event.GetEventMarker();
  if (event.GetLength() > 0 && event.GetData() != nullptr) {
    const std::string bytes(reinterpret_cast<const char*>(event.GetData()), static_cast<size_t>(event.GetLength()));
    text += "\n";
    if (event.NeedsHexDump()) {
      // Digits in the bytes are masked before they turn into hexadecimal;
      // the pass over the whole text then also catches a card number packed
      // as BCD, whose hexadecimal form is its digits.
      text += T_BinaryData(MaskCardNumbers(bytes)).ToAscii() + "\n";
    } else {
      text += bytes;
    }
  }
  return MaskCardNumbers(text);
}

void TSystemTracer::LogDataToFile(const TLogEvent& event) {
  IFileSystem* fileSystem = SysUtil::DefaultFS();
  if (fileSystem == nullptr) return;
  std::unique_ptr<IFileWritable> file(fileSystem->OpenForWrite(kFileName, OPEN_APPEND | OPEN_PRIVATE));
  if (!file) return;
  const std::string text = EventToString(event);
  file->Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
}

void TSystemTracer::LogDataToSerial(const TLogEvent& event) {
  const std::string text = EventToString(event);
  auto* port = dynamic_cast<IRS232Interface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_RS232, kSerialPort));
  if (port == nullptr) return;
  IConnection* opened = nullptr;
  // A port that does not open leaves none: the event goes untraced there.
  (void)port->Connect(TRs232Params(kSerialPort, kSerialBaudRate, kSerialDataBits, PARITY_NONE, STOPBITS_ONE), &opened);
  std::unique_ptr<IConnection> connection(opened);  // owned here: deleting it closes the port
  if (!connection) return;
  connection->Send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
  connection->Send(&kSerialLineEnd, 1);
}

void TSystemTracer::LogDataToPrinter(const TLogEvent&) {}
