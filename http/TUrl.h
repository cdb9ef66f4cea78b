// The address of an HTTP server as the HTTP client keeps it: protocol word,
// host as written, its numeric IPv4 address when dotted decimal, port, and the
// document path with its query.
#ifndef KX_HTTP_TURL_H
#define KX_HTTP_TURL_H

#include <cstdint>
#include <string>

// "://": ends the protocol word of a URL.
extern const char* const cUrlProtocolMarker;

// True when the text holds a control byte (below 0x20, or 0x7F). Such bytes
// in a URL or another text of a request head could end a line early and
// inject header lines, so no such text is ever sent.
bool HasControlByte(const std::string& text);

// A plain value: copies copy all five fields.
// Invariants: addr is non-zero only when host is a dotted text of four groups
// of decimal digits that give that address; after Parse, doc never starts with
// the '/' that separates it from the host.
class TUrl {
 public:
  TUrl();
  // The record Parse makes of the text.
  TUrl(const std::string& url, unsigned short defaultPort);
  // addr and port as given, host their dotted-decimal text, doc as given, no
  // protocol.
  TUrl(uint32_t address, unsigned short portNumber, const std::string& document);

  void Clear();
  // Replaces the whole content with "[protocol://]host[:port][/doc]". The
  // port is 1 to 5 decimal digits up to 65535; without one it is defaultPort.
  // A bad port (empty, too long, too large, not all digits, or a ':' only in
  // the document) leaves host empty and port 0; a text with a control byte
  // (below 0x20, or 0x7F) leaves the record empty. Either way the record is
  // not valid.
  void Parse(const std::string& url, unsigned short defaultPort);
  // Sets addr from host when host is four dotted groups of 1 to 3 decimal
  // digits, each at most 255; otherwise leaves addr as it is.
  void ParseHost();

  uint32_t GetAddr() const { return addr; }
  unsigned short GetPort() const { return port; }
  std::string GetProtocol() const { return protocol; }
  std::string GetHost() const { return host; }
  std::string GetDoc() const { return doc; }
  // "[protocol://]host:port[/doc]"; the port is always written.
  std::string GetFullUrl() const;
  // Usable for a request: a host, a port other than 0, and no control byte in
  // host or doc (they go into the request line and the "Host" header).
  bool IsValidSymbolicAddress() const;

 private:
  uint32_t addr;        // host byte order, first octet in the top byte; 0 for none
  unsigned short port;  // 0 for none
  std::string protocol;
  std::string host;
  std::string doc;
};

#endif  // KX_HTTP_TURL_H
