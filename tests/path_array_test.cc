/*
 * Pins down how PathArray merges, orders, copies and joins paths. AddPath reduces a path to a key,
 * and a path whose key is already present replaces the stored spelling in place instead of adding
 * an entry. How the key is made depends on the list's flags and on a process-wide case switch, so
 * the fixture saves that switch before a test and puts it back afterwards. The joining tests go
 * through a helper that also watches the end of the output buffer.
 */
#include "foundation/path_array.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Restores the process-wide case switch whatever a test does with it.
class PathArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = CaseSensitivePaths(); }
  void TearDown() override { SetCaseSensitivePaths(saved); }
  bool saved = true;
};

// Joins into a buffer eight characters longer than outSize and filled with '#', so a write just
// past the permitted size shows up as a changed cell instead of corrupting memory. The text is
// read up to its terminator, which JoinPaths has to write even when it returns -1.
std::wstring Join(const PathArray& pa, int outSize, const wchar_t* sep, const wchar_t* quote,
                  bool trailing, int* result) {
  std::wstring buf(static_cast<size_t>(outSize) + 8, L'#');
  *result = pa.JoinPaths(buf.data(), outSize, sep, quote, trailing);
  EXPECT_EQ(buf[static_cast<size_t>(outSize)], L'#') << "wrote past outSize";
  return std::wstring(buf.c_str());
}

TEST_F(PathArrayTest, CaseSensitiveFromStartUp) { EXPECT_TRUE(CaseSensitivePaths()); }

TEST_F(PathArrayTest, DuplicateRules) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool caseSensitive;
    const wchar_t* first;
    const wchar_t* second;
    int secondResult;  // 1 = a second entry, 0 = merged into the first
  } cases[] = {
      {"names differing in case are different files", 0, true, L"/a/Readme", L"/a/README", 1},
      {"case-insensitive list merges them", 0, false, L"/a/Readme", L"/a/README", 0},
      {"exact duplicate", 0, true, L"/a/b", L"/a/b", 0},
      {"trailing slash is part of the key", 0, true, L"/a/dir", L"/a/dir/", 1},
      {"trailing slash ignored", PathArray::ignoreTrailingSeparator, true, L"/a/dir", L"/a/dir/",
       0},
      {"backslash is a name character", PathArray::ignoreTrailingSeparator, true, L"/a/dir",
       L"/a/dir\\", 1},
      {"duplicates allowed", PathArray::allowDuplicates, true, L"/a/b", L"/a/b", 1},
      {"non-ASCII case", 0, false, L"/\u00e9t\u00e9", L"/\u00c9T\u00c9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the first AddPath, because the switch decides how keys are made and so has to be
    // the same for both paths.
    SetCaseSensitivePaths(c.caseSensitive);
    PathArray pa(c.flags);
    ASSERT_EQ(pa.AddPath(c.first), 1);
    EXPECT_EQ(pa.AddPath(c.second), c.secondResult);
    ASSERT_EQ(pa.Count(), 1 + c.secondResult);
    if (c.secondResult == 0) {
      // The entry keeps its place and shows the latest spelling.
      EXPECT_STREQ(pa.Path(0), c.second);
      EXPECT_EQ(pa.Obj(0)->EndsWithSeparator(), std::wstring(c.second).back() == L'/');
    } else {
      EXPECT_STREQ(pa.Path(0), c.first);
      EXPECT_STREQ(pa.Path(1), c.second);
    }
  }
}

TEST_F(PathArrayTest, EntriesKeepOrderAndKeys) {
  SetCaseSensitivePaths(false);
  PathArray pa(PathArray::ignoreTrailingSeparator);
  EXPECT_EQ(pa.AddPath(nullptr), 0);
  EXPECT_EQ(pa.AddPath(L""), 0);
  EXPECT_EQ(pa.Count(), 0);

  // More than one growth step of the item array, and a duplicate in the middle.
  for (int i = 0; i < 250; i++) ASSERT_EQ(pa.AddPath((L"/src/f" + std::to_wstring(i)).c_str()), 1);
  // Differs from the stored /src/f117 in case and by a trailing slash; both disappear in the key,
  // so entry 117 is respelled and the count stays at 250.
  EXPECT_EQ(pa.AddPath(L"/SRC/F117/"), 0);
  ASSERT_EQ(pa.Count(), 250);
  EXPECT_STREQ(pa.Path(117), L"/SRC/F117/");
  EXPECT_STREQ(pa.Obj(117)->Key(), L"/SRC/F117");
  EXPECT_TRUE(pa.Obj(117)->EndsWithSeparator());
  EXPECT_STREQ(pa.Path(249), L"/src/f249");
  EXPECT_STREQ(pa.Obj(249)->Key(), L"/SRC/F249");
  EXPECT_EQ(pa.Path(250), nullptr);
  EXPECT_EQ(pa.Path(-1), nullptr);

  // A key that is only the root.
  EXPECT_EQ(pa.AddPath(L"/"), 1);
  // Dropping the trailing slash of "/" leaves an empty key, which is still a valid entry, unlike
  // the empty path refused above.
  EXPECT_STREQ(pa.Obj(250)->Key(), L"");

  // Copies are deep, keep order and flags, and still find duplicates.
  PathArray copy;
  // The target was built without flags, so the assignment has to bring ignoreTrailingSeparator
  // along with the entries.
  copy = pa;
  ASSERT_EQ(copy.Count(), 251);
  EXPECT_EQ(copy.Flags(), PathArray::ignoreTrailingSeparator);
  for (int i = 0; i < 251; i++) {
    ASSERT_STREQ(copy.Path(i), pa.Path(i));
    ASSERT_NE(copy.Path(i), pa.Path(i));
  }
  EXPECT_EQ(copy.AddPath(L"/src/f3"), 0);
  EXPECT_EQ(copy.Count(), 251);
  EXPECT_STREQ(pa.Path(3), L"/src/f3");
  copy = copy;  // self-assignment keeps everything
  EXPECT_EQ(copy.Count(), 251);
  EXPECT_STREQ(copy.Path(250), L"/");

  PathArray second(copy);
  EXPECT_EQ(second.Count(), 251);
  // Merges only if the copy constructor took over the flag as well, since the stored spelling has
  // no slash.
  EXPECT_EQ(second.AddPath(L"/src/f0/"), 0);
  pa.Reset();
  EXPECT_EQ(pa.Count(), 0);
  // A result of 1 shows that Reset emptied the lookup too: a stale key would make this path a
  // duplicate.
  EXPECT_EQ(pa.AddPath(L"/src/f0"), 1);
}

// A long list outgrows the table it started with: every entry is still found as a duplicate,
// in a copy too.
TEST_F(PathArrayTest, LongListsStillFindEveryDuplicate) {
  PathArray pa;
  // Twelve times the first bucket count, far beyond what the starting table was sized for.
  const int n = 4 * PathArray::kFirstBuckets * 3;
  for (int i = 0; i < n; i++) ASSERT_EQ(pa.AddPath((L"/d/f" + std::to_wstring(i)).c_str()), 1);
  PathArray copy(pa);
  for (PathArray* list : {&pa, &copy}) {
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(list->AddPath((L"/d/f" + std::to_wstring(i)).c_str()), 0) << i;
    }
    EXPECT_EQ(list->Count(), n);
    EXPECT_STREQ(list->Path(n - 1), (L"/d/f" + std::to_wstring(n - 1)).c_str());
  }
}

TEST_F(PathArrayTest, JoinPaths) {
  PathArray pa;
  pa.AddPath(L"/a b");
  pa.AddPath(L"/c");
  pa.AddPath(L"/d;e");
  // "\"/a b\"; /c; \"/d;e\"" is 6 + 2 + 2 + 2 + 6 = 18 characters.
  const std::wstring full = L"\"/a b\"; /c; \"/d;e\"";
  ASSERT_EQ(full.size(), 18u);

  // outSize counts the terminator, so 18 characters need 19. When the text does not fit, the
  // result is -1 and the buffer keeps the leading paths that fit whole, with no dangling
  // separator: at 18 the last path goes and "/a b"; /c remains.
  struct Case {
    const char* what;
    int outSize;
    // A path containing one of these characters is put in double quotes; null quotes nothing.
    const wchar_t* quote;
    bool trailing;
    int result;
    std::wstring text;
  } cases[] = {
      {"exact fit", 19, L" ;", false, 18, full},
      {"one character too small for the last path", 18, L" ;", false, -1, L"\"/a b\"; /c"},
      {"only blanks quote", 40, L" ", false, 16, L"\"/a b\"; /c; /d;e"},
      {"no quote characters", 40, nullptr, false, 14, L"/a b; /c; /d;e"},
      {"trailing separator", 21, L" ;", true, 20, full + L"; "},
      {"trailing separator needs its room", 20, L" ;", true, -1, L"\"/a b\"; /c"},
      {"only the first path fits", 7, L" ;", false, -1, L"\"/a b\""},
      {"not even the first path", 6, L" ;", false, -1, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    std::wstring text = Join(pa, c.outSize, L"; ", c.quote, c.trailing, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(text, c.text);
  }

  PathArray empty;
  int result = 0;
  // Room for the terminator alone is enough for an empty list: the trailing separator follows a
  // path, and there is none.
  EXPECT_EQ(Join(empty, 1, L"; ", nullptr, true, &result), L"");
  EXPECT_EQ(result, 0);
}

}  // namespace
