#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/settings_store.h"
#include "platform/shared_memory.h"
#include "tests/support/ini_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string Build(const TInifile& ini) {
  std::string text;
  EXPECT_TRUE(ini.BuildText(&text));
  return text;
}

std::string Reparse(std::string_view text) {
  TInifile ini;
  ini.Parse(text);
  return Build(ini);
}

std::string Get(TInifile& ini, const char* section, const char* key, bool* found = nullptr) {
  ini.SelectSection(section);
  std::string v;
  bool f = ini.GetString(key, &v);
  if (found) *found = f;
  return v;
}

using inifixture::ReadFile;
using inifixture::WriteFile;

class TempDir : public inifixture::TempDir {
 public:
  TempDir() : inifixture::TempDir("ini_test") {}
};

// --- Syntax ---------------------------------------------------------------------------------

TEST(IniSyntax, LineEndsAndByteOrderMarkReadTheSame) {
  const std::string expected = ";c\nroot=\"r\"\n[main]\na=\"1\"\nb=\"2\"\n";
  const char* variants[] = {
      ";c\nroot=r\n[main]\na=1\nb=2\n",
      "\xEF\xBB\xBF;c\r\nroot=r\r\n[main]\r\na=1\r\nb=2\r\n",
      ";c\rroot=r\r[main]\ra=1\rb=2",
      "\n\n;c\r\n\r\n\rroot=r\n[main]\n\n\na=1\r\r\nb=2",
  };
  for (const char* v : variants) EXPECT_EQ(Reparse(v), expected) << v;
}

TEST(IniSyntax, WrittenFormKeepsOddLinesInPlace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Comments and arbitrary text between keys stay where they were, blanks included;
      // empty lines and blank-only lines do not come back.
      {"[s]\na=1\n; note\n   \n  free text here  \n# hash\nb=2\n",
       "[s]\na=\"1\"\n; note\n  free text here  \n# hash\nb=\"2\"\n"},
      // A quoted value keeps its inner blanks; text after the last quote goes.
      {"k=  \"  two blanks  \" trailing", "k=\"  two blanks  \"\n"},
      // Inner quotes stay: the value runs to the last quote of the line.
      {"k=\"a\"b\"", "k=\"a\"b\"\n"},
      // Key and value are trimmed of blanks and tabs.
      {" \tkey \t=\t value with inner  blanks \t", "key=\"value with inner  blanks\"\n"},
      // Nothing after '=' and a lone quote make verbatim lines.
      {"k=\nq=\"open", "k=\nq=\"open\n"},
      // Lines that do not start with a letter or digit are verbatim, '=' or not.
      {"_x=1\n-y=2\n=z\nnoequals", "_x=1\n-y=2\n=z\nnoequals\n"},
      // A header without ']' is verbatim; the name runs to the last ']'.
      {"[open\n[a]b] tail\nk=v", "[open\n[a]b]\nk=\"v\"\n"},
      // A repeated key keeps the first place and takes the later value.
      {"[s]\na=1\nb=2\nA=3", "[s]\na=\"3\"\nb=\"2\"\n"},
      // Sections without entries are not written.
      {"[empty]\n[s]\nk=v\n[empty2]", "[s]\nk=\"v\"\n"},
      // Digits start keys too.
      {"0=zero", "0=\"zero\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reparse(c.in), c.out) << c.in;
}

// A hand-written line that begins with the bytes of a byte-order mark keeps them through any
// number of saves, also when it becomes the first line written.
TEST(IniSyntax, LineBeginningLikeAByteOrderMarkKeepsItsBytes) {
  const char* inputs[] = {"\n\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBFtext\nk=v",
                          "\r\n\xEF\xBB\xBF[s]\n[s]\nk=v"};
  for (const char* in : inputs) {
    TInifile first;
    first.Parse(in);
    ASSERT_FALSE(first.Section(0)->Entries().empty()) << in;
    const std::string line = first.Section(0)->Entries()[0].value;
    const std::string once = Build(first);
    EXPECT_EQ(Reparse(once), once) << in;
    TInifile again;
    again.Parse(once);
    ASSERT_FALSE(again.Section(0)->Entries().empty()) << in;
    EXPECT_EQ(again.Section(0)->Entries()[0].value, line) << in;
  }
  // Without such a line no mark is written.
  EXPECT_EQ(Reparse("\xEF\xBB\xBF; c\n"), "; c\n");
}

TEST(IniSyntax, QuotedValuesReadBackExactly) {
  TInifile ini;
  ini.Parse("k=  \"  x  \" after\nempty=\"\"\nbare=\nn=\"\"\n");
  bool found = false;
  EXPECT_EQ(Get(ini, "", "k"), "  x  ");
  EXPECT_EQ(Get(ini, "", "empty", &found), "");
  EXPECT_TRUE(found);
  Get(ini, "", "bare", &found);
  EXPECT_FALSE(found);
  ini.SelectSection("");
  EXPECT_EQ(ini.GetNumber("n", 77), 77);     // empty value reads as the default
  EXPECT_EQ(ini.GetNumber("bare", 78), 78);  // absent
  // Values PutText stores come back unchanged after a write and a reload.
  const char* values[] = {"",          "  both ends  ", "\"quoted\"",  "a\"b",
                          "tab\there", "=eq=",          "\xff\xfe raw"};
  TInifile w;
  w.SelectSection("s");
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
    ASSERT_EQ(w.PutText(("v" + std::to_string(i)).c_str(), values[i]), 1) << i;
  }
  TInifile r;
  r.Parse(Build(w));
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
    EXPECT_EQ(Get(r, "s", ("v" + std::to_string(i)).c_str()), values[i]) << i;
  }
}

TEST(IniSyntax, DuplicateSectionsStayButLookupsFindTheFirst) {
  TInifile ini;
  ini.Parse("[main]\na=1\n[other]\nx=1\n[MAIN]\na=2\nb=3\n");
  bool found = true;
  EXPECT_EQ(Get(ini, "main", "a"), "1");
  Get(ini, "main", "b", &found);
  EXPECT_FALSE(found);
  ini.SelectSection("main");
  ini.PutText("c", "4");
  EXPECT_EQ(Build(ini), "[main]\na=\"1\"\nc=\"4\"\n[other]\nx=\"1\"\n[MAIN]\na=\"2\"\nb=\"3\"\n");
  EXPECT_EQ(ini.RemoveSection("Main"), 1);  // removes the first only
  EXPECT_EQ(Get(ini, "main", "a"), "2");
}

TEST(IniSyntax, OverLongEntriesAreDropped) {
  std::string longest(kMaxEntryLen - 1, 'v');  // "k" + value = the limit
  std::string tooLong(kMaxEntryLen, 'v');
  std::string text = "k=" + longest + "\nl=" + tooLong + "\n;" + std::string(kMaxEntryLen, 'c') +
                     "\n;" + std::string(kMaxEntryLen - 1, 'c') + "\n";
  static std::vector<std::string> lines;
  lines.clear();
  SetDebugSink([](const char* line, size_t len) { lines.emplace_back(line, len); });
  TInifile ini;
  ini.Parse(text);
  SetDebugSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);  // the long key line and the long comment
  EXPECT_NE(lines[0].find("]: Too long entry in TIniSection::AddKey\n"), std::string::npos)
      << lines[0];
  bool found = false;
  EXPECT_EQ(Get(ini, "", "k", &found).size(), longest.size());
  Get(ini, "", "l", &found);
  EXPECT_FALSE(found);
  ASSERT_EQ(ini.Section(0)->Entries().size(), 2u);  // k and the shorter comment
  EXPECT_EQ(ini.Section(0)->Entries()[1].value.size(), kMaxEntryLen);

  ini.SelectSection("s");
  EXPECT_EQ(ini.PutText("k", longest.c_str()), 1);
  EXPECT_EQ(ini.PutText("kk", longest.c_str()), 0);
  EXPECT_EQ(Get(ini, "s", "k").size(), longest.size());
}

TEST(IniSyntax, PutTextRefusesWhatCouldNotBeReadBack) {
  TInifile ini;
  EXPECT_EQ(ini.PutText("k", "v"), 0);  // no current section
  ini.SelectSection("s");
  struct Case {
    const char* key;
    const char* value;
  } refused[] = {{"k", "line\nbreak"}, {"k", "cr\rhere"}, {"_k", "v"}, {"a=b", "v"},
                 {" k", "v"},          {"k ", "v"},       {"", "v"},   {"k\n", "v"}};
  for (const Case& c : refused)
    EXPECT_EQ(ini.PutText(c.key, c.value), 0) << c.key << "|" << c.value;
  EXPECT_EQ(Build(ini), "");
  EXPECT_FALSE(ini.SelectSection("bad\nname"));
  EXPECT_EQ(ini.PutText("k", "v"), 0);
}

TEST(IniSyntax, SectionAndKeyOperations) {
  TInifile ini;
  ini.SelectSection("A");  // stays empty ...
  ini.SelectSection("B");  // ... and is dropped here
  ini.PutText("x", "1");
  ini.SelectSection("a");  // a new A, at the end
  ini.PutText("ini_version", "2");
  EXPECT_EQ(ini.SectionCount(), 3);  // root, B, A
  ini.SelectSection("b");
  ini.PutText("y", "2");
  ini.PutText("ini_version", "2");
  ini.PutNumber("n", -5);
  ini.PutNumber64("big", -9000000000000000000LL);
  ini.MoveKeyToFront();
  EXPECT_EQ(Build(ini),
            "[B]\nini_version=\"2\"\nx=\"1\"\ny=\"2\"\nn=\"-5\"\nbig=\"-9000000000000000000\"\n"
            "[a]\nini_version=\"2\"\n");
  EXPECT_EQ(ini.GetNumber64("big", 0), -9000000000000000000LL);
  EXPECT_EQ(ini.RemoveKey("Y"), 1);
  EXPECT_EQ(ini.RemoveKey("y"), 0);
  // Lookups still find every key where it is after entries moved and went.
  EXPECT_EQ(ini.GetNumber("N", 0), -5);
  EXPECT_EQ(ini.PutText("N", "6"), 1);
  EXPECT_EQ(Build(ini),
            "[B]\nini_version=\"2\"\nx=\"1\"\nn=\"6\"\nbig=\"-9000000000000000000\"\n"
            "[a]\nini_version=\"2\"\n");
  EXPECT_EQ(ini.PutText("x", nullptr), 1);  // null value removes
  EXPECT_EQ(ini.RemoveSection("nothing"), 0);
  EXPECT_EQ(ini.RemoveSection("B"), 1);
  EXPECT_EQ(ini.PutText("k", "v"), 0);  // the current section is gone
  EXPECT_EQ(Build(ini), "[a]\nini_version=\"2\"\n");
}

// Selecting the current section by its own name keeps it, also while it is still empty (an
// empty current section is dropped when another is selected).
TEST(IniSyntax, SelectingTheCurrentSectionByItsOwnName) {
  TInifile ini;
  ASSERT_TRUE(ini.SelectSection("fresh"));
  ASSERT_TRUE(ini.SelectSection(ini.CurrentSection()->name.c_str()));
  ASSERT_NE(ini.CurrentSection(), nullptr);
  EXPECT_EQ(ini.CurrentSection()->name, "fresh");
  EXPECT_EQ(ini.SectionCount(), 2);
  EXPECT_EQ(ini.PutText("k", "v"), 1);
  EXPECT_EQ(Build(ini), "[fresh]\nk=\"v\"\n");
}

TEST(IniSyntax, GetTextAndNumbers) {
  TInifile ini;
  std::string v150(150, 'x');
  ini.Parse("v=" + v150 + "\nn1=  42abc\nn2=-17\nn3=abc\nn4=+8\nn5=99999999999\n");
  ini.SelectSection("");
  char buf[200];
  int notFound = -1;
  EXPECT_EQ(ini.GetText("v", buf, 100, "", &notFound), 99);
  EXPECT_EQ(std::string(buf), std::string(99, 'x'));
  EXPECT_EQ(notFound, 0);
  EXPECT_EQ(ini.GetText("none", buf, 100, "dflt", &notFound), 4);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(notFound, 1);
  EXPECT_EQ(ini.GetText("v", buf, 1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ini.GetNumber("n1", 0), 42);
  EXPECT_EQ(ini.GetNumber("n2", 0), -17);
  EXPECT_EQ(ini.GetNumber("n3", 5), 0);
  EXPECT_EQ(ini.GetNumber("n4", 0), 8);
  EXPECT_EQ(ini.GetNumber64("n5", 0), 99999999999LL);
  EXPECT_EQ(ini.GetNumber("none", 12), 12);
}

// --- Files ----------------------------------------------------------------------------------

TEST(IniFile, MissingFileLoadsEmptyAndSaveCreatesIt) {
  TempDir dir;
  const std::wstring path = dir.W("t.ini");
  TInifile ini;
  EXPECT_EQ(ini.LoadFile(path), 0);
  EXPECT_TRUE(plat::Is(ini.LastLoadError(), plat::ERROR_FILE_NOT_FOUND));
  ini.SelectSection("main");
  ini.PutText("k", "v");
  ASSERT_EQ(ini.WriteIni(), 1);
  EXPECT_EQ(ReadFile(dir.path() / "t.ini"), "[main]\nk=\"v\"\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "t.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "t.ini.tmp"));
}

TEST(IniFile, HandEditsSurviveALoadAndSave) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  WriteFile(p,
            "\xEF\xBB\xBF; my settings\r\n[main]\r\nbufsize=256\r\nunknown_key = keep me\r\n"
            "  # indented comment\r\n\r\n[mine]\r\nx=\"y\" z\r\n");
  TInifile ini;
  ASSERT_EQ(ini.LoadFile(dir.W("t.ini")), 1);
  ini.SelectSection("main");
  ini.PutNumber("bufsize", 512);
  ini.PutText("new", "1");
  ASSERT_EQ(ini.WriteIni(), 1);
  EXPECT_EQ(
      ReadFile(p),
      "; my settings\n[main]\nbufsize=\"512\"\nunknown_key=\"keep me\"\n  # indented comment\n"
      "new=\"1\"\n[mine]\nx=\"y\"\n");
  // A second round changes nothing.
  TInifile again;
  ASSERT_EQ(again.LoadFile(dir.W("t.ini")), 1);
  ASSERT_EQ(again.WriteIni(), 1);
  EXPECT_EQ(
      ReadFile(p),
      "; my settings\n[main]\nbufsize=\"512\"\nunknown_key=\"keep me\"\n  # indented comment\n"
      "new=\"1\"\n[mine]\nx=\"y\"\n");
}

// A save that would write the bytes the file holds leaves the file as it is (the same inode,
// not a replacement); one that changes anything replaces it.
TEST(IniFile, SavingWhatTheFileHoldsLeavesItAlone) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  WriteFile(p, "[main]\nk=\"v\"\n");
  struct stat before, after;
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  TInifile ini;
  ASSERT_EQ(ini.LoadFile(dir.W("t.ini")), 1);
  ASSERT_EQ(ini.WriteIni(), 1);
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ini.SelectSection("main");
  ini.PutText("k", "w");
  ASSERT_EQ(ini.WriteIni(), 1);
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(p), "[main]\nk=\"w\"\n");
}

TEST(IniFile, SaveKeepsModeAndReplacesTheTargetOfALink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "t.ini";
  WriteFile(target, "a=1\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, dir.path() / "link.ini");
  TInifile ini;
  ASSERT_EQ(ini.LoadFile(dir.W("link.ini")), 1);
  ini.SelectSection("");
  ini.PutText("a", "2");
  ASSERT_EQ(ini.WriteIni(), 1);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.ini"));
  EXPECT_EQ(ReadFile(target), "a=\"2\"\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "t.ini.tmp"));
}

TEST(IniFile, LockFileIsNamedAfterTheFileAndGoneWhenReleased) {
  const std::wstring path = L"/some/dir/My Settings.ini";
  const std::wstring lock = TInifile::LockPath(path);
  const std::wstring dir = plat::UserRuntimeDir() + L"/";
  ASSERT_EQ(lock.compare(0, dir.size(), dir), 0);
  const std::wstring name = lock.substr(dir.size());
  EXPECT_EQ(name.compare(0, 16, L"My Settings.ini_"), 0);
  EXPECT_EQ(name.substr(name.size() - 5), L".lock");
  EXPECT_NE(TInifile::LockPath(L"/other/My Settings.ini"), lock);  // the hash covers the path
  EXPECT_EQ(TInifile::LockPath(path), lock);

  TempDir tmp;
  TInifile ini;
  ini.LoadFile(tmp.W("x.ini"));
  ini.SelectSection("s");
  ini.PutText("k", "v");
  ASSERT_EQ(ini.WriteIni(), 1);
  // The lock file lives only while the lock is held: the runtime directory does not keep one
  // for every settings location ever used.
  EXPECT_FALSE(fs::exists(utf::Encode(TInifile::LockPath(tmp.W("x.ini")))));
}

TEST(IniFile, UnreadableFileIsNeverReplaced) {
  TempDir dir;
  const fs::path p = dir.path() / "fifo.ini";
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  TInifile ini;
  EXPECT_EQ(ini.LoadFile(dir.W("fifo.ini")), 0);  // returns at once, no hang
  EXPECT_FALSE(plat::Is(ini.LastLoadError(), plat::ERROR_FILE_NOT_FOUND));
  ini.SelectSection("main");
  ini.PutText("k", "v");
  EXPECT_EQ(ini.WriteIni(), 0);
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(IniFile, TextOverTheLimitIsNotWritten) {
  TempDir dir;
  const fs::path p = dir.path() / "big.ini";
  WriteFile(p, "[main]\nkeep=1\n");
  TInifile ini;
  ASSERT_EQ(ini.LoadFile(dir.W("big.ini")), 1);
  ini.SelectSection("bulk");
  std::string value(60000, 'x');
  for (int i = 0; i * 60000 < static_cast<int>(kMaxIniText) + 60000; ++i) {
    ASSERT_EQ(ini.PutText(("k" + std::to_string(i)).c_str(), value.c_str()), 1);
  }
  std::string text;
  EXPECT_FALSE(ini.BuildText(&text));
  EXPECT_EQ(ini.WriteIni(), 0);
  EXPECT_EQ(ReadFile(p), "[main]\nkeep=1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "big.ini.tmp"));
}

TEST(IniFile, FullDiskLeavesTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const fs::path p = mnt / "t.ini";
  WriteFile(p, "[main]\nold=1\n");
  TInifile ini;
  ASSERT_EQ(ini.LoadFile(utf::Decode(p.string())), 1);
  ini.SelectSection("bulk");
  std::string value(60000, 'y');
  for (int i = 0; i < 8; ++i) ini.PutText(("k" + std::to_string(i)).c_str(), value.c_str());
  EXPECT_EQ(ini.WriteIni(), 0);
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_DISK_FULL));
  EXPECT_EQ(ReadFile(p), "[main]\nold=1\n");
  EXPECT_FALSE(fs::exists(mnt / "t.ini.tmp"));
}

// --- Processes ------------------------------------------------------------------------------

// A file whose every key names the save that wrote it, so a torn or mixed file shows.
void FillStamped(TInifile* ini, const std::string& stamp, int keys, size_t valueLen) {
  ini->SelectSection("head");
  ini->PutText("stamp", stamp.c_str());
  ini->SelectSection("data");
  std::string pad(valueLen, 'p');
  for (int i = 0; i < keys; ++i) {
    ini->PutText(("k" + std::to_string(i)).c_str(), (stamp + ":" + pad).c_str());
  }
  ini->SelectSection("tail");
  ini->PutText("stamp", stamp.c_str());
}

// Empty when the text is one complete stamped file with the given number of keys, else what
// is wrong with it.
std::string CheckStamped(const std::string& text, int keys) {
  TInifile ini;
  ini.Parse(text);
  bool found = false;
  std::string stamp = Get(ini, "head", "stamp", &found);
  if (!found) return "no head stamp";
  if (Get(ini, "tail", "stamp") != stamp) return "tail stamp differs from " + stamp;
  ini.SelectSection("data");
  for (int i = 0; i < keys; ++i) {
    std::string v;
    if (!ini.GetString(("k" + std::to_string(i)).c_str(), &v))
      return "key " + std::to_string(i) + " missing";
    if (v.compare(0, stamp.size() + 1, stamp + ":") != 0)
      return "key " + std::to_string(i) + " mixed";
  }
  return "";
}

// Runs body in a child process that ends with _exit (never returning into the test runner).
pid_t Spawn(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

TEST(IniProcesses, ConcurrentSaversNeverLeaveATornFile) {
  TempDir dir;
  const std::wstring path = dir.W("shared.ini");
  constexpr int kKeys = 200;
  constexpr int kRounds = 150;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    children.push_back(Spawn([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        TInifile ini;
        ini.LoadFile(path);
        FillStamped(&ini, std::to_string(c) + "-" + std::to_string(r), kKeys, 100 + 50 * c);
        if (ini.WriteIni() != 1) _exit(2);
      }
    }));
  }
  int reads = 0;
  std::vector<std::string> problems;
  auto alive = [&] {
    for (pid_t& pid : children) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) return true;
    }
    return false;
  };
  bool running = true;
  while (running) {
    running = alive();
    std::string text;
    // Half the reads take the lock, half read the bytes behind everyone's back: a rename
    // keeps even those whole.
    if (reads % 2 == 0) {
      if (!plat::ReadWholeFile(path, &text)) continue;
      std::string why = CheckStamped(text, kKeys);
      if (!why.empty()) problems.push_back(why);
    } else {
      TInifile ini;
      if (!ini.LoadFile(path)) continue;
      std::string built;
      ini.BuildText(&built);
      std::string why = CheckStamped(built, kKeys);
      if (!why.empty()) problems.push_back(why);
    }
    ++reads;
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " bad reads, first: " << problems[0];
  EXPECT_GT(reads, 0);
  std::string text;
  ASSERT_TRUE(plat::ReadWholeFile(path, &text));
  EXPECT_EQ(CheckStamped(text, kKeys), "");
}

TEST(IniProcesses, KilledSaverLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const std::wstring path = dir.W("killed.ini");
  constexpr int kKeys = 400;  // about 8 MiB per save
  std::mt19937 rng(12345);
  bool existed = false;
  for (int round = 0; round < 30; ++round) {
    pid_t pid = Spawn([&] {
      TInifile ini;
      ini.LoadFile(path);
      for (int r = 0;; ++r) {
        FillStamped(&ini, std::to_string(round) + "-" + std::to_string(r), kKeys, 20000);
        ini.WriteIni();
      }
    });
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 100));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string text;
    if (!plat::ReadWholeFile(path, &text)) {
      EXPECT_FALSE(existed) << "the file vanished in round " << round;
      continue;
    }
    existed = true;
    EXPECT_EQ(CheckStamped(text, kKeys), "") << "round " << round;
  }
}

}  // namespace
