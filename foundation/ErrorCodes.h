// The system's error codes. Codes are plain numbers in an Error; no code has
// a message text. A cause (sub-error) carries a raw errno, 22000 plus errno,
// or another operation's Error.
#ifndef KX_FOUNDATION_ERRORCODES_H
#define KX_FOUNDATION_ERRORCODES_H

enum : unsigned long {
  ERROR_NONE = 0,
  ERROR_NOT_SUPPORTED = 2,  // operation not supported or not available
  ERROR_BAD_ARGUMENT = 3,   // null buffer
  ERROR_PENDING = 5,        // no result yet (inside waits)
  ERROR_TIMEOUT = 2002,     // no request from the wanted client in time
  ERROR_ABORT = 8000,       // ends the HTTP client's interface search

  FS_ERROR_OPEN = 19001,    // file open failed (cause: errno)
  FS_ERROR_ERASE = 19002,   // file exists but was not removed (cause: errno)
  FS_ERROR_RENAME = 19003,  // rename or rename by copying failed

  NET_ERROR_OPEN = 20001,               // opening a connection or serial port failed
  NET_ERROR_CLOSED = 20003,             // connection closed or broken; serial write failed
  NET_ERROR_IO = 20004,                 // send or receive failed (cause: errno)
  NET_ERROR_SOCKET = 20006,             // no socket could be created (cause: errno)
  NET_ERROR_LISTEN = 20008,             // no listening socket for the port
  NET_ERROR_RESOLVE = 20010,            // host name not resolved
  NET_ERROR_NO_INTERFACE = 20011,       // no network interface, or no serial stack
  NET_ERROR_INTERFACE_TIMEOUT = 20012,  // network interface not up within its time-out
  NET_ERROR_INTERFACE_FAILED = 20025,   // network interface failed to come up
  NET_ERROR_NOT_CONNECTED = 20027,      // connection not established (yet)
  NET_ERROR_CONNECT_FAILED = 20028,     // connection ended closed without an error of its own

  LIN_ERRNO_BASE = 22000,  // 22000 + errno: the cause of a serial-port failure

  HTTP_ERROR_BAD_URL = 27001,         // URL without host or with port 0
  HTTP_ERROR_NO_CONNECTION = 27002,   // Call gave no connection
  HTTP_ERROR_TRANSFER = 27003,        // request not sent whole, body failed, idle too long
  HTTP_ERROR_FILE_OPEN = 27005,       // opening the download file failed
  HTTP_ERROR_LINE = 27006,            // reply line not completed
  HTTP_ERROR_STATUS = 27007,          // status line not "HTTP" with code "200"
  HTTP_ERROR_HEADER_LINE = 27008,     // header line without ": "

  HTTP_SERVER_ERROR_NO_REQUEST = 41002,   // no complete request pending
  HTTP_SERVER_ERROR_NO_CUSTOMER = 41003,  // no connected client of that name
};

#endif  // KX_FOUNDATION_ERRORCODES_H
