#include "driver/command_table.h"

#include "engine/job_spec.h"
#include "foundation/case_map.h"
#include "foundation/res_strings.h"

const CommandRow CommandTable[kCommandTableRows] = {
    {20, L"noexist_only", JOB_COPY, OW_NO_OVERWRITE},
    {21, L"diff", JOB_COPY, OW_SIZE_DATE},
    {22, L"update", JOB_COPY, OW_NEWER},
    {23, L"force_copy", JOB_COPY, OW_ALWAYS},
    {25, L"sync", JOB_SYNC, OW_SIZE_DATE},
    {29, L"move", JOB_MOVE, OW_SIZE_DATE},
    {31, L"move", JOB_MOVE, OW_ALWAYS},
    {32, L"delete", JOB_DELETE, OW_ALWAYS},
    {35, L"verify", JOB_VERIFY, OW_SIZE_DATE},
    {36, L"verify_read", JOB_VERIFY_INFO_READ, OW_ALWAYS},
    {37, L"verify_check", JOB_VERIFY_INFO_CHECK, OW_ALWAYS},
    {34, L"test", JOB_TEST_WRITE, OW_ALWAYS},
};

const wchar_t* CommandRow::DisplayText() const { return LoadResString(textId); }

void CommandList::Build(int32_t moveAttr, int32_t testMode) {
  rows_.clear();
  for (int i = 0; i < kCommandTableRows; i++) {
    if (i == 5 && moveAttr != 0) continue;
    if (i == 6 && moveAttr == 0) continue;
    if (i == 11 && testMode == 0) continue;
    rows_.push_back(&CommandTable[i]);
  }
}

int CommandList::Find(std::wstring_view name) const {
  for (int i = 0; i < Count(); i++) {
    std::wstring_view row = rows_[static_cast<size_t>(i)]->name;
    if (row.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < row.size() && same; k++) same = UpperChar(row[k]) == UpperChar(name[k]);
    if (same) return i;
  }
  return -1;
}
