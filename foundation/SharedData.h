// The storage under T_BinaryData: a reference-counted block of bytes
// (TSharedDataRef::TSharedData) and a window on it (TSharedDataRef) that
// makes the block private before any change (copy on write). Only
// T_BinaryData uses these classes directly.
#ifndef KX_FOUNDATION_SHAREDDATA_H
#define KX_FOUNDATION_SHAREDDATA_H

#include <cstdint>

// A window length meaning "up to the end of the source".
constexpr uint32_t cWholeWindow = 0xFFFFFFFFu;

// A window (offset, length) on a storage block.
//
// Invariants: dataLink is never null (an empty window has an empty block);
// offset + length lies within the block's length; the block's refCount
// counts exactly the windows on it. A window never changes the bytes of a
// block that is shared or borrowed: Clone first gives it a private copy.
class TSharedDataRef {
 public:
  // The storage block. Its bytes are in one of three modes:
  //   own copy  allocated with new[] by the block; capacity >= length;
  //   adopted   allocated with new[] by the creator and taken over;
  //             capacity == length at creation;
  //   borrowed  the creator's memory, never written nor freed by the block;
  //             capacity == 0 while data is present. The lender keeps it
  //             valid and unchanged while any window shares the block.
  // A block without bytes has data null and capacity 0. The block is freed
  // by the Pop that takes refCount to 0, and its bytes with it when it owns
  // them. Counts are plain counters: a block stays in one thread.
  class TSharedData {
   public:
    // Own copy of len bytes of src (len zero bytes when src is none). A unit
    // above 1 raises the size to the next multiple of unit, the extra bytes
    // being 0. len 0 gives an empty block that owns nothing.
    TSharedData(const unsigned char* src, uint32_t len, uint32_t unit);
    // Wraps buf, adopting it (own) or borrowing it. An adopted buffer of
    // length 0 is freed at once, so the block has no bytes.
    TSharedData(bool own, const unsigned char* buf, uint32_t len);
    ~TSharedData();
    TSharedData(TSharedData const&) = delete;
    TSharedData& operator=(TSharedData const&) = delete;

    void Push();
    void Pop();  // deletes the block when the last window goes

    bool IsSingleOwner() const { return refCount == 1; }
    bool IsAllocated() const { return capacity != 0; }
    bool IsBorrowed() const { return capacity == 0 && data != nullptr; }

    unsigned char* GetData() { return data; }
    const unsigned char* GetData() const { return data; }
    uint32_t GetLength() const { return length; }
    void SetLength(uint32_t newLength);
    uint32_t GetCapacity() const { return capacity; }
    uint32_t GetRefCount() const { return refCount; }

    // The edits below need a block that owns its bytes or has none (never a
    // borrowed one). Positions are cut to the length. A change that would
    // make the block longer than 0xFFFFFFFF bytes is not made.
    void DeleteData(uint32_t pos, uint32_t n);
    void InsertDirectBytes(uint32_t pos, unsigned char value, uint32_t n);
    // Replaces count bytes at pos by the len bytes of src, which must not lie
    // in this block's buffer.
    void ReplaceData(uint32_t pos, const unsigned char* src, uint32_t len, uint32_t count);

   private:
    // A new buffer for a change that adds growth bytes: capacity becomes
    // the larger of twice the capacity and length + 2 * growth, and the first
    // head bytes are copied in. The caller places the rest and frees data.
    unsigned char* CloneData(uint32_t head, uint32_t growth);
    // Into dst (data itself, or a new buffer holding data's first pos bytes):
    // the tail after the changed range moved into place, then the new bytes.
    void InsertDirectData(unsigned char* dst, uint32_t pos, unsigned char value, uint32_t n);
    void ReplaceDataInto(unsigned char* dst, uint32_t pos, const unsigned char* src, uint32_t len,
                         uint32_t count);
    void CheckInvariant() const;

    unsigned char* data;  // the bytes, or null
    uint32_t length;      // bytes in use from data
    uint32_t capacity;    // bytes allocated for data; 0: borrowed, or none
    uint32_t refCount;    // windows on this block; 0 until the first Push
  };

  TSharedDataRef();  // an empty block
  // A new own-copy block (see TSharedData); the window covers all of it.
  TSharedDataRef(const unsigned char* src, uint32_t len, uint32_t unit);
  // A new block over buf, adopted or borrowed; the window covers it.
  TSharedDataRef(bool own, const unsigned char* buf, uint32_t len);
  // A window on src's block, off bytes into src's window and len long
  // (cWholeWindow: to the end). off and len are clamped to src's window. A
  // non-empty request on a borrowed block copies its bytes at once, so only
  // the window made over borrowed memory, and windows assigned from it,
  // refer to that memory.
  TSharedDataRef(TSharedDataRef const& src, uint32_t off, uint32_t len);
  TSharedDataRef(TSharedDataRef const& other);  // the whole window of other
  ~TSharedDataRef();
  // Shares the other's block, offset and length; a borrowed block is shared,
  // not copied.
  TSharedDataRef& operator=(TSharedDataRef const& other);

  bool operator==(TSharedDataRef const& other) const;  // same bytes

  // Makes the block private to this window and owning its bytes, with the
  // window at offset 0 and the block's length equal to the window's.
  void Clone();
  // Clone, then the window's first byte for writing (at most GetLength()).
  unsigned char* Data();

  const unsigned char* GetData() const;  // null when there are no bytes
  uint32_t GetLength() const { return length; }
  const TSharedData* GetDataLink() const { return dataLink; }

  void Clear() { length = 0; }  // the block and its capacity stay

  // Edits of the window; each unshares first, and only when it changes
  // something. Positions and counts are cut to the window.
  void DeleteData(uint32_t pos, uint32_t n);
  void InsertDirectBytes(uint32_t pos, unsigned char value, uint32_t n);
  // Nothing when len is 0. src may point into this window's own bytes.
  void ReplaceData(uint32_t pos, uint32_t count, const unsigned char* src, uint32_t len);

 private:
  void Attach(TSharedData* block);  // takes block with Push, offset 0, its whole length
  void CheckInvariant() const;

  TSharedData* dataLink;  // holds one count on the block; never null
  uint32_t offset;
  uint32_t length;
};

#endif  // KX_FOUNDATION_SHAREDDATA_H
