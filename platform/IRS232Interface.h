// The RS-232 serial port as a device: line settings and the interface that
// opens a byte-stream connection over a COM port.
#ifndef KX_PLATFORM_IRS232INTERFACE_H
#define KX_PLATFORM_IRS232INTERFACE_H

#include <cstdint>

#include "foundation/Error.h"
#include "platform/IDevice.h"

class IConnection;

// Parity, as a character code. Every value other than these two selects even
// parity.
enum KEXTRA_PARITY : uint32_t {
  PARITY_NONE = 'N',
  PARITY_ODD = 'O',
};

// Every value other than STOPBITS_TWO gives one stop bit.
enum STOPBITS : uint32_t {
  STOPBITS_ONE = 1,
  STOPBITS_TWO = 2,
};

// The line settings handed to Connect. Every caller in the system asks for
// 115200 baud, 8 data bits, no parity, 1 stop bit.
struct TRs232Params {
  unsigned short port;     // COM port number; 1 is the first port
  unsigned char dataBits;  // 5, 6, 7 or 8; any other value gives 8
  KEXTRA_PARITY parity;
  STOPBITS stopBits;
  uint32_t baudRate;  // bits per second; a speed the port does not know gives 9600

  // Note the argument order, which differs from the fields'.
  TRs232Params(unsigned short port, uint32_t baudRate, unsigned char dataBits, KEXTRA_PARITY parity,
               STOPBITS stopBits)
      : port(port), dataBits(dataBits), parity(parity), stopBits(stopBits), baudRate(baudRate) {}
};

// Open and Close of the device have no effect: each Connect opens the port
// anew, and connections made by it stay open whatever the device does.
class IRS232Interface : public IDevice {
 public:
  // Sets *connection to null first. On success it holds a new connection,
  // owned by the caller and deleted through its virtual destructor, which
  // closes the port. The connection is CONN_CONNECTED for its whole life
  // (also after failures); Receive waits at most 25 ms for input, Send at
  // most 3 s for room to write. NET_ERROR_OPEN (cause LIN_ERRNO_BASE + errno)
  // when the port cannot be opened.
  virtual Error Connect(const TRs232Params& params, IConnection** connection) = 0;
};

#endif  // KX_PLATFORM_IRS232INTERFACE_H
