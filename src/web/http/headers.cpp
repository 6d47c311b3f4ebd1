#include "web/http/headers.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tarnwell::web {

namespace {

// Chunks start small (most heads are) and double up to a size that bounds the spare room.
constexpr std::size_t kFirstChunk = 256;
constexpr std::size_t kMaxChunk = 64 * 1024;

std::size_t LengthSize(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

char* PutLength(char* p, std::size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

std::size_t GetLength(const char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

std::size_t RecordSize(std::string_view name, std::string_view value) {
  return LengthSize(name.size()) + name.size() + LengthSize(value.size()) + value.size();
}

char* PutRecord(char* p, std::string_view name, std::string_view value) {
  p = PutLength(p, name.size());
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  p = PutLength(p, value.size());
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return p + value.size();
}

// Decodes the record at `p`; gives the position of the next one.
const char* GetRecord(const char* p, std::string_view& name, std::string_view& value) {
  const std::size_t n = GetLength(p);
  name = std::string_view(p, n);
  p += n;
  const std::size_t v = GetLength(p);
  value = std::string_view(p, v);
  return p + v;
}

// Calls f(index, name, value) for every record of a block, in order. An f that gives a bool
// stops the walk by giving true; the walk then gives true.
template <class BlockT, class F>
bool ForEachRecord(const BlockT& b, F&& f) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < b.ChunkCount(); ++k) {
    const auto& c = b.ChunkAt(k);
    const char* p = c.data.get();
    const char* const end = p + c.size;
    while (p < end) {
      std::string_view name, value;
      p = GetRecord(p, name, value);
      if constexpr (std::is_same_v<decltype(f(i, name, value)), bool>) {
        if (f(i++, name, value)) return true;
      } else {
        f(i++, name, value);
      }
    }
  }
  return false;
}

std::size_t WireLength(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;  // ": " and CR LF
}

}  // namespace

// ---- Block ----

Headers::Block& Headers::Block::operator=(const Block& o) {
  if (this == &o) return *this;
  std::size_t total = 0;
  for (std::size_t k = 0; k < o.ChunkCount(); ++k) total += o.ChunkAt(k).size;
  first = Chunk{};
  more.clear();
  if (total > 0) {
    first = Chunk{std::unique_ptr<char[]>(new char[total]), total, total};
    std::size_t at = 0;
    for (std::size_t k = 0; k < o.ChunkCount(); ++k) {
      const Chunk& c = o.ChunkAt(k);
      if (c.size > 0) std::memcpy(first.data.get() + at, c.data.get(), c.size);
      at += c.size;
    }
  }
  count = o.count;
  return *this;
}

Headers::Block& Headers::Block::operator=(Block&& o) noexcept {
  first = std::exchange(o.first, Chunk{});
  more = std::move(o.more);
  o.more.clear();
  count = std::exchange(o.count, 0);
  return *this;
}

void Headers::Block::Append(std::string_view name, std::string_view value) {
  const std::size_t need = RecordSize(name, value);
  if (!first.data || Last().capacity - Last().size < need) {
    const std::size_t last = first.data ? Last().capacity : 0;
    const std::size_t capacity =
        std::max(need, std::min(kMaxChunk, std::max(kFirstChunk, last * 2)));
    // A new chunk: what the views point into stays where it is.
    Chunk fresh{std::unique_ptr<char[]>(new char[capacity]), 0, capacity};
    if (!first.data) {
      first = std::move(fresh);
    } else {
      more.push_back(std::move(fresh));
    }
  }
  Chunk& c = Last();
  PutRecord(c.data.get() + c.size, name, value);
  c.size += need;
  ++count;
}

// ---- Iterator ----

Headers::Iterator::Iterator(const Headers* h, bool atEnd) : h_(h) {
  if (atEnd) {
    phase_ = 2;
    return;
  }
  if (!h->base_) phase_ = 1;
  Enter(0);
  Settle();
}

bool Headers::Iterator::Enter(std::size_t chunk) {
  const Block* b = phase_ == 0 ? h_->base_.get() : &h_->tail_;
  if (chunk >= b->ChunkCount()) return false;
  chunk_ = chunk;
  at_ = b->ChunkAt(chunk).data.get();
  chunkEnd_ = at_ + b->ChunkAt(chunk).size;
  return true;
}

void Headers::Iterator::Next() {
  at_ = next_;
  if (phase_ == 0) ++index_;
  Settle();
}

void Headers::Iterator::Settle() {
  const std::vector<Replacement>& replaced = h_->replaced_;
  for (;;) {
    if (at_ != nullptr && at_ < chunkEnd_) {
      next_ = GetRecord(at_, field_.name, field_.value);
      if (phase_ != 0) return;
      if (h_->Removed(index_)) {
        at_ = next_;
        ++index_;
        continue;
      }
      while (replacement_ < replaced.size() && replaced[replacement_].index < index_)
        ++replacement_;
      if (replacement_ < replaced.size() && replaced[replacement_].index == index_)
        field_.value = replaced[replacement_].value;
      return;
    }
    if (phase_ == 2) {
      at_ = nullptr;
      return;
    }
    if (Enter(chunk_ + 1)) continue;
    ++phase_;
    at_ = chunkEnd_ = nullptr;
    if (phase_ == 1) Enter(0);
  }
}

// ---- Headers ----

Headers& Headers::operator=(Headers&& o) noexcept {
  base_ = std::move(o.base_);
  removed_ = std::move(o.removed_);
  o.removed_.clear();
  replaced_ = std::move(o.replaced_);
  o.replaced_.clear();
  tail_ = std::move(o.tail_);
  size_ = std::exchange(o.size_, 0);
  wire_ = std::exchange(o.wire_, 0);
  return *this;
}

template <class F>
bool Headers::FindField(F&& f) const {
  std::size_t r = 0;  // the first replacement not behind the record at hand
  if (base_ &&
      ForEachRecord(*base_, [&](std::size_t i, std::string_view name, std::string_view value) {
        if (!removed_.empty() && Removed(i)) return false;
        if (!replaced_.empty()) {
          while (r < replaced_.size() && replaced_[r].index < i) ++r;
          if (r < replaced_.size() && replaced_[r].index == i) value = replaced_[r].value;
        }
        return f(name, value);
      }))
    return true;
  return ForEachRecord(tail_, [&](std::size_t, std::string_view name, std::string_view value) {
    return f(name, value);
  });
}

std::string_view Headers::Get(std::string_view name) const {
  std::string_view found;
  FindField([&](std::string_view n, std::string_view v) {
    if (!EqualsIgnoreCase(n, name)) return false;
    found = v;
    return true;
  });
  return found;
}

bool Headers::Has(std::string_view name) const {
  return FindField([&](std::string_view n, std::string_view) { return EqualsIgnoreCase(n, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  FindField([&](std::string_view n, std::string_view v) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
    return false;
  });
  return out;
}

bool Headers::AnyValueMatching(std::string_view name, bool (*test)(const void*, std::string_view),
                               const void* ctx) const {
  return FindField([&](std::string_view n, std::string_view v) {
    return EqualsIgnoreCase(n, name) && test(ctx, v);
  });
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (!base_) base_ = std::make_shared<Block>();
  if (BaseWritable()) {
    base_->Append(name, value);
  } else {
    tail_.Append(name, value);  // a shared block is never changed
  }
  ++size_;
  wire_ += WireLength(name, value);
}

void Headers::MarkRemoved(std::size_t index) {
  if (index / 64 >= removed_.size()) removed_.resize((base_->count + 63) / 64);
  removed_[index / 64] |= uint64_t{1} << (index % 64);
}

const Headers::Replacement* Headers::ReplacementOf(std::size_t index) const {
  const auto it = std::lower_bound(replaced_.begin(), replaced_.end(), index,
                                   [](const Replacement& r, std::size_t i) { return r.index < i; });
  return it != replaced_.end() && it->index == index ? &*it : nullptr;
}

template <class Keep>
void Headers::FilterTail(Keep&& keep) {
  Block kept;
  bool changed = false;
  ForEachRecord(tail_, [&](std::size_t, std::string_view name, std::string_view value) {
    std::string_view keepValue = value;
    if (keep(name, keepValue)) {
      changed = changed || keepValue.data() != value.data() || keepValue.size() != value.size();
      kept.Append(name, keepValue);
    } else {
      changed = true;
    }
  });
  if (changed) tail_ = std::move(kept);
}

void Headers::RemoveMatching(bool (*drop)(void*, std::string_view), void* pred) {
  if (base_) {
    ForEachRecord(*base_, [&](std::size_t i, std::string_view name, std::string_view value) {
      if (Removed(i) || !drop(pred, name)) return;
      if (const Replacement* r = ReplacementOf(i)) value = r->value;
      MarkRemoved(i);
      --size_;
      wire_ -= WireLength(name, value);
    });
  }
  if (!tail_.Empty()) {
    FilterTail([&](std::string_view name, std::string_view& value) {
      if (!drop(pred, name)) return true;
      --size_;
      wire_ -= WireLength(name, value);
      return false;
    });
  }
}

void Headers::Del(std::string_view name) {
  RemoveIf([name](std::string_view n) { return EqualsIgnoreCase(n, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  const std::string own(value);  // the value may be a view into this object
  // The first field of the name keeps its place and takes the value; the others go.
  bool placed = false;
  if (base_) {
    ForEachRecord(*base_, [&](std::size_t i, std::string_view n, std::string_view v) {
      if (Removed(i) || !EqualsIgnoreCase(n, name)) return;
      auto at = std::lower_bound(replaced_.begin(), replaced_.end(), i,
                                 [](const Replacement& r, std::size_t k) { return r.index < k; });
      const bool hasReplacement = at != replaced_.end() && at->index == i;
      if (hasReplacement) v = at->value;
      if (placed) {
        MarkRemoved(i);
        --size_;
        wire_ -= WireLength(n, v);
        return;
      }
      placed = true;
      wire_ = wire_ - v.size() + own.size();
      if (hasReplacement) {
        at->value = own;
      } else {
        replaced_.insert(at, Replacement{i, own});
      }
    });
  }
  if (!tail_.Empty()) {
    FilterTail([&](std::string_view n, std::string_view& v) {
      if (!EqualsIgnoreCase(n, name)) return true;
      if (placed) {
        --size_;
        wire_ -= WireLength(n, v);
        return false;
      }
      placed = true;
      wire_ = wire_ - v.size() + own.size();
      v = own;
      return true;
    });
  }
  if (!placed) Add(name, own);
}

void Headers::Clear() { *this = Headers(); }

void Headers::ShrinkToFit() {
  if (!BaseWritable() || base_->ChunkCount() == 0) return;
  Chunk& last = base_->Last();
  if (last.capacity - last.size < 4096) return;
  std::unique_ptr<char[]> exact(new char[last.size]);
  std::memcpy(exact.get(), last.data.get(), last.size);
  last.data = std::move(exact);
  last.capacity = last.size;
}

}  // namespace tarnwell::web
