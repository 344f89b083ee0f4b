#include "foundation/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "foundation/make_hash.h"

namespace {

// A node keyed by an int; counts destructions so ownership rules can be checked.
struct IntNode : THashObjT<unsigned int> {
  IntNode(int k, int* dtorCount = nullptr) : key(k), dtors(dtorCount) {}
  ~IntNode() override {
    if (dtors) (*dtors)++;
  }
  int key;
  int* dtors;
};

struct IntTable : THashTblT<unsigned int> {
  bool KeyEquals(Node* node, const void* key) override {
    return static_cast<IntNode*>(node)->key == *static_cast<const int*>(key);
  }
  Node* FrontOfBucket(unsigned int hashId) { return buckets[BucketOf(hashId)].nextHash; }
};

TEST(HashTable, InsertFindRemove) {
  IntTable t;
  ASSERT_EQ(t.InitTable(7), 1);
  EXPECT_EQ(t.InitTable(0), 0);
  ASSERT_EQ(t.InitTable(7), 1);

  // 3 and 10 share a bucket (mod 7) with different hashes; 100 and 200 share a hash.
  IntNode a(3), b(10), c(100), d(200);
  ASSERT_EQ(t.Insert(&a, 3), 1);
  ASSERT_EQ(t.Insert(&b, 10), 1);
  ASSERT_EQ(t.Insert(&c, 5), 1);
  ASSERT_EQ(t.Insert(&d, 5), 1);
  EXPECT_EQ(t.Insert(&a, 3), 0) << "a linked node is not linked again";
  EXPECT_EQ(t.Count(), 4);

  int k = 3;
  EXPECT_EQ(t.Find(&k, 3), &a);
  EXPECT_EQ(t.Find(&k, 10), nullptr) << "hash must match too";
  k = 10;
  EXPECT_EQ(t.Find(&k, 10), &b);
  k = 200;
  EXPECT_EQ(t.Find(&k, 5), &d);
  // Newest first in a chain.
  EXPECT_EQ(t.FrontOfBucket(5), &d);
  EXPECT_EQ(d.nextHash, &c);

  EXPECT_EQ(t.Remove(&d), 1);
  EXPECT_EQ(t.Remove(&d), 0);
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(t.Find(&k, 5), nullptr);
  EXPECT_FALSE(d.IsLinked());
  EXPECT_EQ(t.Insert(&d, 5), 1) << "a removed node can be registered again";

  {
    IntNode temp(17);
    ASSERT_EQ(t.Insert(&temp, 17), 1);  // in front of 10 and 3 in their bucket
  }                                     // destroyed while registered: it leaves its chain intact
  k = 3;
  EXPECT_EQ(t.Find(&k, 3), &a);
  k = 10;
  EXPECT_EQ(t.Find(&k, 10), &b);
  EXPECT_EQ(t.FrontOfBucket(3), &b);

  ASSERT_EQ(t.Reinit(), 1);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.BucketNum(), 7);
  EXPECT_FALSE(a.IsLinked()) << "nodes the table does not own are detached";
  EXPECT_EQ(t.Find(&k, 3), nullptr);
}

TEST(HashTable, OwnedNodesAreDeletedWithTheTable) {
  int dtors = 0;
  {
    IntTable t;
    t.SetDeleteNodes(true);
    ASSERT_EQ(t.InitTable(10), 1);
    for (int i = 0; i < 50; i++) ASSERT_EQ(t.Insert(new IntNode(i, &dtors), i % 13), 1);
    EXPECT_EQ(t.Count(), 50);
  }
  EXPECT_EQ(dtors, 50);

  // Without deleteNodes, nodes outlive the table and may be destroyed afterwards.
  dtors = 0;
  std::vector<IntNode*> nodes;
  {
    IntTable t;
    ASSERT_EQ(t.InitTable(3), 1);
    for (int i = 0; i < 10; i++) {
      nodes.push_back(new IntNode(i, &dtors));
      t.Insert(nodes.back(), i);
    }
  }
  EXPECT_EQ(dtors, 0);
  for (IntNode* n : nodes) {
    EXPECT_FALSE(n->IsLinked());
    delete n;
  }
  EXPECT_EQ(dtors, 10);
}

TEST(MakeHash, TailBytesAndLengthsMatter) {
  // Strings that differ only in length or in trailing zero bytes must not collide.
  std::set<uint32_t> h32;
  std::set<uint64_t> h64;
  const std::string zeros(40, '\0');
  for (size_t len = 0; len <= 40; len++) {
    h32.insert(MakeHash32(zeros.data(), len));
    h64.insert(MakeHash64(zeros.data(), len));
  }
  EXPECT_EQ(h32.size(), 41u);
  EXPECT_EQ(h64.size(), 41u);

  // Every single-bit change of a 13-byte key changes both hashes.
  std::string key = "/src/a/b.txt!";
  uint32_t base32 = MakeHash32(key.data(), key.size());
  uint64_t base64 = MakeHash64(key.data(), key.size());
  EXPECT_EQ(base32, MakeHash32(std::string(key).data(), key.size())) << "deterministic";
  EXPECT_EQ(base64, MakeHash64(std::string(key).data(), key.size()));
  for (size_t bit = 0; bit < key.size() * 8; bit++) {
    std::string k = key;
    k[bit / 8] = static_cast<char>(k[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_NE(MakeHash32(k.data(), k.size()), base32) << bit;
    EXPECT_NE(MakeHash64(k.data(), k.size()), base64) << bit;
  }
}

TEST(MakeHash, SpreadsPathLikeKeysOverBuckets) {
  // 100,000 similar wide keys into the 10,000 buckets a path list uses.
  const int kKeys = 100000, kBuckets = 10000;
  std::vector<int> load(kBuckets);
  std::set<uint64_t> h64;
  for (int i = 0; i < kKeys; i++) {
    std::wstring k = L"/data/dir" + std::to_wstring(i % 97) + L"/file" + std::to_wstring(i);
    uint32_t h = MakeHash32(k.data(), k.size() * sizeof(wchar_t));
    load[h % kBuckets]++;
    h64.insert(MakeHash64(k.data(), k.size() * sizeof(wchar_t)));
  }
  EXPECT_EQ(h64.size(), static_cast<size_t>(kKeys)) << "no 64-bit collisions";
  // Mean 10 per bucket; a fair hash keeps the fullest bucket far below 40.
  EXPECT_LT(*std::max_element(load.begin(), load.end()), 40);
  EXPECT_LT(std::count(load.begin(), load.end(), 0), 10);
}

}  // namespace
