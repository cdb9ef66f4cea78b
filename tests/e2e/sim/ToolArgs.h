// What the command-line tools built on the simulator (termsim, link_soak,
// the relay benchmark) share in reading their arguments.
#ifndef KX_TESTS_E2E_SIM_TOOLARGS_H
#define KX_TESTS_E2E_SIM_TOOLARGS_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace termsim {

// A whole decimal number, nothing before or after it, no sign, in range.
inline bool ParseNumber(const char* text, uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace termsim

#endif  // KX_TESTS_E2E_SIM_TOOLARGS_H
