#include "settings/settings.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/job_spec.h"
#include "foundation/utf.h"
#include "tests/support/ini_fixture.h"

namespace fs = std::filesystem;

namespace {

using inifixture::ReadFile;
using inifixture::WriteFile;

// Fixes the name handed to the shared fixture, so that a test or a loop pass can declare a
// directory without arguments.
class TempDir : public inifixture::TempDir {
 public:
  TempDir() : inifixture::TempDir("settings_test") {}
};

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  // A null value clears the variable. The name is kept as a pointer and must outlive the object,
  // which string literals do; the old value is copied, because setenv may invalidate what getenv
  // returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which differs from set to an empty string: the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};

// The value of key in section of the file at p, or nullopt.
std::optional<std::string> FileKey(const fs::path& p, const char* section, const char* key) {
  // Parses the file afresh, so the answer comes from disk and not from a Settings object. A
  // missing key and a file that does not load both give nullopt; a key with an empty value gives
  // an empty string.
  TInifile ini;
  if (!ini.LoadFile(utf::Decode(p.string()))) return std::nullopt;
  ini.SelectSection(section);
  std::string v;
  if (!ini.GetString(key, &v)) return std::nullopt;
  return v;
}

// Loads the settings from dir/t.ini after writing text there (unless text is null).
void LoadWith(Settings* s, const TempDir& dir, const char* text) {
  // Null text leaves the directory as it is, which serves both for a first run without a file and
  // for reloading a saved one.
  if (text) WriteFile(dir.path() / "t.ini", text);
  // A failed ASSERT returns from this helper alone; the calling test still goes on.
  ASSERT_EQ(s->Load(dir.W().c_str(), nullptr, L"t.ini"), 1);
}

// One text per history list, in the order of the HIST_ indexes. They all differ, so two lists
// swapped on the way to disk and back would show.
const wchar_t* const kNineTexts[kHistoryCount] = {L"/src",     L"/dst",     L"/del", L"*.c", L"*.o",
                                                  L"20240101", L"20241231", L"1k",   L"1g"};

TEST(SettingsFile, FirstRunCreatesACompleteFile) {
  TempDir dir;
  Settings s;
  LoadWith(&s, dir, nullptr);
  const fs::path p = dir.path() / "t.ini";
  ASSERT_TRUE(fs::exists(p));
  const std::string text = ReadFile(p);
  // Searching backwards from position 0 can match just at the start, so this is a prefix check:
  // the section and the version come first.
  EXPECT_EQ(text.rfind("[main]\nini_version=\"2\"\n", 0), 0u) << text.substr(0, 80);
  // These keys are written even while they hold their defaults; those in the next loop stay out of
  // a new file.
  for (const char* key : {"bufsize", "max_ovlnum3", "max_history", "hash_mode3", "lastUpdCheck",
                          "filelog_flags", "win_pos", "status_font2", "hookurl", "speed_level"}) {
    EXPECT_TRUE(FileKey(p, "main", key)) << key;
  }
  for (const char* key :
       {"max_openfiles", "max_attrsize2", "default_copy_flags", "wait_lv", "priority", "logfile",
        "notate2", "cpuAffinity", "preAlloc2", "debug_flags", "recreate", "status_font"}) {
    EXPECT_FALSE(FileKey(p, "main", key)) << key;
  }
  EXPECT_EQ(FileKey(p, "main", "filelog_flags"), "3");
  EXPECT_EQ(FileKey(p, "main", "win_pos"), "-10000,-10000,-10000,-10000");
  // Histories are written to their full length of 10, as keys 0 to 9, with empty values for unused
  // places.
  EXPECT_EQ(FileKey(p, "src_history", "9"), "");
  EXPECT_FALSE(FileKey(p, "src_history", "10"));
  // Defaults in memory.
  EXPECT_EQ(s.default_copy_flags, static_cast<int64_t>(JF_CASE_SENSITIVE));
  EXPECT_EQ(s.bufsize, 512);
  EXPECT_EQ(s.max_attrsize2, 8192);
  EXPECT_EQ(s.hash_mode3, 6);
  // The value differs from run to run, so a lower bound stands in for an exact one.
  EXPECT_GT(s.lastUpdCheck, 1600000000);
  EXPECT_EQ(s.logPath, dir.W() + L"/Tarnwick.log");
  EXPECT_EQ(s.historyCapacity, 10);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SettingsFile, ValuesAreKeptInRangeOnReading) {
  struct Case {
    const char* main;
    int32_t Settings::*field;
    int32_t expected;
  } cases[] = {
      {"bufsize=1\nmax_ovlnum3=8\nmax_ovlsize=1", &Settings::bufsize, 17},
      {"bufsize=600\nmax_ovlnum3=8\nmax_ovlsize=1", &Settings::bufsize, 600},
      {"max_ovlnum3=0", &Settings::max_ovlnum3, 1},
      {"max_runnum=0", &Settings::max_runnum, 1},
      {"max_runnum=-4", &Settings::max_runnum, 1},
      {"max_runnum=3", &Settings::max_runnum, 3},
      {"max_ovlnum3=5000000", &Settings::max_ovlnum3, 1000000},
      {"max_ovlsize=5000", &Settings::max_ovlsize, 4095},
      {"max_ovlsize=-3", &Settings::max_ovlsize, 1},
      {"max_clustersize=1000", &Settings::max_clustersize, 16384},
      {"max_clustersize=4096", &Settings::max_clustersize, 4096},
      {"min_clustersize=100", &Settings::min_clustersize, 512},
      {"max_movesize=3", &Settings::max_movesize, 16},
      {"max_digestsize=15", &Settings::max_digestsize, 16},
      {"max_attrsize2=0\nmax_attrsize=1048576", &Settings::max_attrsize2, 8192},
      {"max_dirsize2=9000", &Settings::max_dirsize2, 9000},
      {"max_history=1001", &Settings::max_history, 10},
      {"max_history=-1", &Settings::max_history, 10},
      {"max_history=0", &Settings::max_history, 0},
      {"hash_mode2=2", &Settings::hash_mode3, 2},
      {"hash_mode2=3", &Settings::hash_mode3, 6},
      {"hash_mode3=4", &Settings::hash_mode3, 6},
      {"hash_mode3=7\nhash_mode2=1", &Settings::hash_mode3, 6},
      {"hash_mode3=0\nhash_mode2=2", &Settings::hash_mode3, 0},
      {"infoSpan2=3", &Settings::infoSpan2, 1},
      {"infoSpan2=2", &Settings::infoSpan2, 2},
      {"speed_level=fast", &Settings::speed_level, 0},   // not a number
      {"speed_level=\"\"", &Settings::speed_level, 11},  // empty: the default
      {"lcid=  1041xyz", &Settings::lcid, 1041},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Settings s;
    LoadWith(&s, dir, (std::string("[main]\nini_version=2\n") + c.main + "\n").c_str());
    EXPECT_EQ(s.*c.field, c.expected) << c.main;
  }
}

TEST(SettingsFile, TextKeys) {
  TempDir dir;
  Settings s;
  std::string longMap(80, 'm');
  LoadWith(&s, dir,
           ("[main]\nini_version=2\nwin_pos=10, -20\t30\nlogfile=my.log\ndriveMap=" + longMap +
            "\nhookurl=http://h/x?a=1\nstatus_font2=" + std::string(40, 'F') + "\n")
               .c_str());
  EXPECT_EQ(s.winPos[0], 10);
  EXPECT_EQ(s.winPos[1], -20);
  EXPECT_EQ(s.winPos[2], 30);
  EXPECT_EQ(s.winPos[3], -10000);
  EXPECT_EQ(s.logPath, dir.W() + L"/my.log");
  EXPECT_EQ(s.driveMap, std::string(63, 'm'));
  EXPECT_EQ(s.hookUrl, L"http://h/x?a=1");
  EXPECT_EQ(s.statusFont, std::wstring(31, L'F'));

  TempDir dir2;
  Settings t;
  LoadWith(&t, dir2, "[main]\nini_version=2\nlogfile=/var/log/twk.log\n");
  EXPECT_EQ(t.logPath, L"/var/log/twk.log");

  // A log name cut short would name another file: one too long is not used, and is said so.
  TempDir dir3;
  Settings u;
  const std::string longLog = "/var/log/" + std::string(251, 'l');  // 260 bytes
  LoadWith(&u, dir3, ("[main]\nini_version=2\nlogfile=" + longLog + "\n").c_str());
  EXPECT_EQ(u.logPath, dir3.W() + L"/Tarnwick.log");
  EXPECT_NE(u.LoadNotice().find(L"longer than 259 bytes"), std::wstring::npos) << u.LoadNotice();
  EXPECT_EQ(u.logFileKey, utf::Decode(longLog)) << "the value is kept as it was written";
}

// Loads a file edited by hand, changes fields of each kind, saves, and compares a second object
// with the first. The file must also keep what the program did not write, and a further save must
// not alter a byte.
TEST(SettingsFile, ReloadGivesTheSameSettingsAndHandEditsSurvive) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  WriteFile(p,
            "; written by hand\n[main]\nini_version=2\nmax_openfiles=100\nmy_own_key=keep\n"
            "# comment inside main\n[unknown]\nx=1\n");
  Settings s;
  LoadWith(&s, dir, nullptr);
  EXPECT_EQ(s.max_openfiles, 100);
  s.bufsize = 1024;
  s.speed_level = 3;
  s.cpuAffinity = 1;
  s.preAlloc2 = 0;
  s.notate2 = 5;
  // Needs more than 32 bits, so a narrower conversion on either way would lose it.
  s.nonbuf_minsize_ntfs2 = 1LL << 40;
  s.lastUpdCheck = 1700000000;
  s.winPos[0] = 1, s.winPos[1] = 2, s.winPos[2] = 3, s.winPos[3] = 4;
  s.hookUrl = L"https://example.invalid/hook";
  s.hookPost = L"{\"text\": \"%s\"}";
  s.statusFont = L"Mono \u00e9";
  s.driveMap = "AB";
  ASSERT_TRUE(s.AddHistory(kNineTexts));
  StoredJob job;
  job.title = L"Nightly";
  job.src = L"/home/u/\u00e4";
  job.dst = L"/backup/";
  job.cmd = L"sync";
  job.includeFilter = L"*.c";
  job.verify = 1;
  // Differs from the 1 that a stored job gets when the key is absent, so reading 0 back proves
  // that it was written.
  job.ignoreError = 0;
  ASSERT_EQ(s.AddJob(job), 1);
  // Puts the four built-in actions at 0 to 3, which is why the own action is expected at index 4
  // after the reload.
  s.EnsureBuiltInFinishActions();
  FinishAction own;
  own.title.Set(L"Beep");
  own.sound.Set(L"/usr/share/sounds/x.wav");
  own.cmd.Set(L"notify-send \"done\"");
  own.shutdownTime = 30;
  ASSERT_EQ(s.AddFinishAction(own), 1);
  ASSERT_EQ(s.Save(), 1);
  const std::string first = ReadFile(p);

  Settings r;
  LoadWith(&r, dir, nullptr);
  EXPECT_EQ(r.bufsize, 1024);
  EXPECT_EQ(r.speed_level, 3);
  EXPECT_EQ(r.cpuAffinity, 1);
  EXPECT_EQ(r.preAlloc2, 0);
  EXPECT_EQ(r.notate2, 5);
  EXPECT_EQ(r.nonbuf_minsize_ntfs2, 1LL << 40);
  EXPECT_EQ(r.lastUpdCheck, 1700000000);
  EXPECT_EQ(r.winPos[3], 4);
  EXPECT_EQ(r.hookUrl, s.hookUrl);
  EXPECT_EQ(r.hookPost, s.hookPost);
  EXPECT_EQ(r.statusFont, s.statusFont);
  EXPECT_EQ(r.driveMap, "AB");
  for (int k = 0; k < kHistoryCount; ++k) EXPECT_EQ(r.histories[k][0], kNineTexts[k]) << k;
  ASSERT_EQ(r.jobs.size(), 1u);
  EXPECT_EQ(r.jobs[0].src, job.src);
  EXPECT_EQ(r.jobs[0].includeFilter, L"*.c");
  EXPECT_EQ(r.jobs[0].verify, 1);
  EXPECT_EQ(r.jobs[0].ignoreError, 0);
  ASSERT_EQ(r.finishActions.size(), 5u);
  EXPECT_STREQ(r.finishActions[1].title.s(), L"Standby");
  EXPECT_EQ(r.finishActions[1].flags, 65u);
  EXPECT_EQ(r.finishActions[1].shutdownTime, 60);
  // -1 stands for no shutdown time and has to come back as such, not as 0.
  EXPECT_EQ(r.finishActions[0].shutdownTime, -1);
  EXPECT_STREQ(r.finishActions[4].cmd.s(), own.cmd.s());
  EXPECT_EQ(r.finishActions[4].shutdownTime, 30);
  // Unknown keys, keys the program does not write and comments are still there.
  EXPECT_EQ(FileKey(p, "main", "max_openfiles"), "100");
  EXPECT_EQ(FileKey(p, "main", "my_own_key"), "keep");
  EXPECT_EQ(FileKey(p, "unknown", "x"), "1");
  EXPECT_NE(first.find("; written by hand\n"), std::string::npos);
  EXPECT_NE(first.find("# comment inside main\n"), std::string::npos);
  // Saving what was loaded changes nothing.
  ASSERT_EQ(r.Save(), 1);
  // This holds only if saving keeps order, comments and quoting, and does not renew stored values
  // such as lastUpdCheck.
  EXPECT_EQ(ReadFile(p), first);
}

// Setting a field back to its default takes its key out of the file, where a written default would
// do the same on the next load. preAlloc2 is not touched and stays as loaded.
TEST(SettingsFile, KeysAtTheirDefaultAreRemovedWhereTheyMayBe) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  Settings s;
  LoadWith(&s, dir, "[main]\nini_version=2\ncpuAffinity=1\npreAlloc2=2\nnotate2=1\n");
  s.cpuAffinity = 2;
  s.notate2 = 0;
  ASSERT_EQ(s.Save(), 1);
  EXPECT_FALSE(FileKey(p, "main", "cpuAffinity"));
  EXPECT_FALSE(FileKey(p, "main", "notate2"));
  EXPECT_EQ(FileKey(p, "main", "preAlloc2"), "2");
}

// A missing version counts as old, just like version 1. The old bufsize of 2048 must show up in
// the backup alone: memory and the newly written file both hold 512.
TEST(SettingsFile, OlderGenerationIsMovedAsideAndDefaultsUsed) {
  for (const char* version : {"", "ini_version=1\n"}) {
    TempDir dir;
    const fs::path p = dir.path() / "t.ini";
    const std::string old = std::string("[main]\n") + version + "bufsize=2048\n";
    Settings s;
    LoadWith(&s, dir, old.c_str());
    EXPECT_EQ(s.bufsize, 512) << version;
    EXPECT_EQ(s.LoadNotice(), L"The settings file was of an older version: kept as " +
                                  utf::Decode(p.string()) + L".bak, defaults are used");
    // The backup is compared byte for byte, so the old file has to be kept as it was and not
    // written anew from parsed values.
    EXPECT_EQ(ReadFile(dir.path() / "t.ini.bak"), old);
    EXPECT_EQ(FileKey(p, "main", "ini_version"), "2");
    EXPECT_EQ(FileKey(p, "main", "bufsize"), "512");
  }
}

// A settings file that cannot be read, or is no text at all, is not taken for an empty one:
// the load fails with the reason, and the file stays exactly as it was.
TEST(SettingsFile, UnreadableOrBinaryFileIsRefusedAndLeftAlone) {
  // The length is given because the text holds a NUL, at which the plain constructor would stop.
  // The literal is split after \x7f, since the E that follows is a hex digit and would be drawn
  // into the escape.
  const std::string binary(
      "[main]\nbufsize=\"64\"\n\0\x7f"
      "ELF\x01",
      26);
  for (bool isDir : {true, false}) {
    TempDir dir;
    const fs::path p = dir.path() / "t.ini";
    // A directory cannot be read as a file even by root, whom permission bits would not stop, so
    // the case works under either account.
    if (isDir) fs::create_directory(p);  // something that is not a file
    else WriteFile(p, binary);
    Settings s;
    EXPECT_EQ(s.Load(dir.W().c_str(), nullptr, L"t.ini"), 0);
    const std::wstring want = isDir
                                  ? L"Can't read the settings file (Permission denied.); it was "
                                    L"left as it is: "
                                  : L"The settings file holds binary data; it was left as it is: ";
    EXPECT_EQ(s.LoadProblem(), want + utf::Decode(p.string()));
    // After a refused load the object holds nothing from the file, so a save must fail too, or
    // defaults would replace the user's content.
    EXPECT_EQ(s.Save(), 0);
    if (isDir) EXPECT_TRUE(fs::is_directory(p));
    else EXPECT_EQ(ReadFile(p), binary);
    EXPECT_FALSE(fs::exists(dir.path() / "t.ini.bak"));
  }
}

TEST(SettingsHistory, AddHistory) {
  TempDir dir;
  Settings s;
  LoadWith(&s, dir, nullptr);
  // Varies the source and passes the same other eight texts each time, so those lists must stay at
  // a single entry.
  auto add = [&](const wchar_t* src) {
    const wchar_t* texts[kHistoryCount];
    for (int k = 0; k < kHistoryCount; ++k) texts[k] = kNineTexts[k];
    texts[HIST_SRC] = src;
    return s.AddHistory(texts);
  };
  // A reference, so later checks see the list as it is after each call.
  std::vector<std::wstring>& src = s.histories[HIST_SRC];
  EXPECT_TRUE(add(L"/a"));
  EXPECT_TRUE(add(L"/a"));
  EXPECT_EQ(src[0], L"/a");
  EXPECT_EQ(src[1], L"");
  EXPECT_EQ(s.histories[HIST_DST][0], L"/dst");
  EXPECT_EQ(s.histories[HIST_DST][1], L"");
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(add((L"/t" + std::to_wstring(i)).c_str()));
  EXPECT_EQ(src[0], L"/t10");
  EXPECT_EQ(src[9], L"/t1");  // "/a" was the oldest and fell out
  EXPECT_TRUE(add(L"/t5"));   // found: moves to the front, the others shift down
  EXPECT_EQ(src[0], L"/t5");
  EXPECT_EQ(src[1], L"/t10");
  // Before the move the list ran /t10 to /t1 with /t5 at index 5. Taking it out shifts /t10 to /t6
  // down by one, while /t4 at index 6 and those behind it keep their places.
  EXPECT_EQ(src[5], L"/t6");
  EXPECT_EQ(src[6], L"/t4");
  EXPECT_TRUE(add(L"/T5"));  // names differing in case are different paths
  EXPECT_EQ(src[0], L"/T5");
  EXPECT_EQ(src[1], L"/t5");

  // A copy, unlike src, so that the state before the refused calls can be compared afterwards.
  const std::vector<std::wstring> before = src;
  EXPECT_FALSE(add(L""));
  EXPECT_FALSE(add(nullptr));
  EXPECT_FALSE(add(L"/line\nbreak"));
  // The longest accepted text has 8191 characters; one more is refused.
  EXPECT_FALSE(add(std::wstring(8192, L'x').c_str()));
  EXPECT_TRUE(add(std::wstring(8191, L'x').c_str()));
  // The former first entry sits right behind the one just added, so none of the four refused calls
  // left anything in the list.
  EXPECT_EQ(src[1], before[0]);

  s.max_history = 0;
  // With no room for histories the call still succeeds, so true means that the texts were
  // acceptable, not that they were stored.
  EXPECT_TRUE(add(L"/zero"));
  EXPECT_NE(src[0], L"/zero");
}

TEST(SettingsHistory, RawBytesAndListSizes) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  // Keys beyond max_history go on reading (up to the first gap); a raw byte survives.
  Settings s;
  LoadWith(
      &s, dir,
      "[main]\nini_version=2\nmax_history=3\n[src_history]\n0=/a\xff/b\n1=/x\n3=/y\n4=/z\n6=/w\n");
  // The list has max_history places. Key 2 is missing, which leaves its place empty; it does not
  // pull /y forward.
  ASSERT_EQ(s.histories[HIST_SRC].size(), 3u);
  // The byte 0xff never occurs in UTF-8, yet Linux paths may contain it, so decoding and encoding
  // have to give it back unchanged.
  EXPECT_EQ(utf::Encode(s.histories[HIST_SRC][0]), "/a\xff/b");
  EXPECT_EQ(s.histories[HIST_SRC][2], L"");
  ASSERT_EQ(s.Save(), 1);
  EXPECT_EQ(FileKey(p, "src_history", "0"), "/a\xff/b");
  EXPECT_EQ(FileKey(p, "src_history", "6"), "/w");  // behind the gap: not ours to judge
  // Clearing starts behind the last place of the list and runs to the first missing key: 3 and 4
  // go, 5 is absent, so 6 stays.
  EXPECT_FALSE(FileKey(p, "src_history", "3"));
  EXPECT_FALSE(FileKey(p, "src_history", "4"));
  // A smaller max_history writes fewer entries and removes the rest.
  s.max_history = 1;
  ASSERT_EQ(s.Save(), 1);
  EXPECT_EQ(FileKey(p, "src_history", "0"), "/a\xff/b");
  EXPECT_FALSE(FileKey(p, "src_history", "1"));
}

TEST(SettingsJobs, SortedCaseInsensitiveTitles) {
  TempDir dir;
  const fs::path p = dir.path() / "t.ini";
  Settings s;
  LoadWith(&s, dir,
           "[main]\nini_version=2\n[job_0]\ntitle=zeta\nsrc=/z\n[job_1]\ntitle=Backup\nsrc=/old\n"
           "[job_2]\ntitle=alpha\nsrc=/a\n[job_3]\ntitle=backup\nsrc=/new\ncmd=diff\n"
           "[job_4]\ntitle=nosrc\n[job_5]\ntitle=\"\"\nsrc=/e\n[job_7]\ntitle=after gap\nsrc=/g\n");
  // Six sections are read, job_0 to job_5, and the missing job_6 ends the search before job_7.
  // job_4 has no source and job_5 no title, so both are dropped. "Backup" and "backup" count as
  // one title, and the later section wins. That leaves three.
  ASSERT_EQ(s.jobs.size(), 3u);
  EXPECT_EQ(s.jobs[0].title, L"alpha");
  EXPECT_EQ(s.jobs[1].title, L"backup");
  EXPECT_EQ(s.jobs[1].src, L"/new");
  // No section sets this, so it is the default for a stored job.
  EXPECT_EQ(s.jobs[1].ignoreError, 1);
  EXPECT_EQ(s.jobs[2].title, L"zeta");
  ASSERT_EQ(s.Save(), 1);
  // Sections are numbered anew in sorted order: alpha was job_2 and is now job_0.
  EXPECT_EQ(FileKey(p, "job_0", "title"), "alpha");
  EXPECT_EQ(FileKey(p, "job_1", "cmd"), "diff");
  EXPECT_EQ(FileKey(p, "job_2", "title"), "zeta");
  // Every stale section up to the first gap goes, so none can come back when the list grows.
  EXPECT_FALSE(FileKey(p, "job_3", "title"));
  EXPECT_FALSE(FileKey(p, "job_4", "title"));
  EXPECT_FALSE(FileKey(p, "job_5", "title"));

  StoredJob j;
  j.title = L"Beta";
  j.src = L"/b";
  EXPECT_EQ(s.AddJob(j), 1);
  EXPECT_EQ(s.jobs[2].title, L"Beta");  // BACKUP < BETA < ZETA
  // From here on one field at a time is made invalid: empty title, empty source, a source one
  // character too long, a line break. The size check at the end shows that no refused job was
  // added.
  j.title = L"";
  EXPECT_EQ(s.AddJob(j), 0);
  j.title = L"t";
  j.src = L"";
  EXPECT_EQ(s.AddJob(j), 0);
  j.src = std::wstring(8192, L's');
  EXPECT_EQ(s.AddJob(j), 0);
  j.src = L"/a\n/b";
  EXPECT_EQ(s.AddJob(j), 0);
  EXPECT_EQ(s.jobs.size(), 4u);
}

// A second section of a stored job's name, which a load never reads, goes with the first when
// the list shrinks past it: it does not come back as a job.
TEST(SettingsJobs, RepeatedSectionNeverComesBack) {
  TempDir dir;
  Settings s;
  LoadWith(&s, dir,
           "[main]\nini_version=2\n[job_0]\ntitle=a\nsrc=/a\n[job_1]\ntitle=b\nsrc=/b\n"
           "[job_1]\ntitle=stale\nsrc=/s\n");
  ASSERT_EQ(s.jobs.size(), 2u);
  // The list is shortened directly, so it is up to Save to find out which sections no longer have
  // a job.
  s.jobs.pop_back();
  ASSERT_EQ(s.Save(), 1);
  Settings r;
  LoadWith(&r, dir, nullptr);
  ASSERT_EQ(r.jobs.size(), 1u);
  EXPECT_EQ(r.jobs[0].title, L"a");
}

// Built-in actions are known by their flags and not by their titles. Flag 1 is the built-in mark
// and a second bit tells the kind: 65 is 64 + 1, 129 is 128 + 1, 257 is 256 + 1.
TEST(SettingsFinishActions, BuiltInActions) {
  TempDir dir;
  Settings s;
  LoadWith(&s, dir,
           "[main]\nini_version=2\n[finaction_0]\ntitle=Normal\nflags=1\n"
           "[finaction_1]\ntitle=Bereitschaft\nflags=65\nshutdown_time=60\n"
           "[finaction_2]\ntitle=mine\ncmd=/bin/true\n");
  ASSERT_EQ(s.finishActions.size(), 3u);
  EXPECT_EQ(s.finishActions[2].shutdownTime, -1);
  // Gives the action with flags 65 its standard title in place of "Bereitschaft" and appends
  // Shutdown. Hibernate, also missing from this file, is not added, whereas the fresh file below
  // ends up with all four.
  s.EnsureBuiltInFinishActions();
  ASSERT_EQ(s.finishActions.size(), 4u);
  EXPECT_STREQ(s.finishActions[1].title.s(), L"Standby");
  EXPECT_STREQ(s.finishActions[2].title.s(), L"mine");  // not built in: keeps its title
  EXPECT_STREQ(s.finishActions[3].title.s(), L"Shutdown");
  EXPECT_EQ(s.finishActions[3].flags, 257u);
  EXPECT_EQ(s.finishActions[3].shutdownTime, 60);
  EXPECT_EQ(s.FindFinishAction(L"Standby"), 1);
  // Titles of finish actions are matched by exact case, unlike job titles; -1 means not found.
  EXPECT_EQ(s.FindFinishAction(L"standby"), -1);

  FinishAction a;
  a.title.Set(L"Standby");
  // Passed without the built-in mark; the stored action must still come out as 64 + 1 = 65, or it
  // would no longer be recognised as built in.
  a.flags = 64;
  a.shutdownTime = 5;
  ASSERT_EQ(s.AddFinishAction(a), 1);  // replaces, keeping the built-in mark
  EXPECT_EQ(s.finishActions[1].flags, 65u);
  EXPECT_EQ(s.finishActions[1].shutdownTime, 5);
  a.title.Set(L"");
  EXPECT_EQ(s.AddFinishAction(a), 0);
  // A line break cannot be stored in a file that holds one key per line.
  a.title.Set(L"two\nlines");
  EXPECT_EQ(s.AddFinishAction(a), 0);

  TempDir fresh;
  Settings f;
  LoadWith(&f, fresh, nullptr);
  f.EnsureBuiltInFinishActions();
  ASSERT_EQ(f.finishActions.size(), 4u);
  const wchar_t* titles[] = {L"Normal", L"Standby", L"Hibernate", L"Shutdown"};
  // Wrapped in a string so that the characters are compared and not the two pointers.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::wstring(f.finishActions[i].title.s()), titles[i]);
  EXPECT_EQ(f.finishActions[0].flags, 1u);
  EXPECT_EQ(f.finishActions[2].flags, 129u);
}

// Locations match by whole path components: /usrdata and /optional begin with the letters of /usr
// and /opt but lie outside them. The root directory itself counts as a system location.
TEST(SettingsLocation, SystemLocations) {
  struct Case {
    const wchar_t* dir;
    bool system;
  } cases[] = {
      {L"/usr/bin", true},   {L"/usr/local/bin", true},   {L"/bin", true},
      {L"/sbin", true},      {L"/lib64", true},           {L"/libexec/twk", true},
      {L"/opt/twk", true},   {L"/snap/twk/12/bin", true}, {L"/nix/store/abc/bin", true},
      {L"/", true},          {L"/home/u/bin", false},     {L"/usrdata/bin", false},
      {L"/optional", false}, {L"/tmp/build", false},      {L"/srv/tools", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Settings::IsSystemLocation(c.dir), c.system) << utf::Encode(c.dir);
}

TEST(SettingsLocation, NextToTheProgramOrPerUser) {
  TempDir dir;
  std::wstring iniDir;
  // Starts as the opposite of the expected answer, so the check passes only if the call really
  // sets it.
  bool perUser = true;
  ASSERT_TRUE(Settings::FindIniDir(dir.W() + L"/twk", &iniDir, &perUser));
  EXPECT_EQ(iniDir, dir.W());
  EXPECT_FALSE(perUser);

  {
    EnvVar xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
    ASSERT_TRUE(Settings::FindIniDir(L"/usr/bin/twk", &iniDir, &perUser));
    EXPECT_EQ(iniDir, dir.W() + L"/cfg/twk");
    EXPECT_TRUE(perUser);
  }
  {
    // The XDG rules require an absolute path and have relative ones ignored, so the search goes on
    // to .config below HOME.
    EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
    EnvVar home("HOME", (dir.path() / "home").c_str());
    ASSERT_TRUE(Settings::FindIniDir(L"/opt/twk/twk", &iniDir, &perUser));
    EXPECT_EQ(iniDir, dir.W() + L"/home/.config/twk");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    ASSERT_TRUE(Settings::FindIniDir(L"/usr/bin/twk", &iniDir, &perUser));
    // The home directory depends on the account running the test, so just the last 12 characters,
    // the length of "/.config/twk", are compared.
    EXPECT_EQ(iniDir.substr(iniDir.size() - 12), L"/.config/twk");  // from the password file
  }

  // Load creates the per-user directory 0700 (and the levels above it) and the file in it.
  EnvVar xdg("XDG_CONFIG_HOME", (dir.path() / "new" / "cfg").c_str());
  Settings s;
  // With a null directory, Load derives the place from the program path in the last argument.
  // /usr/bin is a system location, so the file goes to the per-user directory.
  ASSERT_EQ(s.Load(nullptr, nullptr, L"other.ini", L"/usr/bin/twk"), 1);
  EXPECT_EQ(s.iniDir, dir.W() + L"/new/cfg/twk");
  const fs::path made = dir.path() / "new" / "cfg" / "twk";
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(made / "other.ini"));
  EXPECT_EQ(s.logPath, dir.W() + L"/new/cfg/twk/Tarnwick.log");

  Settings next;  // next to a program in a writable directory
  // XDG_CONFIG_HOME is still set here, but a writable directory outside the system locations takes
  // precedence. The null file name selects the default one checked below.
  ASSERT_EQ(next.Load(nullptr, nullptr, nullptr, (dir.W() + L"/twk").c_str()), 1);
  EXPECT_TRUE(fs::exists(dir.path() / "Tarnwick2.ini"));
}

TEST(SettingsLocation, ReadOnlyProgramDirectoryFallsBackToPerUser) {
  // Root passes over permission bits, so a directory with its write bits removed would not do; a
  // read-only mount refuses writes by root as well.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a read-only tmpfs needs root";
  TempDir dir;
  const fs::path mnt = dir.path() / "ro";
  fs::create_directory(mnt);
  // Root inside a container may lack the right to mount, so a failure here skips the test and does
  // not fail it.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  EnvVar xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
  std::wstring iniDir;
  bool perUser = false;
  bool ok = Settings::FindIniDir(utf::Decode((mnt / "twk").string()), &iniDir, &perUser);
  // Unmounts before the first ASSERT, which would leave the function on failure and keep the mount
  // in the way of removing the directory. MNT_DETACH takes it out of the tree even if something
  // still uses it.
  umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(perUser);
  EXPECT_EQ(iniDir, dir.W() + L"/cfg/twk");
}

}  // namespace
