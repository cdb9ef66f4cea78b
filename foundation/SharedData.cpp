// Storage blocks and windows of T_BinaryData: sharing, unsharing and the
// primitive edits.
#include "foundation/SharedData.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/Error.h"

namespace {

// memmove that accepts null pointers with a count of 0.
void MoveBytes(unsigned char* dst, const unsigned char* src, uint32_t n) {
  // The guard means memmove is never handed a null pointer, even with a count of 0. memmove rather
  // than memcpy is needed because DeleteData, InsertDirectData and ReplaceDataInto shift bytes
  // inside one buffer, where source and destination overlap.
  if (n != 0) std::memmove(dst, src, n);
}

// This is the most bytes a block may hold. Sizes are computed in 64 bits and compared with it, so
// a uint32_t length never wraps.
constexpr uint64_t kMaxLength = 0xFFFFFFFFu;

}  // namespace

// ---- TSharedDataRef::TSharedData -------------------------------------------

TSharedDataRef::TSharedData::TSharedData(const unsigned char* src, uint32_t len, uint32_t unit)
    : data(nullptr), length(len), capacity(len), refCount(0) {
  if (len == 0) return;
  if (unit > 1) {
    // Example: len 10, unit 4 gives (10 + 3) / 4 * 4 = 12. If the rounded size would pass
    // kMaxLength, the block keeps the unrounded len.
    const uint64_t raised = (static_cast<uint64_t>(len) + unit - 1) / unit * unit;
    if (raised <= kMaxLength) length = capacity = static_cast<uint32_t>(raised);
  }
  data = new unsigned char[capacity];
  // Padding needs zeroing, a null src needs it too, and an exact copy does not. With len 10 and
  // unit 4, bytes 10 and 11 stay 0 after the memcpy of 10 bytes.
  if (src == nullptr || capacity != len) std::memset(data, 0, capacity);
  if (src != nullptr) std::memcpy(data, src, len);
}

TSharedDataRef::TSharedData::TSharedData(bool own, const unsigned char* buf, uint32_t len)
    : data(const_cast<unsigned char*>(buf)), length(len), capacity(own ? len : 0), refCount(0) {
  // Borrowed bytes are never written: the const is cast away only to keep
  // one pointer type for all three modes.
  if (own && len == 0) {
    delete[] data;  // nothing to hold, and capacity 0 would never free it
    data = nullptr;
  }
  assert(data != nullptr || len == 0);
}

TSharedDataRef::TSharedData::~TSharedData() {
  assert(refCount == 0);
  // A borrowed block has capacity 0, so the lender's memory is never passed to delete[].
  if (capacity != 0 && data != nullptr) delete[] data;
}

void TSharedDataRef::TSharedData::Push() { atomic_increment(refCount); }

void TSharedDataRef::TSharedData::Pop() {
  assert(refCount > 0);
  // The block is gone once the count reaches 0, so nothing may touch it after this Pop.
  if (atomic_decrement(refCount) == 0) delete this;
}

void TSharedDataRef::TSharedData::SetLength(uint32_t newLength) {
  length = newLength;
  CheckInvariant();
}

void TSharedDataRef::TSharedData::DeleteData(uint32_t pos, uint32_t n) {
  assert(!IsBorrowed());
  pos = std::min(pos, length);
  // Example: with length 10, pos 8 and n 5, n is cut to 2 and the tail moved is 0 bytes. Capacity
  // is unchanged, so the freed room stays allocated.
  n = std::min(n, length - pos);
  if (n == 0) return;
  MoveBytes(data + pos, data + pos + n, length - pos - n);
  length -= n;
}

void TSharedDataRef::TSharedData::InsertDirectBytes(uint32_t pos, unsigned char value, uint32_t n) {
  assert(!IsBorrowed());
  pos = std::min(pos, length);
  if (n == 0 || length + static_cast<uint64_t>(n) > kMaxLength) return;
  if (length + n > capacity) {
    // The new buffer holds only the first pos bytes. InsertDirectData still reads the tail from
    // the old data, so data may be freed only afterwards.
    unsigned char* grown = CloneData(pos, n);
    InsertDirectData(grown, pos, value, n);
    delete[] data;
    data = grown;
  } else {
    InsertDirectData(data, pos, value, n);
  }
  length += n;
  CheckInvariant();
}

void TSharedDataRef::TSharedData::ReplaceData(uint32_t pos, const unsigned char* src, uint32_t len,
                                              uint32_t count) {
  assert(!IsBorrowed());
  pos = std::min(pos, length);
  count = std::min(count, length - pos);
  // Example: length 10, pos 4, count 3 and len 5 give 10 - 3 + 5 = 12.
  const uint64_t newLength = static_cast<uint64_t>(length) - count + len;
  if (newLength > kMaxLength) return;
  if (newLength > capacity) {
    unsigned char* grown = CloneData(pos, static_cast<uint32_t>(newLength - length));
    ReplaceDataInto(grown, pos, src, len, count);
    delete[] data;
    data = grown;
  } else {
    ReplaceDataInto(data, pos, src, len, count);
  }
  length = static_cast<uint32_t>(newLength);
  CheckInvariant();
}

unsigned char* TSharedDataRef::TSharedData::CloneData(uint32_t head, uint32_t growth) {
  // Example: capacity 16, length 16 and growth 4 give max(32, 24) = 32. The cap at kMaxLength
  // still fits the new length, because callers reject anything longer first.
  const uint64_t wanted = std::max(2 * static_cast<uint64_t>(capacity),
                                   length + 2 * static_cast<uint64_t>(growth));
  capacity = static_cast<uint32_t>(std::min(wanted, kMaxLength));
  unsigned char* grown = new unsigned char[capacity];
  MoveBytes(grown, data, head);
  return grown;
}

void TSharedDataRef::TSharedData::InsertDirectData(unsigned char* dst, uint32_t pos, unsigned char value,
                                                   uint32_t n) {
  // The tail must move before the fill. Filling first would overwrite the tail when dst is data
  // itself.
  MoveBytes(dst + pos + n, data + pos, length - pos);
  std::memset(dst + pos, value, n);
}

void TSharedDataRef::TSharedData::ReplaceDataInto(unsigned char* dst, uint32_t pos, const unsigned char* src,
                                                  uint32_t len, uint32_t count) {
  // When the change is made in place and len equals count, the tail already sits at pos + len, so
  // it is not moved.
  if (dst != data || len != count) MoveBytes(dst + pos + len, data + pos + count, length - pos - count);
  MoveBytes(dst + pos, src, len);
}

void TSharedDataRef::TSharedData::CheckInvariant() const {
  assert(data != nullptr || length == 0);
  assert(!IsAllocated() || length <= capacity);
}

// ---- TSharedDataRef ---------------------------------------------------------

TSharedDataRef::TSharedDataRef() { Attach(new TSharedData(nullptr, 0, 0)); }

TSharedDataRef::TSharedDataRef(const unsigned char* src, uint32_t len, uint32_t unit) {
  Attach(new TSharedData(src, len, unit));
}

TSharedDataRef::TSharedDataRef(bool own, const unsigned char* buf, uint32_t len) {
  Attach(new TSharedData(own, buf, len));
}

TSharedDataRef::TSharedDataRef(TSharedDataRef const& src, uint32_t off, uint32_t len)
    : dataLink(src.dataLink) {
  off = std::min(off, src.length);
  const uint32_t rest = src.length - off;
  offset = src.offset + off;
  length = len == cWholeWindow || len > rest ? rest : len;
  dataLink->Push();
  // The Push must come before the Clone, because Clone pops the block it leaves. The test uses the
  // requested len, so a zero request keeps sharing the borrowed block.
  if (len != 0 && dataLink->IsBorrowed()) Clone();
  CheckInvariant();
}

// len is cWholeWindow and never 0, so copying a window over borrowed memory always makes a private
// copy. An empty window gets an empty block. Assignment, by contrast, keeps sharing.
TSharedDataRef::TSharedDataRef(TSharedDataRef const& other) : TSharedDataRef(other, 0, cWholeWindow) {}

TSharedDataRef::~TSharedDataRef() { dataLink->Pop(); }

TSharedDataRef& TSharedDataRef::operator=(TSharedDataRef const& other) {
  if (this == &other) return *this;
  other.dataLink->Push();  // first, so a shared block never reaches 0 here
  dataLink->Pop();
  dataLink = other.dataLink;
  offset = other.offset;
  length = other.length;
  return *this;
}

bool TSharedDataRef::operator==(TSharedDataRef const& other) const {
  // Only the bytes are compared, so windows on different blocks can be equal. The length 0 test
  // keeps null pointers away from memcmp.
  return length == other.length && (length == 0 || std::memcmp(GetData(), other.GetData(), length) == 0);
}

void TSharedDataRef::Clone() {
  if (!dataLink->IsSingleOwner() || dataLink->IsBorrowed()) {
    // Unit 0 means no rounding. A window of length 0 gets an empty block that owns nothing.
    TSharedData* copy = new TSharedData(GetData(), length, 0);
    dataLink->Pop();  // survives while others hold it; borrowed bytes are never freed
    Attach(copy);
  } else {
    // Example: a window at offset 3 and length 4 on a block of length 10 moves bytes 3 to 6 down
    // to 0 to 3. The block's length then becomes 4.
    if (offset != 0) MoveBytes(dataLink->GetData(), dataLink->GetData() + offset, length);
    offset = 0;
    dataLink->SetLength(length);  // bytes after the window are dropped; capacity stays
  }
  CheckInvariant();
}

unsigned char* TSharedDataRef::Data() {
  Clone();
  return dataLink->GetData();
}

const unsigned char* TSharedDataRef::GetData() const {
  const unsigned char* bytes = dataLink->GetData();
  // The offset is added only to real bytes, so a block without bytes gives null.
  return bytes != nullptr ? bytes + offset : nullptr;
}

void TSharedDataRef::DeleteData(uint32_t pos, uint32_t n) {
  pos = std::min(pos, length);
  n = std::min(n, length - pos);
  if (n == 0) return;
  // After Clone the window starts the block at offset 0 and has the block's length. That is why
  // window positions can be handed straight to the block.
  Clone();
  dataLink->DeleteData(pos, n);
  length = dataLink->GetLength();
}

void TSharedDataRef::InsertDirectBytes(uint32_t pos, unsigned char value, uint32_t n) {
  // Returning when nothing changes spares an unsharing copy. The block then clamps pos to its
  // length.
  if (n == 0) return;
  Clone();
  dataLink->InsertDirectBytes(pos, value, n);
  length = dataLink->GetLength();
}

void TSharedDataRef::ReplaceData(uint32_t pos, uint32_t count, const unsigned char* src, uint32_t len) {
  if (len == 0) return;
  // Bytes of this very buffer (b += b, a Paste of a part of itself) move or
  // are freed by the Clone and the edit below: take them aside first.
  std::vector<unsigned char> own;
  const unsigned char* bytes = dataLink->GetData();
  const std::less<const unsigned char*> before;
  // std::less orders unrelated pointers, where a plain < comparison has no defined result. The
  // range checked is the whole capacity, since Clone may free or move any of it. A borrowed block
  // has capacity 0, so its bytes are not copied aside; the lender keeps them valid.
  if (bytes != nullptr && !before(src, bytes) && before(src, bytes + dataLink->GetCapacity())) {
    own.assign(src, src + len);
    src = own.data();
  }
  Clone();
  dataLink->ReplaceData(pos, src, len, count);
  length = dataLink->GetLength();
}

void TSharedDataRef::Attach(TSharedData* block) {
  // The old dataLink is not popped here. Callers pass a fresh window, or, as Clone does, pop the
  // old block first.
  dataLink = block;
  dataLink->Push();
  offset = 0;
  length = block->GetLength();
}

void TSharedDataRef::CheckInvariant() const {
  assert(dataLink != nullptr);
  // The check is written with a subtraction so that offset + length cannot overflow.
  assert(offset <= dataLink->GetLength() && length <= dataLink->GetLength() - offset);
  assert(dataLink->GetRefCount() > 0);
}
