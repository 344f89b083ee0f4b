// The error model: a condition left as the last error is stored as the errno value that stands
// for it, so that the system text shown to users names the condition and not the errno that
// happens to share its number.
#include <gtest/gtest.h>

#include <errno.h>

#include "platform/error.h"

namespace {

using plat::Condition;

TEST(ErrorModel, ConditionsAreStoredAsTheirErrnoValues) {
  const struct {
    Condition cond;
    const char* text;
  } cases[] = {
      {plat::ERROR_FILE_NOT_FOUND, "No such file or directory."},
      {plat::ERROR_ACCESS_DENIED, "Permission denied."},
      {plat::ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory."},
      {plat::ERROR_NOT_SUPPORTED, "Operation not supported."},
      {plat::ERROR_INVALID_PARAMETER, "Invalid argument."},
      {plat::ERROR_DISK_FULL, "No space left on device."},
      {plat::ERROR_OPERATION_ABORTED, "Operation canceled."},
      {plat::ERROR_IO_DEVICE, "Input/output error."},
      {plat::ERROR_ALREADY_EXISTS, "File exists."},
      {plat::ERROR_NO_MORE_FILES, "There are no more files."},
  };
  for (const auto& c : cases) {
    plat::SetLastError(c.cond);
    EXPECT_TRUE(plat::Is(plat::LastError(), c.cond)) << c.text;
    EXPECT_EQ(plat::ErrorText(plat::LastError()), c.text);
  }
}

TEST(ErrorModel, EveryConditionRoundTrips) {
  for (uint32_t n = 0; n < 2000; n++) {
    Condition cond = static_cast<Condition>(n);
    plat::Error err = plat::ErrorFor(cond);
    // Numbers that name no condition map to EINVAL, which is only itself.
    if (err == EINVAL && cond != plat::ERROR_INVALID_PARAMETER && cond != plat::ERROR_INVALID_NAME)
      continue;
    EXPECT_TRUE(plat::Is(err, cond)) << "condition " << n;
  }
}

TEST(ErrorModel, ErrnoValuesKeepTheirOwnText) {
  plat::SetLastError(static_cast<plat::Error>(EACCES));
  EXPECT_EQ(plat::ErrorText(plat::LastError()), "Permission denied.");
  plat::SetLastError(static_cast<plat::Error>(EIO));
  EXPECT_EQ(plat::ErrorText(plat::LastError()), "Input/output error.");
}

}  // namespace
