/*
 * Checks a pool that owns an array of records and hands them between freeList, busyList and
 * auxList. Init builds the records and puts them on freeList in array order; the list calls then
 * relink them, so a record has to leave one list before it joins another. Slot counts
 * constructions and destructions in static counters, and Ids walks a list in both directions, so a
 * state check also proves that the links and the count agree.
 */
#include "foundation/recycle_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Slot : TListObj {
  Slot() { constructed++; }
  ~Slot() { destroyed++; }
  int id = -1;
  static inline int constructed = 0;
  static inline int destroyed = 0;
};

using Pool = TRecycleListEx<Slot>;

// The ids on l, front to back, walking both directions to check the links agree.
std::vector<int> Ids(Pool::List& l) {
  std::vector<int> fwd, back;
  for (Slot* s = Pool::TopObj(l); s; s = Pool::NextObj(l, s)) fwd.push_back(s->id);
  for (Slot* s = Pool::EndObj(l); s; s = Pool::PrevObj(l, s)) back.insert(back.begin(), s->id);
  EXPECT_EQ(fwd, back);
  EXPECT_EQ(static_cast<int>(fwd.size()), Pool::Num(l));
  return fwd;
}

TEST(RecycleList, RecordsMoveBetweenListsAndStayOnExactlyOne) {
  // The counters are shared by the whole program, so they start again here.
  Slot::constructed = Slot::destroyed = 0;
  {
    Pool pool;
    ASSERT_EQ(pool.Init(5), 1);
    EXPECT_EQ(Slot::constructed, 5);
    for (int i = 0; i < pool.RecordNum(); i++) pool.Records()[i].id = i;
    EXPECT_EQ(Ids(pool.freeList), (std::vector<int>{0, 1, 2, 3, 4})) << "array order";
    EXPECT_EQ(Ids(pool.busyList), std::vector<int>{});

    Slot* a = Pool::GetTop(pool.freeList);
    Slot* b = Pool::GetTop(pool.freeList);
    ASSERT_EQ(a->id, 0);
    Pool::PutEnd(pool.busyList, a);
    Pool::PutTop(pool.busyList, b);
    // Takes a record from the middle: with 0 and 1 already gone, removing 3 leaves 2 and 4.
    Pool::MoveObj(pool.freeList, pool.auxList, &pool.Records()[3]);
    EXPECT_EQ(Ids(pool.freeList), (std::vector<int>{2, 4}));
    EXPECT_EQ(Ids(pool.busyList), (std::vector<int>{1, 0}));
    EXPECT_EQ(Ids(pool.auxList), (std::vector<int>{3}));
    EXPECT_EQ(Pool::Num(pool.freeList) + Pool::Num(pool.busyList) + Pool::Num(pool.auxList), 5);

    Pool::DelObj(pool.busyList, a);
    Pool::PutTop(pool.freeList, a);
    EXPECT_EQ(Ids(pool.freeList), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(Ids(pool.busyList), (std::vector<int>{1}));

    while (Pool::GetTop(pool.freeList)) {}
    EXPECT_EQ(Pool::GetTop(pool.freeList), nullptr);
    EXPECT_EQ(Pool::Num(pool.freeList), 0);

    // Init again: the earlier records are destroyed and every list starts over.
    ASSERT_EQ(pool.Init(3), 1);
    // Records taken by GetTop and put on no list are destroyed too, since the pool owns the array.
    EXPECT_EQ(Slot::destroyed, 5);
    EXPECT_EQ(Pool::Num(pool.freeList), 3);
    EXPECT_EQ(Pool::Num(pool.busyList), 0);
    EXPECT_EQ(Pool::Num(pool.auxList), 0);
  }
  // Five records from the first Init and three from the second.
  EXPECT_EQ(Slot::destroyed, 8);
}

TEST(RecycleListDeathTest, ARecordCannotBeOnTwoLists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Pool pool;
  ASSERT_EQ(pool.Init(2), 1);
  Slot* s = Pool::TopObj(pool.freeList);
  // s is still on freeList, which PutEnd must notice. The death runs in a child process, so the
  // pool here is unchanged afterwards.
  EXPECT_DEATH(Pool::PutEnd(pool.busyList, s), "second list");
  Pool::DelObj(pool.freeList, s);
  EXPECT_DEATH(Pool::DelObj(pool.freeList, s), "on no list");
}

}  // namespace
