// SLIP: the byte framing at the bottom of the serial-line protocol. Each
// frame travels between two END bytes, with END and ESC inside it stuffed
// as two-byte escapes (the byte values of RFC 1055).
#ifndef KX_GATEWAY_SLIP_H
#define KX_GATEWAY_SLIP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/T_BinaryData.h"
#include "platform/IConnection.h"

class TLinePace;

class SLIP {
 public:
  static constexpr unsigned char kEnd = 0xC0;     // opens and closes a frame
  static constexpr unsigned char kEsc = 0xDB;     // starts an escape
  static constexpr unsigned char kEscEnd = 0xDC;  // after kEsc: a kEnd byte of the frame
  static constexpr unsigned char kEscEsc = 0xDD;  // after kEsc: a kEsc byte of the frame
  // The most escaped bytes held for one frame. The largest frame of the
  // protocol (260 bytes) escapes to at most 520; anything longer is noise,
  // and capping it keeps memory bounded whatever the line carries.
  static constexpr uint32_t kMaxEscapedFrame = 1024;

  // What one read of the connection asks for. It is at least the read-ahead
  // connection's direct-read size, so a TBufferedConnection below hands the
  // read straight to the line: the reader's input block is the read-ahead.
  static constexpr uint32_t kInputBlock = 4096;

  // Takes ownership of the connection (not null). pace, if given, is told
  // what each ReceiveData brings (not owned; it outlives this object).
  explicit SLIP(IConnection* connection, TLinePace* pace = nullptr);
  ~SLIP();
  SLIP(const SLIP&) = delete;
  SLIP& operator=(const SLIP&) = delete;

  // Sends END, the escaped frame, END in one Send. True exactly when the
  // connection took the whole sequence; nothing is retried here. A send
  // that failed or took part of its sequence may have left a frame open
  // on the line, which the next frame's opening END would only close: the
  // next frame then goes out with one END more in front (an empty frame,
  // which the far side ignores), so its own bytes are read as a frame.
  bool SendData(const T_BinaryData& frame);
  bool SendData(const unsigned char* frame, uint32_t length);

  // The next complete frame, unescaped, or an empty buffer when none is
  // complete yet (the bytes so far are kept for the next call). Takes the
  // bytes already read first; when they hold no whole frame, reads the
  // connection once, up to kInputBlock bytes, and goes on with those. So a
  // call waits for the line at most once, never returns more than one frame,
  // and the bytes after the frame wait here for the next call.
  //
  // An END opens a frame; the next END closes it unless nothing came in
  // between (an empty frame is ignored and the frame stays open). The
  // closing END does not open the next frame, so bytes between frames are
  // dropped: frames are sent END frame END. A frame that grows past
  // kMaxEscapedFrame is dropped with the bytes up to the next END, which
  // then opens a frame. A failed connection just yields no frames.
  T_BinaryData ReceiveData();
  // ReceiveData without a copy: true when a frame is complete, which is
  // then at *frame, *length bytes (not 0), in this object's storage until
  // the next call of ReceiveFrame or ReceiveData.
  bool ReceiveFrame(const unsigned char** frame, uint32_t* length);

  // Byte stuffing: C0 becomes DB DC, DB becomes DB DD.
  static T_BinaryData EscapeSpecialCharacters(const T_BinaryData& data);
  // Undoes it: DB DC gives C0, DB DD gives DB; an ESC before any other byte
  // is dropped with that byte, a repeated ESC counts once (DB DB DC gives
  // C0), and an ESC at the end is dropped.
  static T_BinaryData RemoveEscapedCharacters(const T_BinaryData& data);
  static T_BinaryData RemoveEscapedCharacters(const unsigned char* bytes, uint32_t length);

  // Bytes read from the connection are still to be looked at: the next
  // ReceiveData may find a frame without reading the line.
  bool HasUnreadInput() const { return inputPos < inputLength; }

  // The frame received so far, unescaped; the receive buffer is emptied.
  T_BinaryData ReturnAndFlushReceivedData();

 private:
  // The unescaping of RemoveEscapedCharacters: the number of bytes the
  // escaped bytes give, of which the first size are written to out.
  static uint32_t Unescape(const unsigned char* bytes, uint32_t length, unsigned char* out, uint32_t size);
  // The stuffing of EscapeSpecialCharacters into out, which has room for
  // 2 * length bytes: the number of bytes written.
  static uint32_t Escape(const unsigned char* bytes, uint32_t length, unsigned char* out);
  // Runs the framing rules over input from inputPos; true when a frame was
  // closed (inputPos is then just past its END).
  bool TakeInput();
  // The frame under way, as far as it has come, to the pace.
  void TellFrameSoFar();

  std::unique_ptr<IConnection> connection;  // owned: deleted with this object
  // Bytes read from the connection and not yet looked at: [inputPos, inputLength).
  unsigned char input[kInputBlock];
  uint32_t inputPos = 0;
  uint32_t inputLength = 0;
  bool inFrame = false;  // an END opened a frame whose closing END has not come
  // Escaped bytes since the opening END: rxLength of them. Invariant:
  // rxLength is at most kMaxEscapedFrame, and 0 while inFrame is false.
  unsigned char rxBuffer[kMaxEscapedFrame];
  uint32_t rxLength = 0;
  bool frameInPieces = false;      // bytes of the frame under way came in an earlier read
  bool lastFrameInPieces = false;  // so did the frame closed last
  TLinePace* pace;                 // not owned; null: none
  // The wire bytes of the last frame sent, kept for their storage: a frame
  // is sent without an allocation once the largest has been.
  std::vector<unsigned char> txWire;
  bool lineLeftOpen = false;  // the last send failed or was cut: a frame may be open on the line
};

#endif  // KX_GATEWAY_SLIP_H
