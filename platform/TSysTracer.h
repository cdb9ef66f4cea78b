// The system tracer: the process-wide diagnostic sink, and the trace line
// that the HTTP client sends it. When enabled it writes each event as plain
// text to "kxtrace.txt" beside the executable, to serial port 1, or to a
// printer (which this system has not); it starts disabled.
#ifndef KX_PLATFORM_TSYSTRACER_H
#define KX_PLATFORM_TSYSTRACER_H

#include <cstdint>
#include <string>

#include "platform/ILogger.h"

// One line of diagnostic text. The line is the event's marker; it carries
// no data, so the tracer writes the line alone, with no time stamp. Lines
// bring their own line feeds.
class TSysTraceLine : public TLogEvent {
 public:
  explicit TSysTraceLine(const std::string& line) : TLogEvent(0, nullptr, 0), text(line) {}
  const char* GetEventMarker() const override { return text.c_str(); }

 private:
  std::string text;  // the event's own copy
};

// Where an enabled tracer writes; any other output kind writes nothing.
enum : uint32_t {
  TRACE_TO_PRINTER = 1,
  TRACE_TO_SERIAL = 2,
  TRACE_TO_FILE = 3,
};

// A full card number never reaches any output: in every text the tracer
// writes, each run of kMinMaskedDigits or more decimal digits keeps only its
// last four digits, the others become '*'. The bytes of a hex dump are
// masked before they are written as hexadecimal, and the hexadecimal text
// again (a card number packed as BCD shows its digits there).
class TSystemTracer : public ILogger {
 public:
  static constexpr const char* kFileName = "kxtrace.txt";
  static constexpr unsigned short kSerialPort = 1;  // COM port 1
  static constexpr uint32_t kSerialBaudRate = 115200;
  // Card numbers have 13 to 19 digits; a longer run may hold one too.
  static constexpr std::string::size_type kMinMaskedDigits = 13;

  // The one tracer of the process, made on first use (disabled, output kind
  // 0) and kept until the process ends. Not owned by the caller.
  static TSystemTracer* Instance();

  TSystemTracer(const TSystemTracer&) = delete;
  TSystemTracer& operator=(const TSystemTracer&) = delete;

  // Nothing in the agent calls this: the tracer stays off unless a program
  // switches it on. The output kind is one of the TRACE_TO_ values.
  void SetOutput(uint32_t kind, bool enable);
  uint32_t GetOutputKind() const { return outputKind; }
  bool IsEnabled() const { return enabled; }

  // When enabled, passes the event to the output of the output kind;
  // otherwise does nothing. Nothing is ever reported: an output that cannot
  // be opened drops the event.
  void LogData(const TLogEvent& event) override;

  // The event as plain text: the marker; then, when the event has data, a
  // line feed and either its bytes as upper-case hexadecimal followed by a
  // line feed (events that need a hex dump) or its bytes as they are. Card
  // numbers masked as above.
  static std::string EventToString(const TLogEvent& event);

  // Appends the text to kFileName in the default file system (readable by
  // owner and group only when created, never through a symbolic link).
  void LogDataToFile(const TLogEvent& event);
  // Opens COM port kSerialPort at kSerialBaudRate, 8N1, sends the text and a
  // carriage return, and closes the port again.
  void LogDataToSerial(const TLogEvent& event);
  // There is no printer: does nothing.
  void LogDataToPrinter(const TLogEvent& event);

 private:
  TSystemTracer() = default;
  ~TSystemTracer() = default;

  uint32_t outputKind = 0;
  bool enabled = false;
};

// Every run of TSystemTracer::kMinMaskedDigits or more decimal digits in the
// text with all but its last four digits replaced by '*'.
std::string MaskCardNumbers(const std::string& text);

#endif  // KX_PLATFORM_TSYSTRACER_H
