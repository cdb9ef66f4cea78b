// Byte lists for test expectations, and their conversion to and from the
// system's byte string, so tests compare with readable byte literals.
#ifndef KX_TESTS_SUPPORT_BYTEHELPERS_H
#define KX_TESTS_SUPPORT_BYTEHELPERS_H

#include <vector>

#include "foundation/T_BinaryData.h"

using Bytes = std::vector<unsigned char>;

inline T_BinaryData Data(const Bytes& b) {
  return T_BinaryData(b.data(), static_cast<uint32_t>(b.size()));
}

inline Bytes ToBytes(const T_BinaryData& d) {
  if (d.Length() == 0) return Bytes();  // GetData() is not to be read then
  return Bytes(d.GetData(), d.GetData() + d.Length());
}

#endif  // KX_TESTS_SUPPORT_BYTEHELPERS_H
