// Fuzz target: the verify-information record as read back from a file's attribute. Invariants:
// a text taken as a record names a known digest type, and the record written again from what
// was read reads back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/verify_info.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VerifyInfoRecord record;
  if (!ParseVerifyInfo(reinterpret_cast<const char*>(data), size, &record)) return 0;
  FUZZ_CHECK(record.type != DT_NONE && DigestLength(record.type) > 0);

  const std::string again = FormatVerifyInfo(
      true, static_cast<int64_t>(record.doneTime), static_cast<int64_t>(record.ftime),
      static_cast<int64_t>(record.size), record.type, record.digest, nullptr);
  VerifyInfoRecord back;
  FUZZ_CHECK(ParseVerifyInfo(again.data(), again.size(), &back));
  FUZZ_CHECK(back.doneTime == record.doneTime && back.ftime == record.ftime);
  FUZZ_CHECK(back.size == record.size && back.type == record.type);
  // Only the type's length counts: a record naming several digests keeps the last.
  FUZZ_CHECK(std::memcmp(back.digest, record.digest, DigestLength(record.type)) == 0);
  return 0;
}
