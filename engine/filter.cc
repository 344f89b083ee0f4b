/*
 * Turns the job's include and exclude patterns into automata and judges each directory entry
 * against them. SetJob stores the inputs, RegisterRegFilter has Compile build a FilterSet for a
 * source or reuses the latest one, and bySource links a source index to its set. FilterCheck then
 * combines that set with the depth stack bound to the caller's path buffer, which tells it where
 * every path component begins. The bits in flags link the two halves: Compile raises a bit once a
 * pattern of that kind is accepted, and FilterCheck skips kinds whose bit is clear. ResetFilters,
 * SetJob, BindPathBuffer, registration and ResetDepth must therefore come before the first
 * wildcard check.
 */
#include "engine/filter.h"

#include <algorithm>
#include <cstdarg>

#include "engine/job_spec.h"
#include "foundation/case_map.h"
#include "foundation/text_format.h"
#include "platform/file_ops.h"

namespace {

constexpr wchar_t kBadPattern[] = L"Bad or Too long windcard string";

// A rooted directory include, for example, lands in table 4 + 0 + 1 = 5. Compile and FilterCheck
// both go through here, so the layout can change in one place.
int TableIndex(bool dir, bool exclude, bool rooted) {
  return (dir ? 4 : 0) + (exclude ? 2 : 0) + (rooted ? 1 : 0);
}

uint32_t KindBit(bool dir, bool exclude) {
  if (dir) return exclude ? FF_DIR_EXCLUDE : FF_DIR_INCLUDE;
  return exclude ? FF_FILE_EXCLUDE : FF_FILE_INCLUDE;
}

}  // namespace

// bySource holds plain pointers into sets, so both are emptied together. The stacks lose their
// buffers too and need BindPathBuffer again.
void JobFilters::ResetFilters() {
  bySource.clear();
  sets.clear();
  absoluteSeen = false;
  flags = 0;
  job = FilterJob{};
  stacks = {};
}

// Bits are only added to flags here, so those of an earlier job would linger without a
// ResetFilters first.
void JobFilters::SetJob(const FilterJob& newJob, int sourceCount) {
  job = newJob;
  mode = (job.flags & JF_CASE_SENSITIVE) ? RegExp::MODE_CASE : RegExp::MODE_NOCASE;
  if (job.fromDate != 0 || job.toDate != 0) flags |= FF_DATE;
  if (job.minSize != -1 || job.maxSize != -1) flags |= FF_SIZE;
  // Filling the slots up front means a later registration below sourceCount writes one element and
  // never reallocates the vector under a reader.
  bySource.assign(std::max(sourceCount, 0), nullptr);
}

// Formats twice: the first pass only measures, the second writes. The first pass uses up ap, hence
// the copy. The n + 1 covers the terminator, which falls on the string's own.
void JobFilters::Debug(const wchar_t* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = StrFormatNWV(nullptr, 0, fmt, ap);
  if (n >= 0) {
    std::wstring line(static_cast<size_t>(n), L'\0');
    StrFormatNWV(line.data(), n + 1, fmt, again);
    report.DebugLine(line.c_str());
  }
  va_end(again);
  va_end(ap);
}

bool JobFilters::SameBase(std::wstring_view a, std::wstring_view b) const {
  return a.size() == b.size() && StartsWithBase(a, b);
}

// Compared without case unless the job compares names exactly.
bool JobFilters::StartsWithBase(std::wstring_view pattern, std::wstring_view base) const {
  // The base ends in '/', so "/data/src" is too short to lie under "/data/src/" and Compile treats
  // it as an ordinary rooted pattern.
  if (pattern.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); i++) {
    wchar_t a = pattern[i], b = base[i];
    if (a != b && (mode == RegExp::MODE_CASE || UpperChar(a) != UpperChar(b))) return false;
  }
  return true;
}

bool JobFilters::RegisterRegFilter(std::wstring_view basePath, int baseDepth, int sourceIndex) {
  const std::wstring src(basePath);
  Debug(L"RegisterRegFilter idx=%d depth=%d src=%s\n", sourceIndex, baseDepth, src.c_str());
  if (sourceIndex < 0) {
    InternalError(L"RegisterRegFilter (internal error)", src);
    return false;
  }
  const size_t idx = static_cast<size_t>(sourceIndex);
  if (idx < bySource.size() && bySource[idx]) {
    if (!WildcardActive() || bySource[idx]->baseDepth == baseDepth) {
      Debug(L"already reg(%p)\n", static_cast<void*>(bySource[idx]));
      return true;
    }
    Debug(L"reset reg(%d)\n", sourceIndex);
    // A changed depth voids this source and the later ones. Re-registering source 1 while three
    // sets exist keeps set 0 alone; the loop below then clears earlier slots that shared a dropped
    // set.
    std::fill(bySource.begin() + idx, bySource.end(), nullptr);
    if (sets.size() > idx) sets.resize(idx);
    // No registration may outlive its set.
    for (FilterSet*& reg : bySource) {
      if (reg && std::none_of(sets.begin(), sets.end(), [&](auto& s) { return s.get() == reg; })) {
        reg = nullptr;
      }
    }
  }
  if (bySource.size() <= idx) bySource.resize(idx + 1, nullptr);

  std::wstring base = src;
  // The closing '/' keeps "/data/src2/x" from passing as a path under "/data/src".
  if (base.empty() || base.back() != L'/') base += L'/';

  // A set compiled for another base serves this one only when no pattern is absolute under
  // either base: a pattern is absolute exactly when it begins with its set's base.
  if (!sets.empty()) {
    // Only the newest set is considered for sharing. After a set for "/a/", a source at "/b/" with
    // equal depth shares it when the pattern is "*.txt", but "/b/x" forces a new set because it is
    // absolute there.
    FilterSet* last = sets.back().get();
    const auto underThisBase = [&](const std::wstring& p) { return StartsWithBase(p, base); };
    const bool classifiesAlike =
        !absoluteSeen && std::none_of(job.include.begin(), job.include.end(), underThisBase) &&
        std::none_of(job.exclude.begin(), job.exclude.end(), underThisBase);
    if (last->baseDepth == baseDepth &&
        (SameBase(last->basePath, base) || (!last->basePath.empty() && classifiesAlike))) {
      bySource[idx] = last;
      Debug(L"already reg2(%p)\n", static_cast<void*>(last));
      return true;
    }
  }

  auto set = std::make_unique<FilterSet>();
  set->basePath = base;
  set->baseDepth = baseDepth;
  FilterSet& ref = *set;
  // The set lives on the heap, so the pointers in bySource stay valid when this vector grows.
  sets.push_back(std::move(set));
  bySource[idx] = &ref;
  return Compile(ref, job.include, false) && Compile(ref, job.exclude, true);
}

bool JobFilters::Compile(FilterSet& set, const std::vector<std::wstring>& list, bool exclude) {
  for (const std::wstring& pattern : list) {
    std::wstring_view p = pattern;
    bool rooted = false;
    if (!p.empty() && p.front() == L'/') {
      if (StartsWithBase(p, set.basePath)) {
        // With the base "/data/src/" (10 characters), 9 are cut from "/data/src/sub/", leaving
        // "/sub/".
        p.remove_prefix(set.basePath.size() - 1);  // the base's own '/' stays: rooted
        absoluteSeen = true;
        const std::wstring cut(p);
        Debug(L"reg base=%s path=%s len=%d\n", set.basePath.c_str(), cut.c_str(),
              static_cast<int>(set.basePath.size() - 1));
      }
      p.remove_prefix(1);
      rooted = true;
    }
    const bool dir = !p.empty() && p.back() == L'/';
    if (dir) p.remove_suffix(1);

    bool added = false;
    // "/" and the base itself are empty by now; added stays false and they are refused.
    if (!p.empty()) {
      FilterSet::Table& table = set.tables[TableIndex(dir, exclude, rooted)];
      const size_t k = static_cast<size_t>(RegExp::CountSeparators(p));
      if (table.size() <= k) table.resize(k + 1);
      if (!table[k]) table[k] = std::make_unique<RegExp>();
      added = table[k]->AddPattern(p, mode);
      if (table[k]->StateCount() == 0) table[k].reset();  // no automaton without a pattern
    }
    if (!added) {
      report.FatalError(kBadPattern, pattern.c_str());
      return false;
    }
    flags |= KindBit(dir, exclude);
  }
  return true;
}

void JobFilters::BindPathBuffer(FilterPath which, wchar_t* buffer, size_t capacity) {
  DepthStack& s = stacks[which];
  s.buffer = buffer;
  s.capacity = capacity;
  s.pos.clear();
  // Every level takes at least a character and a separator: the stack never grows later.
  s.pos.reserve(capacity / 2 + 2);
}

// Buffers are recognised by address, so callers must pass the start they bound, not a pointer into
// it. The null test matters because unbound stacks hold a null buffer.
JobFilters::DepthStack* JobFilters::StackOf(const wchar_t* buffer) {
  for (DepthStack& s : stacks) {
    if (buffer && s.buffer == buffer) return &s;
  }
  return nullptr;
}

void JobFilters::ResetDepth(const wchar_t* buffer, uint32_t baseLen) {
  DepthStack* s = StackOf(buffer);
  if (!s || baseLen > s->capacity) {
    InternalError(L"ResetDepth (internal error)", {});
    return;
  }
  s->pos.assign(1, baseLen);
}

// Positions must strictly increase, since FilterCheck cuts its views between them. With entries
// beginning at 10, entering "sub" pushes 10 + 3 + 1 = 14.
bool JobFilters::PushDepth(const wchar_t* buffer, uint32_t position) {
  DepthStack* s = StackOf(buffer);
  if (!s || s->pos.empty() || position <= s->pos.back() || position > s->capacity) {
    InternalError(L"PushDepth (internal error)", {});
    return false;
  }
  s->pos.push_back(position);
  return true;
}

void JobFilters::PopDepth(const wchar_t* buffer) {
  DepthStack* s = StackOf(buffer);
  if (!s || s->pos.size() < 2) {  // the base entry stays until the next ResetDepth
    InternalError(L"PopDepth (internal error)", {});
    return;
  }
  s->pos.pop_back();
}

// Reports the error and hands FilterCheck a result that leaves the entry out. The name is copied
// because a view need not be terminated.
int JobFilters::InternalError(const wchar_t* what, std::wstring_view name) {
  report.FatalError(what, std::wstring(name).c_str());
  return FR_LEFT_OUT;
}

bool JobFilters::OutsideLimits(int64_t lastWriteTime, int64_t size) const {
  // A time of 0 or below is possible (before 1601); a bound of 0 is still no bound.
  if ((flags & FF_DATE) && ((job.fromDate != 0 && lastWriteTime < job.fromDate) ||
                            (job.toDate != 0 && lastWriteTime > job.toDate))) {
    return true;
  }
  // Both bounds are inclusive: with maxSize 100, a file of 100 bytes stays and one of 101 goes.
  // minSize needs no test for -1, as no real size is below it.
  return (flags & FF_SIZE) && (size < job.minSize || (job.maxSize != -1 && size > job.maxSize));
}

int JobFilters::FilterCheck(wchar_t* path, size_t dirLen, uint32_t attr, std::wstring_view name,
                            int64_t lastWriteTime, int64_t size, int parentResult,
                            int sourceIndex) {
  if (flags == 0) return FR_SELECTED;
  const bool isDir = (attr & plat::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!isDir && OutsideLimits(lastWriteTime, size)) return FR_LEFT_OUT;
  if (!WildcardActive()) return FR_SELECTED;
  // In a directory that is merely passed through, files are never selected; a subdirectory still
  // can be.
  if (!isDir && parentResult != FR_SELECTED) return FR_LEFT_OUT;

  DepthStack* stack = StackOf(path);
  const FilterSet* set = sourceIndex >= 0 && static_cast<size_t>(sourceIndex) < bySource.size()
                             ? bySource[sourceIndex]
                             : nullptr;
  // Room for the name, a separator (see below) and the terminator.
  if (!stack || !set || stack->pos.empty() || dirLen + name.size() + 2 > stack->capacity) {
    return InternalError(L"FilterCheck (internal error)", name);
  }
  // The returns above leave the buffer untouched; from here on the name stays in it after the
  // call.
  std::copy(name.begin(), name.end(), path + dirLen);
  const size_t end = dirLen + name.size();
  path[end] = L'\0';

  const std::vector<uint32_t>& pos = stack->pos;
  // The number of components below the base. With positions {10, 14} and baseDepth 0, "sub/a.txt"
  // has depth 2. With baseDepth 1, the source directory itself has depth 0 and keeps parentResult.
  const int depth = static_cast<int>(pos.size()) - set->baseDepth;
  if (depth < 1) return isDir ? parentResult : InternalError(L"FilterCheck (internal error)", name);

  // The last k + 1 components of the entry's path; k = depth - 1 is its whole relative path.
  const auto tail = [&](int k) {
    // In that example tail(0) begins at 14 and is "a.txt", while tail(1) begins at 10 and is
    // "sub/a.txt".
    const size_t from = pos[pos.size() - 1 - k];
    return std::wstring_view(path + from, end - from);
  };
  const auto matchesAny = [&](const FilterSet::Table& unrooted, const FilterSet::Table& rooted) {
    // Patterns with more components than the entry has cannot match, so k starts no higher than
    // depth - 1. A rooted pattern is tried at the entry's exact depth alone.
    for (int k = std::min(static_cast<int>(unrooted.size()), depth) - 1; k >= 0; k--) {
      if (unrooted[k] && unrooted[k]->Match(tail(k))) return true;
    }
    const size_t whole = static_cast<size_t>(depth - 1);
    return whole < rooted.size() && rooted[whole] && rooted[whole]->Match(tail(depth - 1));
  };
  const auto& tables = set->tables;

  // Excludes come first, so they win over includes and over a selected parent.
  if ((flags & KindBit(isDir, true)) &&
      matchesAny(tables[TableIndex(isDir, true, false)], tables[TableIndex(isDir, true, true)])) {
    return FR_LEFT_OUT;
  }
  // Selecting a directory selects the directories below it, unless an exclude pattern takes them
  // out.
  if (isDir && parentResult == FR_SELECTED) return FR_SELECTED;
  // Without include patterns of this kind the parent decides; a file that gets here has a selected
  // parent.
  if (!(flags & KindBit(isDir, false))) return parentResult;
  if (matchesAny(tables[TableIndex(isDir, false, false)], tables[TableIndex(isDir, false, true)])) {
    return FR_SELECTED;
  }
  if (!isDir) return FR_LEFT_OUT;

  // A directory no include pattern selects is entered when something below it could be.
  const FilterSet::Table& unrooted = tables[TableIndex(true, false, false)];
  // An unrooted pattern may match at any depth, so no directory can be ruled out yet.
  if (std::any_of(unrooted.begin(), unrooted.end(), [](auto& re) { return re != nullptr; })) {
    return FR_PASSED;
  }
  // Only rooted directory patterns: one with more separators than this path must still be
  // alive after the path and a '/', the only way a deeper path can go on.
  const FilterSet::Table& rooted = tables[TableIndex(true, false, true)];
  int result = FR_LEFT_OUT;
  // This overwrites the terminator, which is put back below; the view is counted and needs none.
  path[end] = L'/';
  const std::wstring_view deeper(path + pos[pos.size() - depth], end + 1 - pos[pos.size() - depth]);
  // For "/a/b/", stored as "a/b" at index 1, the directory "a" (depth 1) is tested as "a/" and
  // passed through, while "x/" leaves the automaton dead and "x" is left out.
  for (size_t k = static_cast<size_t>(depth); k < rooted.size(); k++) {
    bool partial = false;
    if (rooted[k] && (rooted[k]->Match(deeper, &partial) || partial)) {
      result = FR_PASSED;
      break;
    }
  }
  path[end] = L'\0';
  return result;
}
