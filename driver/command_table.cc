/*
 * Holds the fixed command rows and picks out those a run offers. Build filters the table by two
 * settings into a list of pointers to the static rows, keeping table order, and Find turns a
 * command name into an index in that list. An index is therefore a position in the filtered list,
 * not in CommandTable, and holds only until the next Build.
 */
#include "driver/command_table.h"

#include "engine/job_kind.h"
#include "engine/job_spec.h"
#include "foundation/case_map.h"
#include "foundation/res_strings.h"

const CommandRow CommandTable[kCommandTableRows] = {
    {20, L"noexist_only", JOB_COPY, OW_NO_OVERWRITE, Offered::kAlways},
    {21, L"diff", JOB_COPY, OW_SIZE_DATE, Offered::kAlways},
    {22, L"update", JOB_COPY, OW_NEWER, Offered::kAlways},
    {23, L"force_copy", JOB_COPY, OW_ALWAYS, Offered::kAlways},
    {25, L"sync", JOB_SYNC, OW_SIZE_DATE, Offered::kAlways},
    {29, L"move", JOB_MOVE, OW_SIZE_DATE, Offered::kMoveBySizeDate},
    {31, L"move", JOB_MOVE, OW_ALWAYS, Offered::kMoveOverwriting},
    {32, L"delete", JOB_DELETE, OW_ALWAYS, Offered::kAlways},
    {35, L"verify", JOB_VERIFY, OW_SIZE_DATE, Offered::kAlways},
    {36, L"verify_read", JOB_VERIFY_INFO_READ, OW_ALWAYS, Offered::kAlways},
    {37, L"verify_check", JOB_VERIFY_INFO_CHECK, OW_ALWAYS, Offered::kAlways},
    {34, L"test", JOB_TEST_WRITE, OW_ALWAYS, Offered::kInTestMode},
};

const wchar_t* CommandRow::DisplayText() const { return LoadResString(textId); }

const JobKind& CommandRow::Kind() const { return JobKindOf(mode); }

namespace {

bool IsOffered(Offered offered, int32_t moveAttr, int32_t testMode) {
  switch (offered) {
    case Offered::kAlways: return true;
    // The two move tests are exact opposites, so the name "move" is never in the list twice and
    // Find has one match for it.
    case Offered::kMoveBySizeDate: return moveAttr == 0;
    case Offered::kMoveOverwriting: return moveAttr != 0;
    case Offered::kInTestMode: return testMode != 0;
  }
  return false;
}

}  // namespace

void CommandList::Build(int32_t moveAttr, int32_t testMode) {
  rows_.clear();
  for (const CommandRow& row : CommandTable) {
    if (IsOffered(row.offered, moveAttr, testMode)) rows_.push_back(&row);
  }
}

int CommandList::Find(std::wstring_view name) const {
  for (int i = 0; i < Count(); i++) {
    std::wstring_view row = rows_[static_cast<size_t>(i)]->name;
    // Equal lengths keep name[k] in range below and stop "verify" from matching "verify_read".
    if (row.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < row.size() && same; k++) same = UpperChar(row[k]) == UpperChar(name[k]);
    if (same) return i;
  }
  return -1;
}
