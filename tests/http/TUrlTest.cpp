// URL record against a table of URLs: ports, missing parts, bad digits,
// dotted-decimal hosts and texts that could inject header lines.
#include "http/TUrl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// One table row: the URL and default port handed to both the constructor and Parse, followed by
// the value each getter must return; valid is the expected IsValidSymbolicAddress and fullUrl the
// expected GetFullUrl.
struct UrlCase {
  std::string url;
  unsigned short defaultPort;
  const char* protocol;
  const char* host;
  uint32_t addr;
  unsigned short port;
  const char* doc;
  bool valid;
  const char* fullUrl;
};

const UrlCase kCases[] = {
    // Complete URLs and the defaults.
    {"http://10.0.0.5:8080/upload", 80, "http", "10.0.0.5", 0x0A000005u, 8080, "upload", true,
     "http://10.0.0.5:8080/upload"},
    {"http://gateway/files/a.bin", 80, "http", "gateway", 0, 80, "files/a.bin", true,
     "http://gateway:80/files/a.bin"},
    {"http://gateway:8080/get?name=a.bin&terminalSN=12", 80, "http", "gateway", 0, 8080,
     "get?name=a.bin&terminalSN=12", true, "http://gateway:8080/get?name=a.bin&terminalSN=12"},
    {"https://pay.example:443/a", 80, "https", "pay.example", 0, 443, "a", true, "https://pay.example:443/a"},
    {"HTTP://Gateway:81/A", 80, "HTTP", "Gateway", 0, 81, "A", true, "HTTP://Gateway:81/A"},
    {"http://192.168.0.1:80", 0, "http", "192.168.0.1", 0xC0A80001u, 80, "", true, "http://192.168.0.1:80"},
    {"http://gateway//x", 80, "http", "gateway", 0, 80, "/x", true, "http://gateway:80//x"},
    {"gateway:8080", 80, "", "gateway", 0, 8080, "", true, "gateway:8080"},
    {"gateway/x", 8, "", "gateway", 0, 8, "x", true, "gateway:8/x"},
    // Ports.
    {"gateway", 0, "", "gateway", 0, 0, "", false, "gateway:0"},
    {"http://gateway:0/x", 80, "http", "gateway", 0, 0, "x", false, "http://gateway:0/x"},
    {"http://gateway:00000/x", 80, "http", "gateway", 0, 0, "x", false, "http://gateway:0/x"},
    {"http://gateway:1/x", 80, "http", "gateway", 0, 1, "x", true, "http://gateway:1/x"},
    {"http://gateway:0080/x", 80, "http", "gateway", 0, 80, "x", true, "http://gateway:80/x"},
    {"http://gateway:65535/x", 80, "http", "gateway", 0, 65535, "x", true, "http://gateway:65535/x"},
    {"http://gateway:65536/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:70000/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:99999/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:123456/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:", 80, "http", "", 0, 0, "", false, "http://:0"},
    {"http://gateway/a:b", 80, "http", "", 0, 0, "a:b", false, "http://:0/a:b"},
    // Bad digits in the port: refused, never read as some other number.
    {"http://gateway:8a/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:-1/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:+80/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway: 80/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:80 /x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    {"http://gateway:8:0/x", 80, "http", "", 0, 0, "x", false, "http://:0/x"},
    // Missing parts.
    {"", 80, "", "", 0, 80, "", false, ":80"},
    {"http://", 80, "http", "", 0, 80, "", false, "http://:80"},
    {"http:///x", 80, "http", "", 0, 80, "x", false, "http://:80/x"},
    {"http://:8080/x", 80, "http", "", 0, 8080, "x", false, "http://:8080/x"},
    {"/x", 80, "", "", 0, 80, "x", false, ":80/x"},
    {"://gateway/x", 80, "", "gateway", 0, 80, "x", true, "gateway:80/x"},
    // Dotted-decimal hosts, and texts that only look like one.
    {"http://255.255.255.255:1/", 80, "http", "255.255.255.255", 0xFFFFFFFFu, 1, "", true,
     "http://255.255.255.255:1"},
    {"http://0.0.0.0/", 80, "http", "0.0.0.0", 0, 80, "", true, "http://0.0.0.0:80"},
    {"http://010.0.0.5/", 80, "http", "010.0.0.5", 0x0A000005u, 80, "", true, "http://010.0.0.5:80"},
    {"http://10.0.0.256/", 80, "http", "10.0.0.256", 0, 80, "", true, "http://10.0.0.256:80"},
    {"http://1000.0.0.1/", 80, "http", "1000.0.0.1", 0, 80, "", true, "http://1000.0.0.1:80"},
    {"http://1.2.3/", 80, "http", "1.2.3", 0, 80, "", true, "http://1.2.3:80"},
    {"http://.1.2.3/", 80, "http", ".1.2.3", 0, 80, "", true, "http://.1.2.3:80"},
    {"http://1..2.3/", 80, "http", "1..2.3", 0, 80, "", true, "http://1..2.3:80"},
    {"http://1.2.3.4.5/", 80, "http", "1.2.3.4.5", 0, 80, "", true, "http://1.2.3.4.5:80"},
    {"http://1.2.3.4./", 80, "http", "1.2.3.4.", 0, 80, "", true, "http://1.2.3.4.:80"},
    {"http://1a.0.0.1/", 80, "http", "1a.0.0.1", 0, 80, "", true, "http://1a.0.0.1:80"},
    {"http://10.0.0.5 /", 80, "http", "10.0.0.5 ", 0, 80, "", true, "http://10.0.0.5 :80"},
    {"http://10.0.-0.5/", 80, "http", "10.0.-0.5", 0, 80, "", true, "http://10.0.-0.5:80"},
    // A "://" inside the document is no protocol marker: its ':' is no port.
    {"gateway/x?u=http://a", 80, "", "", 0, 0, "x?u=http://a", false, ":0/x?u=http://a"},
    // Control bytes could inject header lines: nothing of such a text is kept.
    {"http://gateway/x\r\nHost: evil", 80, "", "", 0, 0, "", false, ":0"},
    {"http://gateway/x\n", 80, "", "", 0, 0, "", false, ":0"},
    {std::string("http://gate\0way/", 16), 80, "", "", 0, 0, "", false, ":0"},
    {"http://gate\tway/", 80, "", "", 0, 0, "", false, ":0"},
    {"http://gateway/\x7F", 80, "", "", 0, 0, "", false, ":0"},
};

void ExpectFields(const TUrl& u, const UrlCase& c) {
  EXPECT_EQ(u.GetProtocol(), c.protocol);
  EXPECT_EQ(u.GetHost(), c.host);
  EXPECT_EQ(u.GetAddr(), c.addr);
  EXPECT_EQ(u.GetPort(), c.port);
  EXPECT_EQ(u.GetDoc(), c.doc);
  EXPECT_EQ(u.IsValidSymbolicAddress(), c.valid);
  EXPECT_EQ(u.GetFullUrl(), c.fullUrl);
}

// Each row is checked on a fresh object and on one that already held another URL, so a field that
// Parse leaves unset shows up as a mismatch.
TEST(TUrl, ParsesEveryTableUrl) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    ExpectFields(TUrl(c.url, c.defaultPort), c);
    // Parse replaces all that a previous URL left behind.
    TUrl reused("https://10.9.8.7:99/old?q", 1);
    reused.Parse(c.url, c.defaultPort);
    ExpectFields(reused, c);
  }
}

// The reparse gets default port 0, so the port must come from the rebuilt text itself; for example
// "gateway/x" with default 8 rebuilds as "gateway:8/x" and reparses to port 8.
TEST(TUrl, ValidRebuiltUrlsParseToTheSameRecord) {
  for (const UrlCase& c : kCases) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.url);
    ExpectFields(TUrl(TUrl(c.url, c.defaultPort).GetFullUrl(), 0), c);
  }
}

TEST(TUrl, FromAnAddress) {
  const TUrl u(0xC0A80001u, 80, "index");
  EXPECT_EQ(u.GetHost(), "192.168.0.1");
  EXPECT_EQ(u.GetAddr(), 0xC0A80001u);
  EXPECT_EQ(u.GetPort(), 80);
  EXPECT_EQ(u.GetProtocol(), "");
  EXPECT_EQ(u.GetDoc(), "index");
  EXPECT_EQ(u.GetFullUrl(), "192.168.0.1:80/index");
  EXPECT_TRUE(u.IsValidSymbolicAddress());

  // A '/' goes between port and document whenever the document is non-empty, so a document that
  // starts with '/' comes out doubled.
  EXPECT_EQ(TUrl(0x0A000005u, 8080, "/kept").GetFullUrl(), "10.0.0.5:8080//kept");
  EXPECT_EQ(TUrl(0, 1, "").GetHost(), "0.0.0.0");
  // Port 0 makes even an address-built record invalid.
  EXPECT_FALSE(TUrl(0x7F000001u, 0, "x").IsValidSymbolicAddress());
  // A document with a line break would end the request line early.
  EXPECT_FALSE(TUrl(0x7F000001u, 80, "x HTTP/1.1\r\nHost: evil\r\n").IsValidSymbolicAddress());
}

TEST(TUrl, EmptyCopiedAssignedAndCleared) {
  const TUrl empty;
  EXPECT_EQ(empty.GetAddr(), 0u);
  EXPECT_EQ(empty.GetPort(), 0);
  EXPECT_EQ(empty.GetProtocol() + empty.GetHost() + empty.GetDoc(), "");
  EXPECT_FALSE(empty.IsValidSymbolicAddress());
  // An empty record still rebuilds as ":0", the same text Clear leaves.
  EXPECT_EQ(empty.GetFullUrl(), ":0");

  TUrl u("http://10.0.0.5:8080/upload", 80);
  const TUrl copy(u);
  EXPECT_EQ(copy.GetFullUrl(), "http://10.0.0.5:8080/upload");
  EXPECT_EQ(copy.GetAddr(), 0x0A000005u);

  // Assigning u to itself through a reference must keep its fields, including the parsed address.
  TUrl& same = u;
  u = same;
  EXPECT_EQ(u.GetFullUrl(), "http://10.0.0.5:8080/upload");
  EXPECT_EQ(u.GetAddr(), 0x0A000005u);

  TUrl other;
  // After the assignment, other keeps its values when u is cleared, so the two share no state.
  other = u;
  u.Clear();
  EXPECT_EQ(u.GetFullUrl(), ":0");
  EXPECT_EQ(u.GetAddr(), 0u);
  EXPECT_EQ(other.GetFullUrl(), "http://10.0.0.5:8080/upload");
  EXPECT_EQ(other.GetAddr(), 0x0A000005u);

  // ParseHost keeps the address when the host is not dotted decimal.
  other.ParseHost();
  EXPECT_EQ(other.GetAddr(), 0x0A000005u);
}

}  // namespace
