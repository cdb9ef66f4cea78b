// Error codes of devices, network interfaces and connections (the 20000
// family). No code has a message text.
#ifndef KX_PLATFORM_NETERRORS_H
#define KX_PLATFORM_NETERRORS_H

#include <cstdint>

constexpr uint32_t NET_ERROR_OPEN = 20001;               // opening a connection or serial port failed
constexpr uint32_t NET_ERROR_CLOSED = 20003;             // closed or broken; write failed or timed out
constexpr uint32_t NET_ERROR_IO = 20004;                 // send or receive failed (cause: errno)
constexpr uint32_t NET_ERROR_SOCKET = 20006;             // no socket could be created (cause: errno)
constexpr uint32_t NET_ERROR_LISTEN = 20008;             // no listening socket for the port
constexpr uint32_t NET_ERROR_RESOLVE = 20010;            // host name not resolved
constexpr uint32_t NET_ERROR_NO_INTERFACE = 20011;       // no (network) interface, or no serial stack
constexpr uint32_t NET_ERROR_INTERFACE_TIMEOUT = 20012;  // interface not up within its time-out
constexpr uint32_t NET_ERROR_INTERFACE_FAILED = 20025;   // interface failed to come up
constexpr uint32_t NET_ERROR_NOT_CONNECTED = 20027;      // connection not established (yet)
constexpr uint32_t NET_ERROR_CONNECT_FAILED = 20028;     // ended closed without an error of its own

#endif  // KX_PLATFORM_NETERRORS_H
