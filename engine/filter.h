// The job's filters: include and exclude wildcard patterns, and limits on the last-write time
// and size of files. JobFilters decides for every directory entry the engine meets whether it
// is left out, selected, or (a directory) only passed through, so that entries deeper down can
// still be selected.
//
// Patterns, as the user writes them (each compiled by RegExp in mode 2, or mode 3 when the job
// has JF_CASE_SENSITIVE):
//   - A pattern ending in '/' applies to directories only ("build/"); any other to files only.
//   - A pattern beginning with '/' is rooted: it is matched against the entry's whole path
//     below the filter base ("/sub/*.txt" selects sub/a.txt, not x/sub/a.txt). When it begins
//     with the base itself it is absolute: the base is cut off, and the rest is rooted
//     ("/data/src/sub/" under the base /data/src/ is "/sub/"). Only '/' separates names, so a
//     pattern naming a place outside the base cannot be told from a rooted one and is rooted.
//   - Any other pattern is matched against as many trailing components of the entry's path as
//     it has ("sub/*.txt" selects x/sub/a.txt at any depth, not sub/deeper/a.txt).
//   - A pattern that is empty once its separators are removed, a malformed set, and a pattern
//     that overflows its automaton are refused: "Bad or Too long windcard string" (fatal, the
//     pattern as the path), and the job does not start.
// An entry is left out when an exclude pattern matches it; directories never by date or size.
//
// Depth stacks: FilterCheck needs to know where each component of the entry's path begins in
// the path buffer. For each of the engine's three path buffers (source, destination, and the
// destination copy that sync deletion compares in) a stack of positions is kept: entry 0 is
// where the base's entries begin, and every directory level entered adds where its entries
// begin. The owner of the buffer keeps it in step with its recursion: ResetDepth at a new
// source root, PushDepth on entering a directory, PopDepth on leaving it.
//
// Ownership and threads: ResetFilters, SetJob, RegisterRegFilter and BindPathBuffer run on one
// thread before any job thread starts (RegisterRegFilter for a source index below the count
// given to SetJob may also run later, on the thread that scans that source). Afterwards the
// sets are read-only; FilterCheck may run on several threads at once, each with its own path
// buffer, whose stack only that thread touches. Errors and debug lines go to a FilterReport,
// which must outlive the JobFilters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reg_exp.h"

// `filterFlags` bits: which kinds of filter the job uses (0 = none).
enum : uint32_t {
  FF_FILE_INCLUDE = 0x1,
  FF_FILE_EXCLUDE = 0x2,
  FF_DIR_INCLUDE = 0x4,
  FF_DIR_EXCLUDE = 0x8,
  FF_DATE = 0x10,  // fromDate or toDate is not 0
  FF_SIZE = 0x20,  // minSize or maxSize is not -1
  FF_WILDCARD = FF_FILE_INCLUDE | FF_FILE_EXCLUDE | FF_DIR_INCLUDE | FF_DIR_EXCLUDE,
};

// FilterCheck results.
enum : int {
  FR_LEFT_OUT = 1,
  FR_SELECTED = 2,
  FR_PASSED = 3,  // a directory entered without being selected
};

// The three path buffers that have depth stacks.
enum FilterPath : int { FP_SRC = 0, FP_DST = 1, FP_CONFIRM = 2 };

// Where the filters' errors and debug lines go; the engine's error path implements it.
class FilterReport {
 public:
  virtual ~FilterReport() = default;
  // A fatal error without system error text; `path` is the pattern or entry it concerns.
  virtual void FatalError(const wchar_t* message, const wchar_t* path) = 0;
  // One line for the debug log, ending in "\n".
  virtual void DebugLine(const wchar_t* line) {}
};

// The compiled patterns for one source base.
struct FilterSet {
  // Indexed by (directory) * 4 + (exclude) * 2 + (rooted): file include unrooted, file include
  // rooted, file exclude unrooted, file exclude rooted, then the same four for directories.
  // Each table holds, at index k, one automaton for all its patterns with k separators.
  using Table = std::vector<std::unique_ptr<RegExp>>;
  std::array<Table, 8> tables;
  std::wstring basePath;  // ends in '/'
  int baseDepth = 0;      // depth-stack level at which paths relative to the base begin
};

// The job's filter inputs.
struct FilterJob {
  std::vector<std::wstring> include;
  std::vector<std::wstring> exclude;
  uint64_t flags = 0;    // JobFlags; JF_CASE_SENSITIVE chooses exact case
  int64_t fromDate = 0;  // FILETIME; 0 = no bound
  int64_t toDate = 0;    // FILETIME; 0 = no bound
  int64_t minSize = -1;  // bytes; -1 = no bound
  int64_t maxSize = -1;  // bytes; -1 = no bound
};

class JobFilters {
 public:
  explicit JobFilters(FilterReport& sink) : report(sink) {}
  JobFilters(const JobFilters&) = delete;
  JobFilters& operator=(const JobFilters&) = delete;

  // Forgets every set, registration, path-buffer binding and the job's inputs.
  void ResetFilters();

  // Takes the job's inputs (after ResetFilters). Sets FF_DATE and FF_SIZE; the pattern bits
  // follow as RegisterRegFilter compiles. Source indices below sourceCount keep their
  // registration slot in place, so registering one never disturbs a FilterCheck on another.
  void SetJob(const FilterJob& job, int sourceCount);

  // Makes a set for a source root: basePath is the directory that relative paths start
  // below, baseDepth the stack level where they begin (1 when the source directory itself is
  // an entry, else 0). Sources with the same base and depth share one set; without absolute
  // patterns, so do sources with other bases. False after reporting a refused pattern.
  bool RegisterRegFilter(std::wstring_view basePath, int baseDepth, int sourceIndex);

  // Binds one of the three path buffers: its stack lives here, `capacity` counts wchar_t.
  void BindPathBuffer(FilterPath which, wchar_t* buffer, size_t capacity);
  void ResetDepth(const wchar_t* buffer, uint32_t baseLen);
  // False (and an internal error) for an unbound buffer or a position that is not past the top.
  bool PushDepth(const wchar_t* buffer, uint32_t position);
  void PopDepth(const wchar_t* buffer);

  // The decision for the entry `name` in the directory that occupies path[0, dirLen): 1 left
  // out, 2 selected, 3 passed through (directories only). parentResult is the containing
  // directory's result; for a source root, 3 when FF_DIR_INCLUDE is set, else 2. attr holds
  // the entry's attributes (FILE_ATTRIBUTE_DIRECTORY tells a directory). The name is written
  // into the buffer at dirLen, terminated.
  int FilterCheck(wchar_t* path, size_t dirLen, uint32_t attr, std::wstring_view name,
                  int64_t lastWriteTime, int64_t size, int parentResult, int sourceIndex);

  uint32_t filterFlags() const { return flags; }
  bool hasAbsolutePattern() const { return absoluteSeen; }
  bool WildcardActive() const { return (flags & FF_WILDCARD) != 0; }

 private:
  struct DepthStack {
    wchar_t* buffer = nullptr;
    size_t capacity = 0;
    std::vector<uint32_t> pos;
  };

  bool Compile(FilterSet& set, const std::vector<std::wstring>& list, bool exclude);
  bool StartsWithBase(std::wstring_view pattern, std::wstring_view base) const;
  bool SameBase(std::wstring_view a, std::wstring_view b) const;
  DepthStack* StackOf(const wchar_t* buffer);
  bool OutsideLimits(int64_t lastWriteTime, int64_t size) const;
  int InternalError(const wchar_t* what, std::wstring_view name);
  void Debug(const wchar_t* fmt, ...);

  FilterReport& report;
  FilterJob job;
  int mode = RegExp::MODE_CASE;
  uint32_t flags = 0;                            // filterFlags
  bool absoluteSeen = false;                     // hasAbsolutePattern
  std::vector<std::unique_ptr<FilterSet>> sets;  // owned, in order of creation
  std::vector<FilterSet*> bySource;              // per source index; null = not registered
  std::array<DepthStack, 3> stacks;
};
