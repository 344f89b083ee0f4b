/*
 * Builds the constant table of job kinds and looks rows up in it. Each row comes from a small
 * builder that starts either from a default JobKind or from the shared read-side row and then
 * changes what differs. JobKindOf finds a row by its mode, and MakeEngineFor calls the engine
 * maker stored in it.
 */
#include "engine/job_kind.h"

#include "engine/copy_engine.h"
#include "engine/delete_engine.h"
#include "engine/test_write.h"
#include "engine/tarnwick.h"

namespace {

// What a job that reads its sources and writes a destination always is.
constexpr JobKind ReadSideKind(JobMode mode) {
  // Fields not set here keep the defaults of JobKind, so a kind removes nothing unless its builder
  // says so.
  JobKind kind;
  kind.mode = mode;
  kind.main = MainBody::kReadSide;
  kind.writeThread = true;
  kind.paths = PathPlan::kSourceToDestination;
  kind.needsDestination = true;
  kind.readsContents = true;
  kind.waitsForOthers = true;
  kind.history = SourceHistory::kSources;
  kind.takesFlags = JF_ESTIMATE | JF_FOLLOW_REPARSE | JF_FIX_SAMEDISK;
  kind.makeEngine = MakeCopyEngine;
  return kind;
}

constexpr JobKind CopyKind() { return ReadSideKind(JOB_COPY); }

constexpr JobKind SyncKind() {
  JobKind kind = ReadSideKind(JOB_SYNC);
  kind.removesFromDestination = true;
  kind.takesFlags |= JF_DEL_BEFORE_COPY;
  return kind;
}

constexpr JobKind MoveKind() {
  JobKind kind = ReadSideKind(JOB_MOVE);
  kind.removesSources = true;
  // Assigned, not added: this replaces the read-side set, so KindFlags strips JF_FOLLOW_REPARSE
  // from a move.
  kind.takesFlags = JF_ESTIMATE | JF_FIX_SAMEDISK | JF_SERIAL_MOVE | JF_SERIAL_VERIFY_MOVE;
  return kind;
}

constexpr JobKind DeleteKind() {
  JobKind kind;
  kind.mode = JOB_DELETE;
  kind.main = MainBody::kDelete;
  kind.paths = PathPlan::kSourcesOnly;
  kind.removesSources = true;
  kind.history = SourceHistory::kDeleted;
  kind.report = ReportShape::kDelete;
  kind.takesFlags = JF_WIPE_DEL | JF_WIPE_DEL_NSA | JF_DELDIR_WITH_FILTER | JF_FIX_SAMEDISK;
  kind.makeEngine = MakeDeleteEngine;
  return kind;
}

constexpr JobKind VerifyKind() {
  // Keeps needsDestination from the read-side row, although nothing is written there: listsOnly is
  // set.
  JobKind kind = ReadSideKind(JOB_VERIFY);
  kind.listsOnly = true;
  kind.verifies = true;
  kind.report = ReportShape::kVerify;
  return kind;
}

// Reading or checking the stored digests beside the sources.
constexpr JobKind StoredDigestKind(JobMode mode, uint32_t verifyFlag) {
  JobKind kind = ReadSideKind(mode);
  kind.paths = PathPlan::kBesideSource;
  kind.needsDestination = false;
  kind.listsOnly = true;
  kind.history = SourceHistory::kNone;
  // JF_FIX_SAMEDISK is not taken, so KindFlags drops it before adding the forced JF_FIX_DIFFDISK
  // and a job never carries both.
  kind.takesFlags = JF_ESTIMATE | JF_FOLLOW_REPARSE;
  kind.forcedFlags = JF_FIX_DIFFDISK;
  kind.forcedVerifyFlags = verifyFlag;
  return kind;
}

constexpr JobKind TestWriteKind() {
  JobKind kind;
  kind.mode = JOB_TEST_WRITE;
  kind.main = MainBody::kTestWrite;
  kind.writeThread = true;
  kind.paths = PathPlan::kDestinationOnly;
  kind.needsDestination = true;
  kind.waitsForOthers = true;
  kind.report = ReportShape::kTestWrite;
  kind.takesFlags = JF_FOLLOW_REPARSE;
  kind.forcedFlags = JF_FIX_DIFFDISK;
  kind.makeEngine = MakeTestWriteEngine;
  return kind;
}

// The copy row must stay first, as JobKindOf falls back to index 0. The order of the others does
// not matter.
const JobKind kJobKinds[] = {
    CopyKind(),
    SyncKind(),
    MoveKind(),
    DeleteKind(),
    VerifyKind(),
    StoredDigestKind(JOB_VERIFY_INFO_READ, VF_INFO_READ),
    StoredDigestKind(JOB_VERIFY_INFO_CHECK, VF_INFO_CHECK),
    TestWriteKind(),
};

}  // namespace

const JobKind& JobKindOf(int32_t mode) {
  for (const JobKind& kind : kJobKinds) {
    if (kind.mode == mode) return kind;
  }
  return kJobKinds[0];
}

// makeEngine must be set: every builder above does so, but a default JobKind holds null.
std::unique_ptr<Tarnwick> MakeEngineFor(const JobKind& kind) { return kind.makeEngine(); }
