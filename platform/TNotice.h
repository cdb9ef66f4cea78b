// What the agent tells its operator: one line on standard error for each
// trap that keeps it from doing its work (a setting it cannot read, a device
// it may not open, logs it cannot write). A trap met on every pass of a loop
// is said once, when it first shows, and again only when what is said about
// it changes; once it is gone, its next appearance is said again.
#ifndef KX_PLATFORM_TNOTICE_H
#define KX_PLATFORM_TNOTICE_H

#include <string>

class TNotice {
 public:
  // Writes "kx_agent: ", text and a line end, unless text is what this
  // notice said last.
  void Say(std::string const& text);
  // The trap is gone: whatever comes next is said.
  void Clear() { said.clear(); }

 private:
  std::string said;  // the text said last; empty when nothing is amiss
};

#endif  // KX_PLATFORM_TNOTICE_H
