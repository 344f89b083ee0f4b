// One request in the engine's request ring: a command for the write side, the stat record (or
// payload) it concerns and, for file content, a data area the read side fills.
//
// Layout inside the ring: [data area][header + stat]. The data area starts on `memAlign` and its
// length is a multiple of `ioAlignUnit`, so it can be used for direct I/O as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

enum RequestCmd : int32_t {
  REQ_START = 1,           // create the destination base directory
  REQ_SOURCE = 2,          // a new source begins: payload = source index, same-disk flag (i32 each)
  REQ_FILE = 3,            // a file; its data follows in this and later requests
  REQ_FILE_EXT = 4,        // a file whose extended data follows after its content
  REQ_DATA = 5,            // a further piece of the current file's content
  REQ_READ_ERROR = 6,      // reading the current file failed after its first request was sent
  REQ_ACL = 7,             // security data of the current entry
  REQ_EADATA = 8,          // extended attributes of the current entry
  REQ_ALTSTREAM = 9,       // a named stream
  REQ_EXT_END = 10,        // end of the current file's extended data
  REQ_CASE_RENAME = 11,    // the destination differs only in letter case: rename it
  REQ_HARDLINK = 12,       // link to an earlier copied file instead of copying
  REQ_MKDIR = 13,          // create the destination directory and enter it
  REQ_ENTERDIR = 14,       // enter the existing destination directory
  REQ_DELETE = 15,         // delete this destination entry
  REQ_RETURN_PARENT = 16,  // the current directory is finished
  REQ_END = 17,            // the last request of the job
  REQ_SET_MODE = 18,       // the copy is the source's but its mode (or owner) differs: set it
};

struct Request {
  Request* next;              // towards the newer end of the list the request is on
  Request* prev;              // towards the older end
  uint64_t seq;               // hand-over number, from SendRequest
  int32_t cmd;                // RequestCmd
  uint8_t flag;               // last piece before a same-disk switch to writing
  uint32_t bufSize;           // capacity of the data area
  uint32_t dataSize;          // valid bytes in the data area
  uint8_t* buf;               // start of the data area (null when none)
  int32_t reqSize;            // bytes of header plus stat, as asked for
  uint64_t check;             // guards against a request sent twice or damaged memory
  alignas(8) uint8_t stat[];  // FileStat record or command payload
};

// The bytes a request of `statSize` payload bytes asks for.
constexpr int32_t RequestSize(uint32_t statSize) {
  return static_cast<int32_t>(offsetof(Request, stat) + statSize);
}

// A doubly linked list of requests: added at the head (newest), taken at the tail (oldest).
struct RequestList {
  Request* head = nullptr;
  Request* tail = nullptr;
  int64_t count = 0;

  bool Empty() const { return count == 0; }
  void PushHead(Request* req);
  Request* PopTail();
  // Moves every request of `from`, all newer than ours, to the newer end; order is kept.
  void AppendNewer(RequestList& from);
  void Clear() { head = tail = nullptr, count = 0; }
};
