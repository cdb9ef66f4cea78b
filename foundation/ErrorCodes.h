// The system's error codes. Codes are plain numbers in an Error; no code has
// a message text. A cause (sub-error) carries a raw errno, 22000 plus errno,
// or another operation's Error.
#ifndef KX_FOUNDATION_ERRORCODES_H
#define KX_FOUNDATION_ERRORCODES_H

constexpr unsigned long ERROR_NONE = 0;
constexpr unsigned long ERROR_NOT_SUPPORTED = 2;  // operation not supported or not available
constexpr unsigned long ERROR_BAD_ARGUMENT = 3;   // null buffer
constexpr unsigned long ERROR_PENDING = 5;        // no result yet (inside waits)
constexpr unsigned long ERROR_TIMEOUT = 2002;     // no request from the wanted client in time
constexpr unsigned long ERROR_ABORT = 8000;       // ends the HTTP client's interface search

constexpr unsigned long FS_ERROR_OPEN = 19001;    // file open failed (cause: errno)
constexpr unsigned long FS_ERROR_ERASE = 19002;   // file exists but was not removed (cause: errno)
constexpr unsigned long FS_ERROR_RENAME = 19003;  // rename or rename by copying failed

constexpr unsigned long NET_ERROR_OPEN = 20001;               // opening a connection or serial port failed
constexpr unsigned long NET_ERROR_CLOSED = 20003;             // connection closed or broken; serial write failed
constexpr unsigned long NET_ERROR_IO = 20004;                 // send or receive failed (cause: errno)
constexpr unsigned long NET_ERROR_SOCKET = 20006;             // no socket could be created (cause: errno)
constexpr unsigned long NET_ERROR_LISTEN = 20008;             // no listening socket for the port
constexpr unsigned long NET_ERROR_RESOLVE = 20010;            // host name not resolved
constexpr unsigned long NET_ERROR_NO_INTERFACE = 20011;       // no network interface, or no serial stack
constexpr unsigned long NET_ERROR_INTERFACE_TIMEOUT = 20012;  // network interface not up within its time-out
constexpr unsigned long NET_ERROR_INTERFACE_FAILED = 20025;   // network interface failed to come up
constexpr unsigned long NET_ERROR_NOT_CONNECTED = 20027;      // connection not established (yet)
constexpr unsigned long NET_ERROR_CONNECT_FAILED = 20028;     // connection ended closed without an error of its own

constexpr unsigned long LIN_ERRNO_BASE = 22000;  // 22000 + errno: the cause of a serial-port failure

constexpr unsigned long HTTP_ERROR_BAD_URL = 27001;         // URL without host or with port 0
constexpr unsigned long HTTP_ERROR_NO_CONNECTION = 27002;   // Call gave no connection
constexpr unsigned long HTTP_ERROR_TRANSFER = 27003;        // request not sent whole, body failed, idle too long
constexpr unsigned long HTTP_ERROR_FILE_OPEN = 27005;       // opening the download file failed
constexpr unsigned long HTTP_ERROR_LINE = 27006;            // reply line not completed
constexpr unsigned long HTTP_ERROR_STATUS = 27007;          // status line not "HTTP" with code "200"
constexpr unsigned long HTTP_ERROR_HEADER_LINE = 27008;     // header line without ": "

constexpr unsigned long HTTP_SERVER_ERROR_NO_REQUEST = 41002;   // no complete request pending
constexpr unsigned long HTTP_SERVER_ERROR_NO_CUSTOMER = 41003;  // no connected client of that name

#endif  // KX_FOUNDATION_ERRORCODES_H
