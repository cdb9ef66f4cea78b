// Error: the result of nearly every operation in the system.
//
// An Error is a handle on a shared, reference-counted ErrorData record that
// holds an unsigned 32-bit code and at most one cause (another record).
// Code 0 is success; callers test an error through its conversion to
// unsigned long. Every constructor makes a record, also for code 0, and a
// handle is never left without one (there is deliberately no move).
//
// Invariant: a record's refCount equals the number of handles whose data is
// that record plus the number of records whose next is that record. Records
// form cause chains without cycles; a record is freed when its count reaches 0.
//
// Counts are plain counters: everything that shares a record stays in one
// thread.
#ifndef KX_FOUNDATION_ERROR_H
#define KX_FOUNDATION_ERROR_H

#include <cassert>
#include <cstdint>

// Plain, unlocked counter updates (the system is single-threaded); both
// return the new value.
inline uint32_t atomic_increment(uint32_t& counter) { return ++counter; }
inline uint32_t atomic_decrement(uint32_t& counter) { return --counter; }

struct ErrorData {
  uint32_t refCount;
  uint32_t code;
  ErrorData* next;  // the cause; this record holds one reference on it

  explicit ErrorData(unsigned long errorCode)
      : refCount(1), code(static_cast<uint32_t>(errorCode)), next(nullptr) {}

  // A new record with the same code, count 1 and no cause.
  ErrorData* MakeCopy() const { return new ErrorData(code); }
};

class [[nodiscard]] Error {
 public:
  Error(unsigned long code) : data(new ErrorData(code)) {}  // NOLINT: implicit by design
  Error(Error const& other) : data(other.data) { atomic_increment(data->refCount); }
  ~Error() { DeleteData(data); }

  // Counting the other record first makes self-assignment harmless.
  Error& operator=(Error const& other) {
    atomic_increment(other.data->refCount);
    DeleteData(data);
    data = other.data;
    return *this;
  }

  unsigned long Code() const { return data->code; }
  operator unsigned long() const { return data->code; }  // NOLINT: callers test results this way

  // Makes `sub` this error's one cause, replacing any previous cause. A
  // shared record is left to its other holders: this error gets a copy.
  Error& AddSubError(Error const& sub) {
    atomic_increment(sub.data->refCount);  // first, so self-attachment is safe
    if (data->refCount == 1) {
      DeleteData(data->next);
      data->next = sub.data;
    } else {
      ErrorData* copy = data->MakeCopy();
      copy->next = sub.data;
      DeleteData(data);
      data = copy;
    }
    return *this;
  }

  // Releases one reference on `node` and, down the chain, on every cause
  // that becomes unreferenced. A loop, so a long chain needs no stack.
  static void DeleteData(ErrorData* node) {
    while (node != nullptr) {
      assert(node->refCount > 0);
      if (atomic_decrement(node->refCount) != 0) return;
      ErrorData* cause = node->next;
      delete node;
      node = cause;
    }
  }

  // The cause's code, or 0 when there is none. For diagnostics and tests.
  unsigned long SubCode() const { return data->next != nullptr ? data->next->code : 0; }

  // Read-only view of the record, for tests of the sharing rules.
  ErrorData const* Record() const { return data; }

 private:
  ErrorData* data;  // never null
};

#endif  // KX_FOUNDATION_ERROR_H
