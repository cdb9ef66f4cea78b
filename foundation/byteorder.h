// Fixed-width integer fields in byte buffers, independent of the host's own
// byte order. Readers take unaligned memory; writers return their output.
// Bytes are widened to 32 bits before any shift, so 0xFF in the top byte
// never sign-extends.
#ifndef KX_FOUNDATION_BYTEORDER_H
#define KX_FOUNDATION_BYTEORDER_H

#include <cstdint>

// Little-endian (least significant byte first).
inline unsigned short LSB_TO_WORD(const unsigned char* p) {
  return static_cast<unsigned short>(p[0] | (static_cast<uint32_t>(p[1]) << 8));
}
inline unsigned char* WORD_TO_LSB(unsigned short v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  return out;
}
inline uint32_t LSB_TO_DWORD(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline unsigned char* DWORD_TO_LSB(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
  return out;
}

// Big-endian (most significant byte first): the order of every number on
// the serial line.
inline unsigned short MSB_TO_WORD(const unsigned char* p) {
  return static_cast<unsigned short>((static_cast<uint32_t>(p[0]) << 8) | p[1]);
}
inline unsigned char* WORD_TO_MSB(unsigned short v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v >> 8);
  out[1] = static_cast<unsigned char>(v);
  return out;
}
inline uint32_t MSB_TO_DWORD(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline unsigned char* DWORD_TO_MSB(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
  return out;
}

#endif  // KX_FOUNDATION_BYTEORDER_H
