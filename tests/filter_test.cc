/*
 * Tests which files and directories a job's include and exclude patterns, dates and sizes let
 * through. A test fills a FilterJob, hands it to JobFilters with SetJob, and registers each
 * source, which is when the patterns are read against that source's base. Entries are then checked
 * either directly or through a helper that imitates the recursive scan with a path buffer and a
 * depth stack. Errors and debug lines go to a recorder, so the tests can also see bad patterns,
 * misuse and the sharing of pattern sets.
 */
#include "engine/filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/job_spec.h"
#include "platform/file_ops.h"

namespace {

constexpr uint32_t kDir = plat::FILE_ATTRIBUTE_DIRECTORY;
constexpr int64_t kTime = 133000000000000000;
// Ten characters including the final separator, so an entry's name starts at index 10; the direct
// FilterCheck calls below pass that 10 as the length.
const std::wstring kBase = L"/data/src/";

// Copies messages and paths into strings of its own, so nothing depends on how long the pointers
// passed in stay valid.
class Recorder : public FilterReport {
 public:
  void FatalError(const wchar_t* message, const wchar_t* path) override {
    errors.push_back({message, path});
  }
  void DebugLine(const wchar_t* line) override { debug.push_back(line); }
  // Compares only the beginning of each line, because rfind with position 0 can match nowhere
  // else. Expected texts may therefore stop before details that vary.
  bool Logged(const std::wstring& start) const {
    for (const std::wstring& l : debug) {
      if (l.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::pair<std::wstring, std::wstring>> errors;
  std::vector<std::wstring> debug;
};

// One source tree, walked the way the scan walks it: every directory on the way to an entry
// is checked and entered first (a left-out directory is never entered), and the depth stack
// follows the recursion.
class Walk {
 public:
  // `prefix` is the path up to where the base's entries begin (depth-stack entry 0); for a
  // source copied as a whole directory that is the parent of the source directory.
  Walk(JobFilters& f, std::wstring top, int sourceIndex = 0, size_t capacity = 4096)
      : filters(f), prefix(std::move(top)), index(sourceIndex), buf(capacity) {
    // JobFilters recognises the buffer by its address, so the vector gets its full size at once
    // and must not be resized afterwards. The capacity has to cover the longest path that a test
    // builds.
    filters.BindPathBuffer(FP_SRC, buf.data(), buf.size());
  }

  // `entry` is relative to the prefix; a trailing '/' makes it a directory.
  int Check(std::wstring_view entry, int64_t time = kTime, int64_t size = 100) {
    // Returns the result of the first left-out directory on the way, or else the result of the
    // entry itself. Each call starts again from the prefix, so one Walk can check many entries in
    // any order.
    std::copy(prefix.begin(), prefix.end(), buf.begin());
    size_t len = prefix.size();
    filters.ResetDepth(buf.data(), static_cast<uint32_t>(len));
    // The starting point counts as merely passed through when directory includes exist, because
    // being under the base is then not enough to be selected.
    int parent = (filters.filterFlags() & FF_DIR_INCLUDE) ? FR_PASSED : FR_SELECTED;
    const bool isDir = !entry.empty() && entry.back() == L'/';
    // The slash is removed before the loop, which would otherwise treat the last name as a
    // directory to walk through and be left with an empty name.
    if (isDir) entry.remove_suffix(1);
    // For "x/y/a.txt" after the 10-character base, x is checked at length 10 and 12 is pushed, y
    // is checked at 12 and 14 is pushed, and a.txt is checked at 14 with y's result as its parent.
    for (size_t cut; (cut = entry.find(L'/')) != std::wstring_view::npos;) {
      const std::wstring_view dir = entry.substr(0, cut);
      parent = filters.FilterCheck(buf.data(), len, kDir, dir, time, 0, parent, index);
      if (parent == FR_LEFT_OUT) return FR_LEFT_OUT;
      // FilterCheck has already written the name into the buffer at len, so only the separator is
      // added here.
      len += dir.size();
      buf[len++] = L'/';
      // A refused push gives -1, which no test expects, so it appears as a failed comparison.
      if (!filters.PushDepth(buf.data(), static_cast<uint32_t>(len))) return -1;
      entry.remove_prefix(cut + 1);
    }
    return filters.FilterCheck(buf.data(), len, isDir ? kDir : 0, entry, time, size, parent, index);
  }

 private:
  JobFilters& filters;
  std::wstring prefix;
  int index;
  std::vector<wchar_t> buf;
};

// The result is 1 for left out, 2 for selected and 3 for a directory that is only passed through
// because something below it may still match.
struct Expect {
  const wchar_t* entry;
  int result;
};

struct Scenario {
  const char* what;
  std::vector<std::wstring> include, exclude;
  uint64_t flags;
  std::vector<Expect> expect;
};

constexpr uint64_t kCase = JF_CASE_SENSITIVE;

TEST(Filter, PatternsSelectLeaveOutAndPassThrough) {
  // Some results depend on the parent. With "*.txt/", y/ gives 3 since a match may lie deeper, yet
  // y/f gives 1; x.txt/f gives 2 because its directory was selected. An absolute pattern loses the
  // base first: "/data/src/tmp/" is read as "/tmp/". "/DATA/SRC/tmp/" is shortened in the same way
  // only when case is ignored; otherwise it stays rooted and means DATA/SRC/tmp/ below the base.
  const Scenario scenarios[] = {
      {"unrooted file include, any depth; directories are not files",
       {L"*.txt"},
       {},
       kCase,
       {{L"a.txt", 2}, {L"x/y/a.txt", 2}, {L"a.dat", 1}, {L"x.txt/", 2}, {L"x.txt/b.dat", 1}}},
      {"unrooted file exclude leaves directories alone",
       {},
       {L"*.txt"},
       kCase,
       {{L"a.txt", 1}, {L"x/a.txt", 1}, {L"x.txt/", 2}, {L"x.txt/b.dat", 2}, {L"b.dat", 2}}},
      {"directory pattern applies to directories only",
       {L"*.txt/"},
       {},
       kCase,
       {{L"x.txt/", 2},
        {L"x.txt/f", 2},
        {L"y/", 3},
        {L"y/z.txt/", 2},
        {L"y/z.txt/f", 2},
        {L"y/f", 1},
        {L"a.txt", 1}}},
      {"two components match the last two at any depth, '*' stays in its component",
       {L"sub/*.txt"},
       {},
       kCase,
       {{L"sub/a.txt", 2},
        {L"x/sub/a.txt", 2},
        {L"a/b/sub/a.txt", 2},
        {L"sub/deeper/a.txt", 1},
        {L"a.txt", 1}}},
      {"rooted pattern matches directly under the base only",
       {L"/sub/*.txt"},
       {},
       kCase,
       {{L"sub/a.txt", 2}, {L"x/sub/a.txt", 1}, {L"sub/x/a.txt", 1}}},
      {"rooted directory include passes through its parents only",
       {L"/a/b/"},
       {},
       kCase,
       {{L"a/", 3},
        {L"a/b/", 2},
        {L"a/b/c/", 2},
        {L"a/b/c/f", 2},
        {L"a/b/f", 2},
        {L"c/", 1},
        {L"f", 1},
        {L"a/f", 1},
        {L"a/bx/", 1}}},
      {"rooted directory include with wildcards",
       {L"/a*/b?/"},
       {},
       kCase,
       {{L"abc/", 3}, {L"x/", 1}, {L"abc/bz/", 2}, {L"abc/b/", 1}, {L"abc/bz/q/r", 2}}},
      {"a directory whose name no deeper path can continue is not entered",
       {L"/ab/c/"},
       {},
       kCase,
       {{L"a/", 1}, {L"ab/", 3}, {L"abc/", 1}, {L"ab/c/", 2}}},
      {"negated set", {L"[!a]*"}, {}, kCase, {{L"a1", 1}, {L"b1", 2}}},
      {"range", {L"[a-c]x"}, {}, kCase, {{L"bx", 2}, {L"dx", 1}}},
      {"exact case", {L"*.TXT"}, {}, kCase, {{L"a.txt", 1}, {L"a.TXT", 2}}},
      {"case ignored without JF_CASE_SENSITIVE", {L"*.TXT"}, {}, 0, {{L"a.txt", 2}}},
      {"exclude beats include",
       {L"*.txt"},
       {L"secret*", L"tmp/"},
       kCase,
       {{L"secret.txt", 1}, {L"a.txt", 2}, {L"tmp/", 1}, {L"x/tmp/", 1}, {L"x/tmp.txt", 2}}},
      {"rooted directory exclude",
       {},
       {L"/build/"},
       kCase,
       {{L"build/", 1}, {L"build/a.o", 1}, {L"src/build/", 2}, {L"build", 2}}},
      {"unrooted two-component directory exclude",
       {},
       {L"b/c/"},
       kCase,
       {{L"a/b/c/", 1}, {L"b/c/", 1}, {L"b/", 2}, {L"c/", 2}, {L"b/c", 2}}},
      {"a file named '*' is matched by a set; '\\' is a name character",
       {L"[*]", L"a\\b"},
       {},
       kCase,
       {{L"*", 2}, {L"x", 1}, {L"sub/*", 2}, {L"a\\b", 2}, {L"a/b", 1}}},
      {"a file under a directory that was only passed through is left out",
       {L"*.txt", L"/docs/"},
       {},
       kCase,
       {{L"a.txt", 1}, {L"docs/", 2}, {L"docs/a.txt", 2}, {L"docs/a.dat", 1}, {L"other/", 1}}},
      {"absolute exclude under the base",
       {},
       {L"/data/src/tmp/"},
       kCase,
       {{L"tmp/", 1}, {L"x/tmp/", 2}, {L"tmpx/", 2}}},
      {"absolute include under the base",
       {L"/data/src/keep/*.txt"},
       {},
       kCase,
       {{L"keep/a.txt", 2}, {L"a.txt", 1}, {L"keep/x/a.txt", 1}}},
      {"a '/' pattern outside the base is rooted",
       {L"/other/x.txt"},
       {},
       kCase,
       {{L"other/x.txt", 2}, {L"x.txt", 1}}},
      {"the base compares without case when the job ignores case",
       {},
       {L"/DATA/SRC/tmp/"},
       0,
       {{L"tmp/", 1}}},
      {"the base compares exactly when the job compares exactly",
       {},
       {L"/DATA/SRC/tmp/"},
       kCase,
       {{L"tmp/", 2}, {L"DATA/SRC/tmp/", 1}}},
  };
  // Each scenario has its own recorder and filters, so no pattern carries over to the next. The
  // Walk is shared by its entries, since every check resets the depth stack.
  for (const Scenario& s : scenarios) {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.include = s.include;
    job.exclude = s.exclude;
    job.flags = s.flags;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0)) << s.what;
    Walk walk(f, kBase);
    for (const Expect& e : s.expect) {
      EXPECT_EQ(walk.Check(e.entry), e.result) << s.what << ": " << e.entry;
    }
    EXPECT_TRUE(rec.errors.empty()) << s.what;
  }
}

TEST(Filter, KindBitsAndAbsolutePatternsAreRecorded) {
  Recorder rec;
  JobFilters f(rec);
  FilterJob job;
  job.include = {L"*.c", L"/data/src/docs/"};
  job.exclude = {L"*.o"};
  job.flags = kCase;
  f.SetJob(job, 1);
  // SetJob only stores the job; the kind bits appear once a source is registered and its patterns
  // have been read.
  EXPECT_EQ(f.filterFlags(), 0u);
  ASSERT_TRUE(f.RegisterRegFilter(L"/data/src", 0, 0));  // a separator is appended
  EXPECT_EQ(f.filterFlags(), FF_FILE_INCLUDE | FF_DIR_INCLUDE | FF_FILE_EXCLUDE);
  EXPECT_TRUE(f.hasAbsolutePattern());
  EXPECT_TRUE(rec.Logged(L"RegisterRegFilter idx=0 depth=0 src=/data/src\n"));
  // The absolute pattern "/data/src/docs/" without the base "/data/src/" leaves "/docs/", rooted
  // at the source.
  EXPECT_TRUE(rec.Logged(L"reg base=/data/src/ path=/docs/"));

  f.ResetFilters();
  EXPECT_EQ(f.filterFlags(), 0u);
  EXPECT_FALSE(f.hasAbsolutePattern());
}

TEST(Filter, BadPatternsStopTheJobWithTheirText) {
  const std::wstring tooLong(3000, L'a');
  // These are unusable for different reasons: an unclosed set, a range without an end, no name at
  // all, the base itself with nothing left after it, and 3,000 characters, more than the 2,048
  // states mentioned below.
  const std::wstring bad[] = {L"[ab", L"x/[a-]", L"/", L"//", L"", L"/data/src/", tooLong};
  for (bool exclude : {false, true}) {
    for (const std::wstring& pattern : bad) {
      Recorder rec;
      JobFilters f(rec);
      FilterJob job;
      (exclude ? job.exclude : job.include) = {L"*.ok", pattern, L"never[reached"};
      f.SetJob(job, 1);
      EXPECT_FALSE(f.RegisterRegFilter(kBase, 0, 0)) << pattern.substr(0, 20);
      // The list also holds a good pattern before the bad one and another broken one after it.
      // Exactly one error, carrying the middle text, shows that reading stops at the first bad
      // pattern.
      ASSERT_EQ(rec.errors.size(), 1u) << pattern.substr(0, 20);
      EXPECT_EQ(rec.errors[0].first, L"Bad or Too long windcard string");
      EXPECT_EQ(rec.errors[0].second, pattern);
    }
  }
  // Patterns of one kind and depth share an automaton, and so its 2,048 states.
  Recorder rec;
  JobFilters f(rec);
  FilterJob job;
  // The first pattern excludes files and the second directories, so they do not share states. The
  // third excludes files again and joins the first: 1,200 and 1,200 exceed 2,048, so it is the one
  // reported.
  job.exclude = {std::wstring(1200, L'a'), std::wstring(1200, L'b') + L"/"};
  job.exclude.push_back(std::wstring(1200, L'c'));
  f.SetJob(job, 1);
  EXPECT_FALSE(f.RegisterRegFilter(kBase, 0, 0));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].second, job.exclude[2]);
}

// Both ends of a range belong to it: with dates 1000 to 2000, the times 1000 and 2000 pass while
// 999 and 2001 do not. "No limit" is 0 for dates but -1 for sizes, where 0 is a real value. Each
// row also states which flag its limits must set.
TEST(Filter, DateAndSizeLimitsApplyToFilesOnly) {
  struct {
    int64_t fromDate, toDate, minSize, maxSize;
    uint32_t flags;
    bool isDir;
    int64_t time, size;
    int result;
  } cases[] = {
      {1000, 2000, -1, -1, FF_DATE, false, 999, 5, 1},
      {1000, 2000, -1, -1, FF_DATE, false, 1000, 5, 2},
      {1000, 2000, -1, -1, FF_DATE, false, 2000, 5, 2},
      {1000, 2000, -1, -1, FF_DATE, false, 2001, 5, 1},
      {1000, 2000, -1, -1, FF_DATE, true, 1, 5, 2},        // never a directory
      {1000, 0, -1, -1, FF_DATE, false, LLONG_MAX, 5, 2},  // toDate 0: no upper bound
      {0, 2000, -1, -1, FF_DATE, false, -5000, 5, 2},      // fromDate 0: none, even before 1601
      {0, 0, 10, -1, FF_SIZE, false, kTime, 9, 1},
      {0, 0, 10, -1, FF_SIZE, false, kTime, 10, 2},
      {0, 0, 10, -1, FF_SIZE, false, kTime, LLONG_MAX, 2},  // maxSize -1: no upper bound
      {0, 0, -1, 100, FF_SIZE, false, kTime, 100, 2},
      {0, 0, -1, 100, FF_SIZE, false, kTime, 101, 1},
      {0, 0, 10, 100, FF_SIZE, true, kTime, 0, 2},  // never a directory
      {0, 0, -1, -1, 0, false, -1, -1, 2},          // no limits at all
  };
  for (auto& c : cases) {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.fromDate = c.fromDate;
    job.toDate = c.toDate;
    job.minSize = c.minSize;
    job.maxSize = c.maxSize;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
    EXPECT_EQ(f.filterFlags(), c.flags);
    // Without wildcards no depth stack is needed: the buffer is not even bound.
    wchar_t path[64] = L"/data/src/";
    // The 10 is the length of the base in the buffer, the 2 is a selected parent, and the final 0
    // is the source index.
    EXPECT_EQ(f.FilterCheck(path, 10, c.isDir ? kDir : 0, L"e", c.time, c.size, 2, 0), c.result)
        << c.fromDate << " " << c.toDate << " " << c.minSize << " " << c.maxSize << " " << c.time
        << " " << c.size;
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST(Filter, DateLimitAndPatternsTogether) {
  Recorder rec;
  JobFilters f(rec);
  FilterJob job;
  job.include = {L"*.txt"};
  job.fromDate = 1000;
  job.flags = kCase;
  f.SetJob(job, 1);
  ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
  Walk walk(f, kBase);
  // The same time is given to the directory "old" on the way, and it is entered even at 999. Only
  // the file itself is held to the limit of 1000.
  EXPECT_EQ(walk.Check(L"old/a.txt", 999), 1);
  EXPECT_EQ(walk.Check(L"old/a.txt", 1000), 2);
  EXPECT_EQ(walk.Check(L"old/", 1), 2);
}

TEST(Filter, SourceCopiedAsAWholeDirectoryIsItselfAnEntry) {
  // The source /data/src goes into the destination by name: its base is /data/src/, but its
  // own entry "src" is met one level above, where the depth stack begins.
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.include = {L"/sub/*.txt"};
    job.flags = kCase;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(L"/data/src/", 1, 0));
    Walk walk(f, L"/data/");
    EXPECT_EQ(walk.Check(L"src/"), FR_SELECTED);
    EXPECT_EQ(walk.Check(L"src/sub/a.txt"), 2);
    EXPECT_EQ(walk.Check(L"src/a.txt"), 1);
    EXPECT_EQ(walk.Check(L"src/sub/x/a.txt"), 1);
    EXPECT_TRUE(rec.errors.empty());
  }
  Recorder rec;
  JobFilters f(rec);
  FilterJob job;
  job.include = {L"/sub/*.txt", L"/docs/"};
  job.flags = kCase;
  f.SetJob(job, 1);
  ASSERT_TRUE(f.RegisterRegFilter(L"/data/src/", 1, 0));
  Walk walk(f, L"/data/");
  EXPECT_EQ(walk.Check(L"src/"), FR_PASSED);  // the root's own result
  EXPECT_EQ(walk.Check(L"src/docs/"), 2);
  EXPECT_EQ(walk.Check(L"src/sub/"), 1);
  EXPECT_EQ(walk.Check(L"src/x/"), 1);
  EXPECT_TRUE(rec.errors.empty());
}

TEST(Filter, SetsAreSharedOnlyWhenPatternsReadAlike) {
  // Without absolute patterns every source may use one set.
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.exclude = {L"/tmp/"};
    job.flags = kCase;
    f.SetJob(job, 2);
    ASSERT_TRUE(f.RegisterRegFilter(L"/data/a/", 0, 0));
    ASSERT_TRUE(f.RegisterRegFilter(L"/data/b/", 0, 1));
    EXPECT_TRUE(rec.Logged(L"already reg2("));
    // The index given to Walk tells FilterCheck which source's set to use; both sources get the
    // same answer from the shared one.
    EXPECT_EQ(Walk(f, L"/data/b/", 1).Check(L"tmp/"), 1);
    EXPECT_EQ(Walk(f, L"/data/a/", 0).Check(L"tmp/"), 1);
  }
  // A pattern absolute under the second base only: the first set read it as rooted, so the
  // second source needs a set of its own.
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.exclude = {L"/data/b/tmp/"};
    job.flags = kCase;
    f.SetJob(job, 2);
    ASSERT_TRUE(f.RegisterRegFilter(L"/data/a/", 0, 0));
    EXPECT_FALSE(f.hasAbsolutePattern());
    ASSERT_TRUE(f.RegisterRegFilter(L"/data/b/", 0, 1));
    EXPECT_FALSE(rec.Logged(L"already reg2("));
    EXPECT_TRUE(f.hasAbsolutePattern());
    EXPECT_EQ(Walk(f, L"/data/b/", 1).Check(L"tmp/"), 1);
    // For the first source the pattern is rooted at its own base and means /data/a/data/b/tmp/, so
    // a plain tmp/ there stays selected.
    EXPECT_EQ(Walk(f, L"/data/a/", 0).Check(L"tmp/"), 2);
  }
  // Registering a source again keeps its set while the depth is the same, and makes a new one
  // when it changed.
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.include = {L"/x/"};
    job.flags = kCase;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
    EXPECT_TRUE(rec.Logged(L"already reg("));
    // Only the depth differs from the earlier registrations. A set made for depth 0 would look for
    // x at the wrong level once the walk starts at /data/.
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 1, 0));
    EXPECT_TRUE(rec.Logged(L"reset reg(0)\n"));
    EXPECT_EQ(Walk(f, L"/data/").Check(L"src/x/"), 2);
  }
}

TEST(Filter, DepthStackMisuseIsAnInternalError) {
  Recorder rec;
  JobFilters f(rec);
  FilterJob job;
  job.include = {L"*.txt"};
  f.SetJob(job, 1);
  ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
  std::vector<wchar_t> bound(100), other(100);
  f.BindPathBuffer(FP_DST, bound.data(), bound.size());
  // The stack now has one entry, at length 10. The failing calls that follow must leave it like
  // that, because the last part of the test continues with it.
  f.ResetDepth(bound.data(), 10);

  EXPECT_FALSE(f.PushDepth(other.data(), 20));   // not one of the bound buffers
  EXPECT_FALSE(f.PushDepth(bound.data(), 10));   // not past the top
  EXPECT_FALSE(f.PushDepth(bound.data(), 101));  // past the buffer
  f.PopDepth(bound.data());                      // the base entry stays
  // Three checks that must leave the entry out: a buffer that was never bound, source 7 in a job
  // with one source, and length 95, where the five characters of a.txt fill the buffer to 100 and
  // leave no place for an ending null.
  EXPECT_EQ(f.FilterCheck(other.data(), 10, 0, L"a.txt", kTime, 1, 2, 0), FR_LEFT_OUT);
  EXPECT_EQ(f.FilterCheck(bound.data(), 10, 0, L"a.txt", kTime, 1, 2, 7), FR_LEFT_OUT);
  EXPECT_EQ(f.FilterCheck(bound.data(), 95, 0, L"a.txt", kTime, 1, 2, 0), FR_LEFT_OUT);
  // Three refused pushes, one pop at the base entry and three refused checks make seven.
  EXPECT_EQ(rec.errors.size(), 7u);
  for (auto& e : rec.errors) EXPECT_NE(e.first.find(L"(internal error)"), std::wstring::npos);

  rec.errors.clear();
  // The stack still works after the errors: 12 is above the top of 10, and the pop returns to 10,
  // where the check then succeeds.
  EXPECT_TRUE(f.PushDepth(bound.data(), 12));
  f.PopDepth(bound.data());
  EXPECT_EQ(f.FilterCheck(bound.data(), 10, 0, L"a.txt", kTime, 1, 2, 0), FR_SELECTED);
  EXPECT_EQ(std::wstring(bound.data() + 10), L"a.txt");  // the name stands in the buffer
  EXPECT_TRUE(rec.errors.empty());
}

TEST(Filter, AVeryLongNameIsCheckedInOnePass) {
  const std::wstring as(100000, L'a');
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    // Patterns with many stars over a long run of the same letter are the costly case for a
    // matcher that backtracks, since every star can end at any of the 100,000 letters.
    job.include = {L"a*a*a*a*a*x", L"sub/*[!a]"};
    job.exclude = {L"*a*a*a*a*a*a*y"};
    job.flags = kCase;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
    Walk walk(f, kBase, 0, 250000);
    EXPECT_EQ(walk.Check(as + L"x"), 2);
    EXPECT_EQ(walk.Check(as), 1);
    EXPECT_EQ(walk.Check(as + L"y"), 1);
    EXPECT_EQ(walk.Check(L"sub/" + as + L"b"), 2);
    EXPECT_EQ(walk.Check(L"sub/" + as), 1);
    EXPECT_TRUE(rec.errors.empty());
  }
  {
    Recorder rec;
    JobFilters f(rec);
    FilterJob job;
    job.include = {L"/deep/*.txt/"};
    job.flags = kCase;
    f.SetJob(job, 1);
    ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
    // The longest path here holds two of the long names: 10 for the base, 5 for "deep/", 100,005
    // for the directory and 100,001 for the file make 200,021 characters, which fits into 250,000.
    Walk walk(f, kBase, 0, 250000);
    EXPECT_EQ(walk.Check(L"deep/" + as + L".txt/" + as + L"b"), 2);
    EXPECT_EQ(walk.Check(L"deep/" + as + L"/"), 1);
    EXPECT_EQ(walk.Check(as + L"/"), 1);
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST(Filter, NoFiltersSelectEverything) {
  Recorder rec;
  JobFilters f(rec);
  f.SetJob(FilterJob{}, 1);
  ASSERT_TRUE(f.RegisterRegFilter(kBase, 0, 0));
  EXPECT_EQ(f.filterFlags(), 0u);
  wchar_t path[16] = L"/";
  // With no filter bits set, the answer does not depend on the other arguments: the buffer is not
  // bound, the parent was only passed through, and source 5 does not exist in this job of one
  // source.
  EXPECT_EQ(f.FilterCheck(path, 1, 0, L"anything", -1, -1, 3, 5), FR_SELECTED);
}

}  // namespace
