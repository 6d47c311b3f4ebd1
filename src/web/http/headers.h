#pragma once

// HTTP header fields in arrival order. Names are kept as written and compared without regard to
// case; several fields of one name keep their order. Not thread-safe (one request owns it).
//
// A head is what a client controls most, so its memory stays close to its size on the wire: every
// field is one record in a byte block (the name's length, the name, the value's length, the value;
// lengths as base-128 varints), with no object per field. A copy shares the block of the original
// and keeps its own edits beside it (a bit per removed field, replaced values, added fields), so
// copying a client's head in order to rewrite and forward it costs a bit per field, not a second
// head. Every operation is one pass over the fields.
//
// The views that Get, Values and Fields give stay valid until this object is next changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/tokens.h"

namespace tarnwell::web {

class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Walks the fields in order; gives each as a Field of views.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    Iterator() = default;
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++() {
      Next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      Next();
      return old;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class Headers;
    Iterator(const Headers* h, bool atEnd);
    void Next();
    void Settle();                  // moves to the first present field at or after the position
    bool Enter(std::size_t chunk);  // the position becomes the start of that chunk, if any

    const Headers* h_ = nullptr;
    int phase_ = 0;  // 0: the shared block, 1: the tail, 2: the end
    std::size_t chunk_ = 0;
    const char* at_ = nullptr;  // the record being shown; null at the end
    const char* chunkEnd_ = nullptr;
    const char* next_ = nullptr;  // the record after the one shown
    std::size_t index_ = 0;       // of the record shown, while in the shared block
    std::size_t replacement_ = 0;
    Field field_;
  };

  class FieldRange {
   public:
    Iterator begin() const { return Iterator(h_, false); }
    Iterator end() const { return Iterator(h_, true); }

   private:
    friend class Headers;
    explicit FieldRange(const Headers* h) : h_(h) {}
    const Headers* h_;
  };

  Headers() = default;
  Headers(const Headers&) = default;
  Headers& operator=(const Headers&) = default;
  // A moved-from Headers is empty.
  Headers(Headers&& o) noexcept { *this = std::move(o); }
  Headers& operator=(Headers&& o) noexcept;

  // The first value of a name, or the empty text.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether `test(value)` holds for a value of the name; the values in order, until one does.
  template <class Test>
  bool AnyValue(std::string_view name, Test&& test) const {
    return AnyValueMatching(
        name,
        [](const void* t, std::string_view value) {
          return static_cast<bool>((*static_cast<const std::remove_reference_t<Test>*>(t))(value));
        },
        &test);
  }

  // Appends a field after every field already there.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of the name with one, kept at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field whose name `drop` selects, in one pass. Views into this object's fields
  // that `drop` holds stay valid until RemoveIf returns.
  template <class Pred>
  void RemoveIf(Pred&& drop) {
    RemoveMatching(
        [](void* pred, std::string_view name) {
          return static_cast<bool>((*static_cast<std::remove_reference_t<Pred>*>(pred))(name));
        },
        &drop);
  }

  FieldRange Fields() const { return FieldRange(this); }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear();

  // The length of the fields written out as "name: value\r\n" lines.
  std::size_t WireSize() const { return wire_; }
  // Gives back the unused room at the end of this object's storage when there is much of it.
  void ShrinkToFit();

 private:
  // Records back to back, in chunks that never move once written: a block grows without copying
  // what it holds (nor invalidating views into it), and holds at most one chunk's spare room.
  // Owned by one Headers, or shared read-only by copies of it.
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  struct Block {
    // The first chunk lives here, the rest in `more`: a head that fits in one chunk (most do)
    // costs one allocation, not two.
    Chunk first;
    std::vector<Chunk> more;
    std::size_t count = 0;  // records

    Block() = default;
    Block(const Block& o) { *this = o; }
    Block(Block&& o) noexcept { *this = std::move(o); }
    Block& operator=(const Block& o);  // the copy is one chunk of exactly the size needed
    Block& operator=(Block&& o) noexcept;

    // Appends a record. The views may point into this block.
    void Append(std::string_view name, std::string_view value);
    bool Empty() const { return count == 0; }
    std::size_t ChunkCount() const { return first.data ? 1 + more.size() : 0; }
    const Chunk& ChunkAt(std::size_t i) const { return i == 0 ? first : more[i - 1]; }
    Chunk& Last() { return more.empty() ? first : more.back(); }
  };
  struct Replacement {
    std::size_t index;  // of the record in the shared block
    std::string value;
  };

  bool BaseWritable() const { return base_ && base_.use_count() == 1 && tail_.Empty(); }
  bool Removed(std::size_t index) const {
    return index / 64 < removed_.size() && (removed_[index / 64] >> (index % 64) & 1) != 0;
  }
  void MarkRemoved(std::size_t index);
  const Replacement* ReplacementOf(std::size_t index) const;
  void RemoveMatching(bool (*drop)(void*, std::string_view), void* pred);
  bool AnyValueMatching(std::string_view name, bool (*test)(const void*, std::string_view),
                        const void* ctx) const;
  // Calls f(name, value) for every field in order until it returns true; gives whether one did.
  // The lookups' loop: it decodes the records in place, without an iterator's state.
  template <class F>
  bool FindField(F&& f) const;
  // Rewrites the tail without the records `keep(name, value)` refuses; `keep` may change the value.
  template <class Keep>
  void FilterTail(Keep&& keep);

  std::shared_ptr<Block> base_;        // changed in place only while this object alone holds it
  std::vector<uint64_t> removed_;      // base records this object no longer has, a bit each
  std::vector<Replacement> replaced_;  // base records whose value this object replaced; by index
  Block tail_;                         // fields added while base_ could not take them
  std::size_t size_ = 0;
  std::size_t wire_ = 0;
};

}  // namespace tarnwell::web
