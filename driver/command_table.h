// The commands a job can run (CommandTable) and the ones offered to this run (CommandList).
//
// CommandTable is fixed: twelve rows, each with the display text (a program string), the
// command name used by --cmd= and stored jobs, the job's kind (engine/job_kind.h) and
// overwrite rule, and when the row is offered. The CommandList is built once at start-up from
// the table and two settings: exactly one of the two "move" rows is offered (move_attr 0:
// size/date, else overwrite), and "test" only with test_mode on. A command is referred to by
// its index in the list. Constant after start-up; driver thread only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct JobKind;

// When a command is offered, by the settings move_attr and test_mode.
enum class Offered : uint8_t { kAlways, kMoveBySizeDate, kMoveOverwriting, kInTestMode };

struct CommandRow {
  uint32_t textId;      // program string of the display text
  const wchar_t* name;  // the --cmd= value
  int32_t mode;         // JobMode
  int32_t overwrite;    // OverwriteMode
  Offered offered;
  const wchar_t* DisplayText() const;  // "Diff (Size/Date)", ...
  const JobKind& Kind() const;
};

constexpr int kCommandTableRows = 12;
extern const CommandRow CommandTable[kCommandTableRows];

class CommandList {
 public:
  CommandList() = default;
  void Build(int32_t moveAttr, int32_t testMode);

  int Count() const { return static_cast<int>(rows_.size()); }
  const CommandRow& operator[](int i) const { return *rows_[static_cast<size_t>(i)]; }
  // Index of the first row whose name equals name regardless of case, or -1.
  int Find(std::wstring_view name) const;

 private:
  std::vector<const CommandRow*> rows_;
};
