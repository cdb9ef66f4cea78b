// The system tracer: the process-wide diagnostic sink, and the trace line
// that the HTTP client sends it. When enabled it writes each event as plain
// text to "kxtrace.txt" beside the executable, to serial port 1, or to a
// printer (which this system has not); it starts disabled.
#ifndef KX_PLATFORM_TSYSTRACER_H
#define KX_PLATFORM_TSYSTRACER_H

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/CardNumberMask.h"
#include "platform/ILogger.h"

// One line of diagnostic text. The line is the event's marker; it carries
// no data, so the tracer writes the line alone, with no time stamp. Lines
// bring their own line feeds. A line may hold any bytes (a binary body the
// HTTP client read): the tracer takes all of GetText(), NULs included,
// where GetEventMarker() would end at the first.
class TSysTraceLine : public TLogEvent {
 public:
  explicit TSysTraceLine(const std::string& line) : TLogEvent(0, nullptr, 0), text(line) {}
  const char* GetEventMarker() const override { return text.c_str(); }
  const std::string& GetText() const { return text; }

 private:
  std::string text;  // the event's own copy
};

// Where an enabled tracer writes; any other output kind writes nothing.
enum : uint32_t {
  TRACE_TO_PRINTER = 1,
  TRACE_TO_SERIAL = 2,
  TRACE_TO_FILE = 3,
};

// A full card number never reaches any output: the texts are masked by the
// rule of the traffic logs (foundation/CardNumberMask.h), the bytes of a hex
// dump before they turn into hexadecimal. The trace is one stream: a number
// that goes on in the next event is masked across the two, so an event whose
// last characters are undecided waits, whole, until the next event (or
// EndTrace, or a change of output) decides them, and is then written as it
// would have been at once.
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
  // switches it on. The output kind is one of the TRACE_TO_ values. What
  // still waits goes to the output in use before the change.
  void SetOutput(uint32_t kind, bool enable);
  // Writes what still waits: the trace ends here, as for a program that is
  // about to end.
  void EndTrace();
  uint32_t GetOutputKind() const { return outputKind; }
  bool IsEnabled() const { return enabled; }

  // When enabled, passes the event's text to the output of the output
  // kind (when its last characters are decided, see above); otherwise does
  // nothing. Nothing is ever reported: an output that cannot be opened
  // drops the text.
  void LogData(const TLogEvent& event) override;

  // The event as plain text: the marker; then, when the event has data, a
  // line feed and either its bytes as upper-case hexadecimal followed by a
  // line feed (events that need a hex dump) or its bytes as they are. Card
  // numbers masked as above, the event taken on its own.
  static std::string EventToString(const TLogEvent& event);

  // The event's text (EventToString) appended to kFileName in the default
  // file system (readable by owner and group only when created, never
  // through a symbolic link).
  void LogDataToFile(const TLogEvent& event);
  // Opens COM port kSerialPort at kSerialBaudRate, 8N1, sends the event's
  // text and a carriage return, and closes the port again.
  void LogDataToSerial(const TLogEvent& event);
  // There is no printer: does nothing.
  void LogDataToPrinter(const TLogEvent& event);

 private:
  // The trace is two streams, each masked on its own: the text (markers,
  // and data written as they are), and the bytes written as hexadecimal, so
  // that a number packed in two hex-dumped events is one run. Each keeps its
  // bytes from the first one a waiting event or its mask still needs.
  struct Stream {
    explicit Stream(bool textStream) : mask(textStream) {}
    TCardNumberMask mask;
    std::string bytes;
    uint64_t base = 0;  // stream position of bytes[0]
    void Scan() { mask.Scan(Bytes(), base, bytes.size()); }
    void End() { mask.End(Bytes(), base, bytes.size()); }
    void KeepFrom(uint64_t position);
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(&bytes[0]); }
  };
  // An event: its text [textFrom, textTo) of the text stream, then, for an
  // event with a hex dump, the hexadecimal of [dataFrom, dataTo) of the
  // data stream and a line feed.
  struct WaitingEvent {
    uint64_t textFrom, textTo, dataFrom, dataTo;
    bool hexDump;
  };

  TSystemTracer() = default;
  ~TSystemTracer() = default;

  void WriteDecided();
  void WriteText(const std::string& text);
  void WriteTextToFile(const std::string& text);
  void WriteTextToSerial(const std::string& text);

  uint32_t outputKind = 0;
  bool enabled = false;
  Stream text{true};
  Stream data{false};
  std::deque<WaitingEvent> waiting;
};

#endif  // KX_PLATFORM_TSYSTRACER_H
