// A copy whose metadata could not all be set is a failed copy: the failure is reported and
// counted, the file never takes its name, and the next run makes it whole. Faults are injected
// below the program with the system-call tracer, exactly where the kernel would report them.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Child;
using progrun::Outcome;
using treeutil::Kind;

class MetadataFaults : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (IsSkipped()) return;
    if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  }
  // The copy job, run under the tracer with `inject` (what the tracer makes fail, and how).
  Outcome CopyWithFault(const std::string& inject) {
    std::vector<std::string> tracer = {"-f", "-qq", "-o", "/dev/null"};
    if (!inject.empty()) tracer.insert(tracer.end(), {"-e", "inject=" + inject});
    Child child;
    EXPECT_TRUE(
        StartTraced(&child, tracer,
                    {"--acl", "--stream", "--cmd=diff", Sub("src"), "--to=" + Sub("dst") + "/"}));
    return child.Finish();
  }
};

TEST_F(MetadataFaults, EveryFailureIsReportedAndTheNextRunMendsIt) {
  struct Case {
    const char* inject;
    const char* report;  // the start of the error line; empty: the job succeeds
  };
  const Case cases[] = {
      {"fchmod:error=EIO", "SetFileAttributes(Input/output error.5) : "},
      {"utimensat:error=EIO", "SetFileTime(Input/output error.5) : "},
      {"fchown:error=EIO", "BackupWrite(ACL/EADATA)(Input/output error.5) : "},
      {"fchown:error=EPERM", "BackupWrite(ACL/EADATA)(Operation not permitted.1) : "},
      {"fsetxattr:error=EIO", "WriteFile(st)(Input/output error.5) : "},
      // An interrupted call is made again: nothing failed.
      {"fchmod:error=EINTR:when=1", ""},
      {"utimensat:error=EINTR:when=1", ""},
      {"fsetxattr:error=EINTR:when=1", ""},
  };
  treeutil::ReadOptions withXattrs;
  withXattrs.xattrs = true;
  treeutil::CompareOptions everything;
  everything.mtime = everything.owner = everything.xattrs = everything.root = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(
        Sub("src"), {{"a.txt", Kind::File, "a", 02750}, {"d/b.txt", Kind::File, "b", 0600}}));
    ASSERT_EQ(chown(Sub("src/a.txt").c_str(), 1, 1), 0);
    ASSERT_EQ(chmod(Sub("src/a.txt").c_str(), 02750), 0);  // chown cleared set-group-id
    ASSERT_EQ(setxattr(Sub("src/a.txt").c_str(), "user.note", "kept", 4, 0), 0);
    ASSERT_EQ(chmod(Sub("src/d").c_str(), 0750), 0);

    Outcome r = CopyWithFault(c.inject);
    if (*c.report) {
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find(std::string(c.report) + Sub("dst/src/a.txt")), std::string::npos)
          << r.out;
      EXPECT_FALSE(treeutil::Exists(Sub("dst/src/a.txt")))
          << "a copy with wrong metadata must not take the name";
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    Outcome again = CopyWithFault("");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    std::vector<treeutil::Entry> src, dst;
    ASSERT_TRUE(treeutil::Read(Sub("src"), &src, nullptr, withXattrs));
    ASSERT_TRUE(treeutil::Read(Sub("dst/src"), &dst, nullptr, withXattrs));
    EXPECT_EQ(treeutil::Compare(src, dst, everything), "");
  }
}

}  // namespace
