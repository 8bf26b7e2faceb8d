// A persistent (path-copying) AVL tree of package records ordered by the
// bytes of FileLocation. A tree value is immutable: inserting or erasing
// builds a new root that shares every untouched node with the old one, so a
// reader holding a root sees a consistent snapshot for as long as it keeps it,
// and a writer never disturbs it. Records are shared, never copied, between
// versions.
//
// Each node carries a copy of its key in the same allocation, right after the
// node's fields, so that a search touches one place per level instead of
// following the record and then the key's own buffer.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "lib/model/gateway/records.h"

namespace gw::cache::tree {

using gateway::PackageDetails;
using RecordPtr = std::shared_ptr<const PackageDetails>;

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  RecordPtr rec;
  NodePtr left, right;
  std::size_t size = 1;  // records in this subtree
  int height = 1;
  uint32_t keyLength = 0;

  // rec->FileLocation, stored inline after the node.
  std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keyLength}; }
};

inline int Height(const NodePtr& n) { return n ? n->height : 0; }
inline std::size_t Size(const NodePtr& n) { return n ? n->size : 0; }

inline NodePtr Make(RecordPtr rec, NodePtr left, NodePtr right) {
  const std::string& key = rec->FileLocation;
  void* mem = ::operator new(sizeof(Node) + key.size());
  auto* n = new (mem) Node;
  std::memcpy(reinterpret_cast<char*>(n + 1), key.data(), key.size());
  n->keyLength = static_cast<uint32_t>(key.size());
  n->height = 1 + std::max(Height(left), Height(right));
  n->size = 1 + Size(left) + Size(right);
  n->rec = std::move(rec);
  n->left = std::move(left);
  n->right = std::move(right);
  return NodePtr(n, [](const Node* p) {
    p->~Node();
    ::operator delete(const_cast<Node*>(p));
  });
}

// A node over `left` and `right`, whose heights differ by at most two,
// rebalanced by one or two rotations.
inline NodePtr Balance(RecordPtr rec, NodePtr left, NodePtr right) {
  const int hl = Height(left);
  const int hr = Height(right);
  if (hl > hr + 1) {
    if (Height(left->left) >= Height(left->right)) {
      return Make(left->rec, left->left, Make(std::move(rec), left->right, std::move(right)));
    }
    const NodePtr& lr = left->right;
    return Make(lr->rec, Make(left->rec, left->left, lr->left), Make(std::move(rec), lr->right, std::move(right)));
  }
  if (hr > hl + 1) {
    if (Height(right->right) >= Height(right->left)) {
      return Make(right->rec, Make(std::move(rec), std::move(left), right->left), right->right);
    }
    const NodePtr& rl = right->left;
    return Make(rl->rec, Make(std::move(rec), std::move(left), rl->left), Make(right->rec, rl->right, right->right));
  }
  return Make(std::move(rec), std::move(left), std::move(right));
}

// `n` with `rec` stored, replacing a record of the same FileLocation.
inline NodePtr Insert(const NodePtr& n, RecordPtr rec) {
  if (!n) return Make(std::move(rec), nullptr, nullptr);
  const int cmp = std::string_view(rec->FileLocation).compare(n->key());
  if (cmp < 0) return Balance(n->rec, Insert(n->left, std::move(rec)), n->right);
  if (cmp > 0) return Balance(n->rec, n->left, Insert(n->right, std::move(rec)));
  return Make(std::move(rec), n->left, n->right);
}

inline NodePtr RemoveMin(const NodePtr& n, RecordPtr& min) {
  if (!n->left) {
    min = n->rec;
    return n->right;
  }
  return Balance(n->rec, RemoveMin(n->left, min), n->right);
}

// `n` without the record at `key`; `found` tells whether there was one (when
// not, `n` itself is returned).
inline NodePtr Erase(const NodePtr& n, const std::string& key, bool& found) {
  if (!n) return n;
  const int cmp = std::string_view(key).compare(n->key());
  if (cmp < 0) {
    NodePtr left = Erase(n->left, key, found);
    return found ? Balance(n->rec, std::move(left), n->right) : n;
  }
  if (cmp > 0) {
    NodePtr right = Erase(n->right, key, found);
    return found ? Balance(n->rec, n->left, std::move(right)) : n;
  }
  found = true;
  if (!n->right) return n->left;
  if (!n->left) return n->right;
  RecordPtr min;
  NodePtr right = RemoveMin(n->right, min);
  return Balance(std::move(min), n->left, std::move(right));
}

inline const RecordPtr* Find(const NodePtr& root, const std::string& key) {
  const Node* n = root.get();
  while (n != nullptr) {
    const int cmp = std::string_view(key).compare(n->key());
    if (cmp == 0) return &n->rec;
    n = cmp < 0 ? n->left.get() : n->right.get();
  }
  return nullptr;
}

// Calls fn(const RecordPtr&) for every record in ascending key order.
template <class Fn>
void ForEach(const NodePtr& n, Fn&& fn) {
  if (!n) return;
  ForEach(n->left, fn);
  fn(n->rec);
  ForEach(n->right, fn);
}

}  // namespace gw::cache::tree
