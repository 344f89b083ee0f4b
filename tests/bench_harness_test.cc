// The benchmark harness checks itself: its datasets must come out the same on every run, and its
// verifier must catch each kind of difference a bad copy can have, or its numbers mean nothing.
// The Python scripts live in bench/ of the source tree (TWK_SOURCE_DIR, which the build defines).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Makes one shell word of any string. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ReadTree sets size, mtime and content for regular files only. For directories and links they
// keep their defaults, so comparing two entries then checks just type and permissions.
struct Entry {
  fs::file_type type = fs::file_type::none;
  fs::perms perms = fs::perms::none;
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  std::string content;
};

// Everything below root that a copy is meant to keep, keyed by relative path.
std::map<std::string, Entry> ReadTree(const fs::path& root) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Describes a symbolic link itself rather than its target; the iterator does not descend into
    // linked directories either.
    fs::file_status st = e.symlink_status();
    Entry entry;
    entry.type = st.type();
    entry.perms = st.permissions();
    if (st.type() == fs::file_type::regular) {
      entry.size = e.file_size();
      entry.mtime = e.last_write_time();
      entry.content = ReadAll(e.path());
    }
    out[fs::relative(e.path(), root).string()] = entry;
  }
  return out;
}

class BenchHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_ = fs::path(TWK_SOURCE_DIR) / "bench";
    // A skip here returns before scratch_ is set, which is why TearDown checks it for being empty.
    if (!fs::exists(bench_ / "gen.py")) GTEST_SKIP() << "no bench/gen.py at " << bench_;
    std::random_device rd;
    scratch_ = fs::temp_directory_path() / ("twk_bench_harness_" + std::to_string(rd()));
    fs::create_directories(scratch_);
    // randbytes, which the generator draws its contents from, came with Python 3.9.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // Python exits with the value of the comparison: 3.8 is below (3, 9) and gives 1, 3.9 gives
      // 0. A missing interpreter makes the shell return nonzero, so the next candidate is tried.
      if (Run(std::string(candidate) + " -c 'import sys; sys.exit(sys.version_info < (3, 9))'") ==
          0) {
        python_ = candidate;
        break;
      }
    }
    if (python_.empty()) GTEST_SKIP() << "python3 (3.9 or newer) is missing";
  }

  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  // Runs a shell command; its output lands in output_, its exit code is returned.
  int Run(const std::string& cmd) {
    fs::path out = scratch_ / "output.txt", rc = scratch_ / "rc.txt";
    // The parentheses send the output of the whole command to the file and keep an exit inside it
    // from skipping the echo that records its code.
    std::string full =
        "(" + cmd + ") >" + Quote(out.string()) + " 2>&1; echo $? >" + Quote(rc.string());
    // This status belongs to the final echo, not to cmd, so nonzero means that the shell could not
    // run or could not write the code.
    if (std::system(full.c_str()) != 0) return -1;
    output_ = ReadAll(out);
    return std::stoi(ReadAll(rc));
  }

  // extra is appended unquoted so that it can carry several arguments, as in "--seed 2 large". The
  // trees land in data/tiny, one directory for each dataset.
  int Generate(const fs::path& data, const std::string& extra = "") {
    return Run(python_ + " " + Quote((bench_ / "gen.py").string()) + " --scale tiny --data " +
               Quote(data.string()) + " " + extra);
  }

  int Verify(const fs::path& src, const fs::path& dst) {
    return Run(python_ + " " + Quote((bench_ / "verify.py").string()) + " " + Quote(src.string()) +
               " " + Quote(dst.string()));
  }

  fs::path bench_, scratch_;
  std::string python_, output_;
};

TEST_F(BenchHarness, GeneratorMakesTheSameTreesEveryTime) {
  ASSERT_EQ(Generate(scratch_ / "a"), 0) << output_;
  ASSERT_EQ(Generate(scratch_ / "b"), 0) << output_;
  for (const char* dataset : {"small", "mixed", "large"}) {
    SCOPED_TRACE(dataset);
    auto a = ReadTree(scratch_ / "a" / "tiny" / dataset);
    auto b = ReadTree(scratch_ / "b" / "tiny" / dataset);
    ASSERT_FALSE(a.empty());
    // Equal counts, together with finding every path of a in b, prove that both trees hold the
    // same set of paths.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [rel, ea] : a) {
      SCOPED_TRACE(rel);
      auto it = b.find(rel);
      ASSERT_NE(it, b.end());
      const Entry& eb = it->second;
      EXPECT_EQ(ea.type, eb.type);
      EXPECT_EQ(ea.perms, eb.perms);
      EXPECT_EQ(ea.size, eb.size);
      EXPECT_EQ(ea.mtime, eb.mtime);
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole file contents.
      EXPECT_TRUE(ea.content == eb.content);
    }
  }
  // The trees must exercise what a copy can lose: several modes, sub-second times.
  auto small = ReadTree(scratch_ / "a" / "tiny" / "small");
  std::map<fs::perms, int> modes;
  int fractional = 0;
  for (const auto& [rel, e] : small) {
    if (e.type != fs::file_type::regular) continue;
    modes[e.perms]++;
    // The remainder after whole seconds is nonzero just for times with a sub-second part.
    if (e.mtime.time_since_epoch() % std::chrono::seconds(1) != std::chrono::seconds(0))
      fractional++;
  }
  EXPECT_GE(modes.size(), 3u);
  EXPECT_GT(fractional, 0);

  // Another seed gives other contents.
  ASSERT_EQ(Generate(scratch_ / "c", "--seed 2 large"), 0) << output_;
  EXPECT_NE(ReadAll(scratch_ / "a" / "tiny" / "large" / "big0.bin"),
            ReadAll(scratch_ / "c" / "tiny" / "large" / "big0.bin"));
}

TEST_F(BenchHarness, VerifierFlagsEveryKindOfDifference) {
  ASSERT_EQ(Generate(scratch_ / "data", "small"), 0) << output_;
  const fs::path src = scratch_ / "data" / "tiny" / "small";
  std::string rel;
  for (const auto& [path, e] : ReadTree(src)) {
    // The case that changes a byte works at offset 1, so the file needs at least two bytes. The
    // map is sorted, so the same tree gives the same choice.
    if (e.type == fs::file_type::regular && e.size > 1) {
      rel = path;
      break;
    }
  }
  ASSERT_FALSE(rel.empty());

  // Each case alters one thing in a fresh copy, and expect is the start of the line the verifier
  // must then print.
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> change;
    std::string expect;  // a line of the verifier's output; empty: no difference
  } cases[] = {
      {"untouched copy", [](const fs::path&) {}, ""},
      {"one changed byte, mtime kept",
       [](const fs::path& f) {
         // Saved and put back at the end, so that size and time still match and only a comparison
         // of contents can notice the change.
         auto mtime = fs::last_write_time(f);
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekg(1);
         char c = 0;
         io.get(c);
         // A file stream needs a seek between reading and writing. Flipping the lowest bit
         // guarantees a different byte.
         io.seekp(1);
         io.put(static_cast<char>(c ^ 0x01));
         // Closing flushes the byte before the time is restored; a later flush would set a new
         // mtime again.
         io.close();
         fs::last_write_time(f, mtime);
       },
       "content differs: " + rel},
      {"mtime one microsecond later",
       [](const fs::path& f) {
         auto mtime = fs::last_write_time(f);
         fs::last_write_time(f, mtime + std::chrono::microseconds(1));
         ASSERT_NE(fs::last_write_time(f), mtime) << "the file system keeps no sub-second times";
       },
       "mtime differs: " + rel},
      {"owner execute bit flipped",
       [](const fs::path& f) {
         // XOR changes the bit whichever way it was set, so the mode differs for any chosen file.
         fs::permissions(f, fs::status(f).permissions() ^ fs::perms::owner_exec);
       },
       "mode differs: " + rel},
      {"file removed", [](const fs::path& f) { fs::remove(f); }, "missing: " + rel},
      {"stray file added",
       [](const fs::path& f) { std::ofstream(f.parent_path() / "stray.txt") << "x"; },
       "extra: " + (fs::path(rel).parent_path() / "stray.txt").string()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = scratch_ / ("copy" + std::to_string(n++));
    // The -a option keeps modes and times, so the case's own change is the only difference. The
    // target does not exist yet, so cp makes it the copy itself rather than putting src inside it.
    ASSERT_EQ(Run("cp -a " + Quote(src.string()) + " " + Quote(copy.string())), 0) << output_;
    c.change(copy / rel);
    if (c.expect.empty()) {
      EXPECT_EQ(Verify(src, copy), 0) << output_;
      continue;
    }
    EXPECT_EQ(Verify(src, copy), 1) << output_;
    std::istringstream lines(output_);
    bool found = false;
    // rfind with position 0 tests only the start of the line, so the verifier may add details
    // after the path.
    for (std::string line; std::getline(lines, line);)
      found = found || line.rfind(c.expect, 0) == 0;
    EXPECT_TRUE(found) << "expected a line starting with \"" << c.expect << "\" in:\n" << output_;
  }
}

}  // namespace
