// Faults inside twk's own I/O layer, end to end: the test program twk_faulty runs real jobs
// with fault rules (platform/fault_seam.h) that make chosen reads, writes, allocations, opens,
// renames and time settings fail, fall short, or leave a wrong byte on the disk.
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Outcome;
using treeutil::Kind;

// The offsets at which two byte strings differ.
std::vector<size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

// The seam itself: a flipped byte lands on the disk, in a file written through the page cache
// and in one written with direct I/O through the ring, and only in the file the rule names.
TEST_F(JobTest, AFlippedByteLandsInTheNamedFileOnly) {
  const std::string small = Pattern(1000, 1), big = Pattern(3 << 20, 2);
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"small.txt", Kind::File, small},
                                           {"big.bin", Kind::File, big},
                                           {"other.bin", Kind::File, big}}));
  Outcome r = TwkFaulty("write:suffix=/small.txt:flip;write:suffix=/big.bin:nth=2:flip",
                        {"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<size_t> smallDiff = Differences(small, progrun::ReadAll(Sub("dst/src/small.txt")));
  std::vector<size_t> bigDiff = Differences(big, progrun::ReadAll(Sub("dst/src/big.bin")));
  EXPECT_EQ(smallDiff, std::vector<size_t>{0});
  ASSERT_EQ(bigDiff.size(), 1u);
  EXPECT_GT(bigDiff[0], 0u) << "the second write of big.bin starts after its first";
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/other.bin")), big);
}

}  // namespace
