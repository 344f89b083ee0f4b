#include "engine/request.h"

void RequestList::PushHead(Request* req) {
  req->prev = head;
  req->next = nullptr;
  if (head) head->next = req;
  else tail = req;
  head = req;
  count++;
}

Request* RequestList::PopTail() {
  Request* req = tail;
  if (!req) return nullptr;
  tail = req->next;
  if (tail) tail->prev = nullptr;
  else head = nullptr;
  req->next = req->prev = nullptr;
  count--;
  return req;
}

void RequestList::AppendNewer(RequestList& from) {
  if (from.Empty()) return;
  // `from` holds newer requests than this list: its oldest goes right after our newest.
  if (head) {
    head->next = from.tail;
    from.tail->prev = head;
  } else {
    tail = from.tail;
  }
  head = from.head;
  count += from.count;
  from.Clear();
}
