// TRecycleListEx<T>: a pool of records allocated once, moved between three lists.
//
// Init(n) allocates n records of T in one array and puts them all on the free list. The owner
// takes a record off one list and puts it on another in constant time, without touching the
// heap; a record is on exactly one list at any time. Which records are "busy" and what the
// third list (aux) holds is the owner's business.
//
// T derives from TListObj, so every record begins with its two list links. Each list is
// circular and doubly linked around a sentinel; an empty list's sentinel points to itself.
// No locking: the owner guards a pool shared between threads with its own lock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

struct TListObj {
  TListObj* prev = nullptr;  // null while on no list
  TListObj* next = nullptr;
};

template <class T>
class TRecycleListEx {
 public:
  struct List {
    TListObj top;  // sentinel
    int cnt = 0;

    List() { top.prev = top.next = &top; }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
  };

  TRecycleListEx() {
    static_assert(std::is_base_of_v<TListObj, T>, "records begin with the list links");
  }
  TRecycleListEx(const TRecycleListEx&) = delete;
  TRecycleListEx& operator=(const TRecycleListEx&) = delete;
  virtual ~TRecycleListEx() { delete[] data; }

  // Empties all lists, frees an earlier array and puts n new records on the free list in
  // array order. Returns 1, or 0 when the array could not be allocated (the pool is empty).
  int Init(int n) {
    Clear(freeList);
    Clear(busyList);
    Clear(auxList);
    delete[] data;
    data = nullptr;
    dataNum = 0;
    if (n < 0) return 0;
    if (n == 0) return 1;
    data = new (std::nothrow) T[static_cast<size_t>(n)];
    if (!data) return 0;
    dataNum = n;
    for (int i = 0; i < n; i++) PutEnd(freeList, &data[i]);
    return 1;
  }

  // ---- list operations (constant time) ----
  static int Num(const List& l) { return l.cnt; }
  static T* TopObj(List& l) { return l.top.next == &l.top ? nullptr : Cast(l.top.next); }
  static T* EndObj(List& l) { return l.top.prev == &l.top ? nullptr : Cast(l.top.prev); }
  static T* NextObj(List& l, T* obj) {
    TListObj* n = static_cast<TListObj*>(obj)->next;
    return n == &l.top ? nullptr : Cast(n);
  }
  static T* PrevObj(List& l, T* obj) {
    TListObj* p = static_cast<TListObj*>(obj)->prev;
    return p == &l.top ? nullptr : Cast(p);
  }

  static void PutTop(List& l, T* obj) { LinkAfter(l, &l.top, obj); }
  static void PutEnd(List& l, T* obj) { LinkAfter(l, l.top.prev, obj); }

  // Takes obj off l, which must be the list it is on.
  static void DelObj(List& l, T* obj) {
    TListObj* o = obj;
    if (!o->prev || l.cnt <= 0) Broken("DelObj of a record that is on no list");
    o->prev->next = o->next;
    o->next->prev = o->prev;
    o->prev = o->next = nullptr;
    l.cnt--;
  }

  // Takes the first record off l; null when l is empty.
  static T* GetTop(List& l) {
    T* obj = TopObj(l);
    if (obj) DelObj(l, obj);
    return obj;
  }

  // Moves obj from the list it is on (from) to the end of to.
  static void MoveObj(List& from, List& to, T* obj) {
    DelObj(from, obj);
    PutEnd(to, obj);
  }

  T* Records() { return data; }
  int RecordNum() const { return dataNum; }

  List freeList;
  List busyList;
  List auxList;

 private:
  static T* Cast(TListObj* o) { return static_cast<T*>(o); }

  static void LinkAfter(List& l, TListObj* pos, T* obj) {
    TListObj* o = obj;
    if (o->prev) Broken("a record put on a second list");
    o->prev = pos;
    o->next = pos->next;
    pos->next->prev = o;
    pos->next = o;
    l.cnt++;
  }

  static void Clear(List& l) {
    for (TListObj* o = l.top.next; o != &l.top;) {
      TListObj* n = o->next;
      o->prev = o->next = nullptr;
      o = n;
    }
    l.top.prev = l.top.next = &l.top;
    l.cnt = 0;
  }

  [[noreturn]] static void Broken(const char* what) {
    std::fprintf(stderr, "TRecycleListEx: %s (internal error)\n", what);
    std::abort();
  }

  T* data = nullptr;
  int dataNum = 0;
};
