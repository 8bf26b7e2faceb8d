// A persistent (path-copying) hash array mapped trie from FileLocation to
// package record. Each level consumes a few bits of a 64-bit hash of the key
// (kBits), so a lookup visits a handful of small nodes. Keys whose whole
// hashes collide share a collision node searched by comparing keys. A trie
// value is immutable: inserting or erasing builds a new root that shares every
// untouched node with the old one, so a reader holding a root sees a
// consistent snapshot for as long as it keeps it, and a writer never disturbs
// it. Records are shared, never copied, between versions.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/counted_ref.h"
#include "store/stored_record.h"

namespace gw::store::hashindex {

using RecordPtr = RecordRef;

struct Node;
// Nodes are counted by reference like records (counted_ref.h): a slot takes
// three words, a node one allocation.
using NodePtr = CountedRef<Node>;

// A sub-trie (child set) or one record with its key's hash.
struct Slot {
  NodePtr child;
  RecordPtr rec;
  uint64_t hash = 0;
};

struct alignas(alignof(Slot)) Node {
  Node(uint32_t b, uint32_t c, bool coll) : bitmap(b), count(c), collision(coll) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  mutable std::atomic<uint32_t> refs{1};  // the references (NodePtr)
  uint32_t bitmap = 0;     // present positions of this level; unused in collision nodes
  uint32_t count = 0;      // slots, stored inline after the node
  bool collision = false;  // every slot holds a record with the same hash

  const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
  // Destroys the node with its slots (so its references) and frees it.
  static void Free(const Node* p) {
    auto* s = const_cast<Slot*>(p->slots());
    for (uint32_t i = 0; i < p->count; ++i) s[i].~Slot();
    p->~Node();
    ::operator delete(const_cast<Node*>(p));
  }
};
static_assert(sizeof(Node) % alignof(Slot) == 0, "slots follow the node");
static_assert(sizeof(Node) == 16 && sizeof(Slot) == 24, "a node header of two words, slots of three");

inline uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Bits of the hash per level. A write copies every slot of each node on its
// path and so touches the reference count of every sibling; sixteen-way nodes
// keep that moderate while a lookup needs only about five levels for 100,000
// keys, the upper ones shared by all lookups and so mostly cached.
constexpr int kBits = 4;
constexpr uint32_t kMask = (1u << kBits) - 1;

// A node with `count` slots made by `fill(Slot* slots)` on default-made slots.
template <class Fill>
NodePtr MakeNode(uint32_t bitmap, uint32_t count, bool collision, Fill&& fill) {
  void* mem = ::operator new(sizeof(Node) + count * sizeof(Slot));
  auto* n = new (mem) Node(bitmap, count, collision);
  auto* slots = reinterpret_cast<Slot*>(n + 1);
  for (uint32_t i = 0; i < count; ++i) new (slots + i) Slot();
  NodePtr out = NodePtr::Adopt(n);  // frees the node should `fill` throw
  fill(slots);
  return out;
}

inline uint32_t Index(uint64_t hash, int shift) { return static_cast<uint32_t>(hash >> shift) & kMask; }
inline uint32_t Position(uint32_t bitmap, uint32_t bit) { return static_cast<uint32_t>(std::popcount(bitmap & (bit - 1))); }

// A copy of `n` with slot `pos` replaced by `s`.
inline NodePtr WithSlot(const Node& n, uint32_t pos, Slot s) {
  return MakeNode(n.bitmap, n.count, n.collision, [&](Slot* out) {
    for (uint32_t i = 0; i < n.count; ++i) out[i] = i == pos ? std::move(s) : n.slots()[i];
  });
}

// A copy of `n` with `s` inserted at slot `pos` (and `bit` set).
inline NodePtr WithInserted(const Node& n, uint32_t bit, uint32_t pos, Slot s) {
  return MakeNode(n.bitmap | bit, n.count + 1, n.collision, [&](Slot* out) {
    for (uint32_t i = 0, j = 0; i <= n.count; ++i) out[i] = i == pos ? std::move(s) : n.slots()[j++];
  });
}

// A copy of `n` without slot `pos` (and `bit` cleared); null when it would be empty.
inline NodePtr WithRemoved(const Node& n, uint32_t bit, uint32_t pos) {
  if (n.count == 1) return nullptr;
  return MakeNode(n.bitmap & ~bit, n.count - 1, n.collision, [&](Slot* out) {
    for (uint32_t i = 0, j = 0; i < n.count; ++i) {
      if (i != pos) out[j++] = n.slots()[i];
    }
  });
}

// The smallest sub-trie at `shift` holding two records of different keys.
inline NodePtr Pair(int shift, Slot a, Slot b) {
  if (shift >= 64) {
    return MakeNode(0, 2, true, [&](Slot* out) {
      out[0] = std::move(a);
      out[1] = std::move(b);
    });
  }
  const uint32_t ia = Index(a.hash, shift), ib = Index(b.hash, shift);
  if (ia == ib) {
    NodePtr child = Pair(shift + kBits, std::move(a), std::move(b));
    return MakeNode(1u << ia, 1, false, [&](Slot* out) { out[0].child = std::move(child); });
  }
  return MakeNode((1u << ia) | (1u << ib), 2, false, [&](Slot* out) {
    out[ia < ib ? 0 : 1] = std::move(a);
    out[ia < ib ? 1 : 0] = std::move(b);
  });
}

// The Find, Insert and Erase forms that take the hash serve tests, which use
// poor hashes to reach deep paths and collision nodes.
inline const RecordPtr* Find(const NodePtr& root, std::string_view key, uint64_t hash) {
  const Node* n = root.get();
  int shift = 0;
  while (n != nullptr) {
    if (n->collision) {
      for (uint32_t i = 0; i < n->count; ++i) {
        if (n->slots()[i].rec->FileLocation() == key) return &n->slots()[i].rec;
      }
      return nullptr;
    }
    const uint32_t bit = 1u << Index(hash, shift);
    if ((n->bitmap & bit) == 0) return nullptr;
    const Slot& s = n->slots()[Position(n->bitmap, bit)];
    if (s.child) {
      n = s.child.get();
      shift += kBits;
      continue;
    }
    return s.hash == hash && s.rec->FileLocation() == key ? &s.rec : nullptr;
  }
  return nullptr;
}

inline NodePtr InsertAt(const NodePtr& n, int shift, uint64_t hash, RecordPtr rec) {
  if (!n) {
    const uint32_t idx = Index(hash, shift);
    return MakeNode(1u << idx, 1, false, [&](Slot* out) { out[0] = Slot{nullptr, std::move(rec), hash}; });
  }
  if (n->collision) {
    for (uint32_t i = 0; i < n->count; ++i) {
      if (n->slots()[i].rec->FileLocation() == rec->FileLocation()) return WithSlot(*n, i, Slot{nullptr, std::move(rec), hash});
    }
    return WithInserted(*n, 0, n->count, Slot{nullptr, std::move(rec), hash});
  }
  const uint32_t bit = 1u << Index(hash, shift);
  const uint32_t pos = Position(n->bitmap, bit);
  if ((n->bitmap & bit) == 0) return WithInserted(*n, bit, pos, Slot{nullptr, std::move(rec), hash});
  const Slot& s = n->slots()[pos];
  if (s.child) return WithSlot(*n, pos, Slot{InsertAt(s.child, shift + kBits, hash, std::move(rec)), nullptr, 0});
  if (s.hash == hash && s.rec->FileLocation() == rec->FileLocation()) return WithSlot(*n, pos, Slot{nullptr, std::move(rec), hash});
  return WithSlot(*n, pos, Slot{Pair(shift + kBits, s, Slot{nullptr, std::move(rec), hash}), nullptr, 0});
}

inline const RecordPtr* Find(const NodePtr& root, std::string_view key) { return Find(root, key, Hash(key)); }

// `root` with `rec` stored, replacing a record of the same FileLocation.
inline NodePtr Insert(const NodePtr& root, RecordPtr rec) {
  const uint64_t hash = Hash(rec->FileLocation());
  return InsertAt(root, 0, hash, std::move(rec));
}

namespace detail {

// The hash with its levels' indices in reverse order, so that sorting by it
// puts the records of each sub-trie next to each other, in slot order.
inline uint64_t LevelOrder(uint64_t hash) {
  uint64_t out = 0;
  for (int shift = 0; shift < 64; shift += kBits) out = (out << kBits) | Index(hash, shift);
  return out;
}

// The sub-trie at `shift` of `slots` (records only, of distinct keys, all with
// the same indices above `shift`, in LevelOrder).
inline NodePtr BuildAt(Slot* slots, std::size_t n, int shift) {
  if (shift >= 64) {
    return MakeNode(0, static_cast<uint32_t>(n), true, [&](Slot* out) {
      for (std::size_t i = 0; i < n; ++i) out[i] = std::move(slots[i]);
    });
  }
  uint32_t bitmap = 0;
  for (std::size_t i = 0; i < n; ++i) bitmap |= 1u << Index(slots[i].hash, shift);
  return MakeNode(bitmap, static_cast<uint32_t>(std::popcount(bitmap)), false, [&](Slot* out) {
    for (std::size_t i = 0, k = 0; i < n; ++k) {
      const uint32_t idx = Index(slots[i].hash, shift);
      std::size_t j = i + 1;
      while (j < n && Index(slots[j].hash, shift) == idx) ++j;
      if (j - i == 1) {
        out[k] = std::move(slots[i]);
      } else {
        out[k].child = BuildAt(slots + i, j - i, shift + kBits);
      }
      i = j;
    }
  });
}

}  // namespace detail

// The trie of `slots` (records with their keys' hashes) made at once: the
// same trie as inserting them one by one, in order, into an empty one (a
// later record replaces an earlier one of the same key, and `replaced` is
// called with the earlier one), without copying a path for every record.
// Consumes `slots`.
template <class Replaced>
NodePtr BuildAll(std::vector<Slot> slots, Replaced&& replaced) {
  std::vector<std::pair<uint64_t, std::size_t>> order(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) order[i] = {detail::LevelOrder(slots[i].hash), i};
  std::sort(order.begin(), order.end());
  std::vector<Slot> sorted;
  sorted.reserve(slots.size());
  for (std::size_t i = 0; i < order.size();) {
    // Records of one whole hash: the last of each key stays, in the order
    // their first insertion would have left them.
    std::size_t j = i + 1;
    while (j < order.size() && order[j].first == order[i].first) ++j;
    const std::size_t first = sorted.size();
    for (std::size_t k = i; k < j; ++k) {
      Slot& s = slots[order[k].second];
      bool same = false;
      for (std::size_t m = first; m < sorted.size() && !same; ++m) {
        if (sorted[m].rec->FileLocation() == s.rec->FileLocation()) {
          replaced(sorted[m].rec);
          sorted[m] = std::move(s);
          same = true;
        }
      }
      if (!same) sorted.push_back(std::move(s));
    }
    i = j;
  }
  if (sorted.empty()) return nullptr;
  return detail::BuildAt(sorted.data(), sorted.size(), 0);
}

inline NodePtr BuildAll(std::vector<Slot> slots) {
  return BuildAll(std::move(slots), [](const RecordPtr&) {});
}

inline NodePtr EraseAt(const NodePtr& n, int shift, uint64_t hash, std::string_view key, bool& found) {
  if (!n) return n;
  if (n->collision) {
    for (uint32_t i = 0; i < n->count; ++i) {
      if (n->slots()[i].rec->FileLocation() == key) {
        found = true;
        return WithRemoved(*n, 0, i);
      }
    }
    return n;
  }
  const uint32_t bit = 1u << Index(hash, shift);
  if ((n->bitmap & bit) == 0) return n;
  const uint32_t pos = Position(n->bitmap, bit);
  const Slot& s = n->slots()[pos];
  if (s.child) {
    NodePtr child = EraseAt(s.child, shift + kBits, hash, key, found);
    if (!found) return n;
    if (!child) return WithRemoved(*n, bit, pos);
    return WithSlot(*n, pos, Slot{std::move(child), nullptr, 0});
  }
  if (s.hash != hash || s.rec->FileLocation() != key) return n;
  found = true;
  return WithRemoved(*n, bit, pos);
}

// `root` without the record at `key`; `found` tells whether there was one.
inline NodePtr Erase(const NodePtr& root, const std::string& key, bool& found) {
  return EraseAt(root, 0, Hash(key), key, found);
}

// Calls fn(const RecordPtr&) for every record, in no particular order.
template <class Fn>
void ForEach(const NodePtr& n, Fn&& fn) {
  if (!n) return;
  for (uint32_t i = 0; i < n->count; ++i) {
    const Slot& s = n->slots()[i];
    if (s.child) {
      ForEach(s.child, fn);
    } else {
      fn(s.rec);
    }
  }
}

// The difference from trie `a` to trie `b`: calls changed(const RecordPtr&)
// for each record of `b` whose key `a` lacks or holds as another record
// object, and removed(std::string_view) for each key of `a` that `b` lacks.
// Sub-tries the two share are skipped, so the cost follows the changes made
// between them, not their size.
template <class Changed, class Removed>
void Diff(const NodePtr& a, const NodePtr& b, Changed&& changed, Removed&& removed);

namespace detail {

template <class Changed, class Removed>
void DiffNodes(const NodePtr& a, const NodePtr& b, int shift, Changed& changed, Removed& removed);

// The records of one slot: a sub-trie or a single record.
template <class Fn>
void ForEachInSlot(const Slot& s, Fn&& fn) {
  if (s.child) {
    ForEach(s.child, fn);
  } else if (s.rec) {
    fn(s.rec);
  }
}

// Compares two groups of records by key; used where the shapes differ.
template <class Changed, class Removed>
void DiffByKey(const std::function<void(const std::function<void(const RecordPtr&)>&)>& eachA,
               const std::function<void(const std::function<void(const RecordPtr&)>&)>& eachB, Changed& changed,
               Removed& removed) {
  std::vector<RecordPtr> olds;
  eachA([&](const RecordPtr& r) { olds.push_back(r); });
  std::vector<bool> kept(olds.size(), false);
  eachB([&](const RecordPtr& r) {
    for (std::size_t i = 0; i < olds.size(); ++i) {
      if (olds[i]->FileLocation() != r->FileLocation()) continue;
      kept[i] = true;
      if (olds[i] != r) changed(r);
      return;
    }
    changed(r);
  });
  for (std::size_t i = 0; i < olds.size(); ++i) {
    if (!kept[i]) removed(olds[i]->FileLocation());
  }
}

template <class Changed, class Removed>
void DiffSlots(const Slot* sa, const Slot* sb, int shift, Changed& changed, Removed& removed) {
  if (sa == nullptr) return ForEachInSlot(*sb, changed);
  if (sb == nullptr) return ForEachInSlot(*sa, [&](const RecordPtr& r) { removed(r->FileLocation()); });
  if (sa->child && sb->child) return DiffNodes(sa->child, sb->child, shift + kBits, changed, removed);
  if (!sa->child && !sb->child) {
    if (sa->rec == sb->rec) return;
    if (sa->rec->FileLocation() != sb->rec->FileLocation()) removed(sa->rec->FileLocation());
    return changed(sb->rec);
  }
  // A record on one side, a sub-trie on the other: few records either way.
  DiffByKey([&](const std::function<void(const RecordPtr&)>& fn) { ForEachInSlot(*sa, fn); },
            [&](const std::function<void(const RecordPtr&)>& fn) { ForEachInSlot(*sb, fn); }, changed, removed);
}

template <class Changed, class Removed>
void DiffNodes(const NodePtr& a, const NodePtr& b, int shift, Changed& changed, Removed& removed) {
  if (a == b) return;
  if (!a) return ForEach(b, changed);
  if (!b) return ForEach(a, [&](const RecordPtr& r) { removed(r->FileLocation()); });
  if (a->collision || b->collision) {
    DiffByKey([&](const std::function<void(const RecordPtr&)>& fn) { ForEach(a, fn); },
              [&](const std::function<void(const RecordPtr&)>& fn) { ForEach(b, fn); }, changed, removed);
    return;
  }
  const uint32_t both = a->bitmap | b->bitmap;
  for (uint32_t bits = both; bits != 0; bits &= bits - 1) {
    const uint32_t bit = bits & (~bits + 1);
    const Slot* sa = (a->bitmap & bit) != 0 ? &a->slots()[Position(a->bitmap, bit)] : nullptr;
    const Slot* sb = (b->bitmap & bit) != 0 ? &b->slots()[Position(b->bitmap, bit)] : nullptr;
    DiffSlots(sa, sb, shift, changed, removed);
  }
}

}  // namespace detail

template <class Changed, class Removed>
void Diff(const NodePtr& a, const NodePtr& b, Changed&& changed, Removed&& removed) {
  detail::DiffNodes(a, b, 0, changed, removed);
}

}  // namespace gw::store::hashindex
