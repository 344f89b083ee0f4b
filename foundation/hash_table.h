// An intrusive hash table: nodes derive from THashObjT and carry their own chain links, so
// registering, finding and removing a node never allocates.
//
// Each bucket is a sentinel node on a circular doubly-linked chain; an empty bucket's links
// point to the sentinel itself. A node is inserted at the front of its chain, so the most
// recently inserted node of equal hash is found first. The table does not own its nodes unless
// deleteNodes is set. No locking: a table belongs to one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

template <class T>
class THashObjT {
 public:
  THashObjT() = default;
  THashObjT(const THashObjT&) = delete;
  THashObjT& operator=(const THashObjT&) = delete;

  // A node destroyed while registered leaves its chain intact.
  virtual ~THashObjT() { Unlink(); }

  // Links this node at the front of the chain behind bucketHead. 0 when already linked.
  virtual int LinkInto(THashObjT* bucketHead) {
    if (prevHash) return 0;
    prevHash = bucketHead;
    nextHash = bucketHead->nextHash;
    nextHash->prevHash = this;
    bucketHead->nextHash = this;
    return 1;
  }

  // Takes this node out of its chain and clears both links. 0 when not linked.
  virtual int Unlink() {
    if (!prevHash) return 0;
    prevHash->nextHash = nextHash;
    nextHash->prevHash = prevHash;
    prevHash = nullptr;
    nextHash = nullptr;
    return 1;
  }

  bool IsLinked() const { return prevHash != nullptr; }
  T HashId() const { return hashId; }

  THashObjT* prevHash = nullptr;  // both null while the node is in no table
  THashObjT* nextHash = nullptr;
  T hashId = 0;  // the value the node was registered under
};

template <class T>
class THashTblT {
 public:
  using Node = THashObjT<T>;

  THashTblT() = default;
  THashTblT(const THashTblT&) = delete;
  THashTblT& operator=(const THashTblT&) = delete;

  // True when node matches the lookup key; called only for nodes of equal hash.
  virtual bool KeyEquals(Node* node, const void* key) = 0;

  virtual ~THashTblT() { THashTblT::FreeTable(); }

  // Allocates n empty buckets (n > 0). 0 when the allocation fails.
  virtual int InitTable(int n) {
    FreeTable();
    if (n <= 0) return 0;
    Node* b = new (std::nothrow) Node[n];
    if (!b) return 0;
    for (int i = 0; i < n; i++) b[i].prevHash = b[i].nextHash = &b[i];
    buckets = b;
    bucketNum = n;
    count = 0;
    return 1;
  }

  // With deleteNodes, deletes every node still registered. Nodes that the table does not own
  // are detached (their links cleared), so that destroying them later touches no freed bucket.
  virtual void FreeTable() {
    if (buckets) {
      for (int i = 0; i < bucketNum; i++) {
        Node* head = &buckets[i];
        while (head->nextHash != head) {
          Node* node = head->nextHash;
          if (deleteNodes && count > 0) {
            node->Unlink();
            count--;
            delete node;
          } else {
            node->Unlink();
          }
        }
        head->prevHash = head->nextHash = nullptr;
      }
      delete[] buckets;
    }
    buckets = nullptr;
    count = 0;
  }

  // Registers node under hashId at the front of its bucket. Returns the link result: 0 when
  // the node is already in a table.
  virtual int Insert(Node* node, T hashId) {
    if (!buckets || node->IsLinked()) return 0;
    node->hashId = hashId;
    int ok = node->LinkInto(&buckets[BucketOf(hashId)]);
    if (ok) count++;
    return ok;
  }

  virtual int Remove(Node* node) {
    int ok = node->Unlink();
    if (ok) count--;
    return ok;
  }

  virtual int Reinit() {
    int n = bucketNum;
    FreeTable();
    return InitTable(n);
  }

  // The most recently inserted node with this hash that KeyEquals key, or null.
  virtual Node* Find(const void* key, T hashId) {
    if (!buckets) return nullptr;
    Node* head = &buckets[BucketOf(hashId)];
    for (Node* n = head->nextHash; n != head; n = n->nextHash) {
      if (n->hashId == hashId && KeyEquals(n, key)) return n;
    }
    return nullptr;
  }

  virtual int Count() { return count; }

  int BucketNum() const { return bucketNum; }
  void SetDeleteNodes(bool on) { deleteNodes = on; }

 protected:
  size_t BucketOf(T hashId) const {
    return static_cast<size_t>(static_cast<uint64_t>(hashId) % static_cast<uint64_t>(bucketNum));
  }

  Node* buckets = nullptr;
  int bucketNum = 0;
  int count = 0;
  bool deleteNodes = false;
};
