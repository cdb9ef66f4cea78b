// Log sinks and the events they take: the per-connection traffic logs and
// the system tracer share this interface.
#ifndef KX_PLATFORM_ILOGGER_H
#define KX_PLATFORM_ILOGGER_H

#include <cstdint>

// An event is a short-lived value made on the stack by the code that logs;
// it does not own its data.
class TLogEvent {
 public:
  // length 0 with data present means data is a NUL-terminated text.
  TLogEvent(unsigned long type, const unsigned char* data, int length)
      : data(data), length(length), type(static_cast<uint32_t>(type)) {}

  const unsigned char* GetData() const { return data; }
  int GetLength() const { return length; }
  uint32_t GetType() const { return type; }

  virtual bool NeedsHexDump() const { return false; }
  virtual const char* GetEventMarker() const { return ""; }

 protected:
  ~TLogEvent() = default;  // never deleted through the base

 private:
  const unsigned char* data;  // not owned; null for events without data
  int length;
  uint32_t type;  // 0 for every event of this system; nothing reads it
};

class ILogger {
 public:
  virtual void LogData(const TLogEvent& event) = 0;

 protected:
  ~ILogger() = default;  // loggers are never deleted through this interface
};

// A connection came up; text (may be null) follows the marker directly.
class T_LE_Connected : public TLogEvent {
 public:
  explicit T_LE_Connected(const char* text)
      : TLogEvent(0, reinterpret_cast<const unsigned char*>(text), 0) {}
  const char* GetEventMarker() const override { return "Connected"; }
};

class T_LE_Disconnected : public TLogEvent {
 public:
  T_LE_Disconnected() : TLogEvent(0, nullptr, 0) {}
  const char* GetEventMarker() const override { return "Disconnected\n"; }
};

// Bytes that went out; always at least one.
class T_LE_Sent : public TLogEvent {
 public:
  T_LE_Sent(const unsigned char* data, unsigned long length)
      : TLogEvent(0, data, static_cast<int>(length)) {}
  bool NeedsHexDump() const override { return true; }
  const char* GetEventMarker() const override { return ">"; }
};

// Bytes that came in; always at least one.
class T_LE_Received : public TLogEvent {
 public:
  T_LE_Received(const unsigned char* data, unsigned long length)
      : TLogEvent(0, data, static_cast<int>(length)) {}
  bool NeedsHexDump() const override { return true; }
  const char* GetEventMarker() const override { return "<"; }
};

// The connection's new error code; the marker is "Error <code>".
class T_LE_ComError : public TLogEvent {
 public:
  explicit T_LE_ComError(unsigned long code);
  const char* GetEventMarker() const override { return text; }

 private:
  char text[32];
};

#endif  // KX_PLATFORM_ILOGGER_H
