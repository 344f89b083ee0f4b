// JobKind: what each kind of job is, in one row per JobMode.
//
// Everything outside an engine body that depends on the kind of a job reads its row: the
// command line (does it need a destination), the job-description builder (which job flags
// and digest flags the kind takes), registration (how its paths are resolved, whether its
// overlap must be refused), the driver's execution flow (which history list, whether it waits
// for other instances), the logs and progress texts (how the result reads), and the engine
// factory (which threads run). Adding a kind is a new row and its engine body.
//
// The table is constant; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/job_spec.h"

class Tarnwick;

// The thread that produces the job's work: it is the job's main thread, the one whose end
// ends the job.
enum class MainBody : uint8_t {
  kReadSide,   // scans and reads the sources (copy, sync, move, verify)
  kDelete,     // removes the sources
  kTestWrite,  // generates the data it writes
};

// How registration turns the path lists into the job's paths.
enum class PathPlan : uint8_t {
  kSourceToDestination,  // sources and a destination directory
  kSourcesOnly,          // the sources themselves are the work (delete)
  kBesideSource,         // the destination is the first source's parent directory
  kDestinationOnly,      // a generated source writes into the destination (test write)
};

// The history list the sources of a registered job go to.
enum class SourceHistory : uint8_t { kNone, kSources, kDeleted };

// How the progress texts and the result block read.
enum class ReportShape : uint8_t {
  kTransfer,   // read and written bytes and entries
  kDelete,     // deleted entries
  kVerify,     // verified bytes and files
  kTestWrite,  // like a transfer, rated by the read-back when there is one
};

// The job flags whose meaning depends on the kind; a kind keeps those of them it takes.
constexpr uint64_t kKindSpecificFlags =
    JF_ESTIMATE | JF_WIPE_DEL | JF_WIPE_DEL_NSA | JF_DELDIR_WITH_FILTER | JF_FOLLOW_REPARSE |
    JF_SERIAL_MOVE | JF_SERIAL_VERIFY_MOVE | JF_FIX_SAMEDISK | JF_DEL_BEFORE_COPY;

struct JobKind {
  JobMode mode = JOB_COPY;
  MainBody main = MainBody::kReadSide;
  // A write thread consumes what the main thread produces through the request ring in the
  // job's main buffer; a kind without one has neither (a Delete's wipe patterns are its own).
  bool writeThread = false;
  PathPlan paths = PathPlan::kSourceToDestination;
  bool needsDestination = false;        // the user names a destination directory
  bool listsOnly = false;               // every run only lists and digests what it finds
  bool removesSources = false;          // sources are removed (never through a followed link)
  bool removesFromDestination = false;  // destination entries without a source are removed
  bool readsContents = false;           // file contents pass through the job (digests possible)
  bool verifies = false;                // comparing digests is the job itself
  bool waitsForOthers = false;          // waits while other instances work on its disks
  SourceHistory history = SourceHistory::kNone;
  ReportShape report = ReportShape::kTransfer;
  uint64_t takesFlags = 0;         // of kKindSpecificFlags, those the kind keeps
  uint64_t forcedFlags = 0;        // job flags every job of the kind carries
  uint32_t forcedVerifyFlags = 0;  // digest flags every job of the kind carries
  // Builds the engine that runs the kind.
  std::unique_ptr<Tarnwick> (*makeEngine)() = nullptr;
};

// The row of a mode; an unknown mode gets the copy row (a JobSpec's mode is only ever set
// from the command table).
const JobKind& JobKindOf(int32_t mode);

// The flags a job of the kind carries: kind-specific flags it does not take are dropped,
// the forced ones are added.
inline uint64_t KindFlags(const JobKind& kind, uint64_t flags) {
  return (flags & (~kKindSpecificFlags | kind.takesFlags)) | kind.forcedFlags;
}

// The engine for a job of the kind. A kind this version cannot run gets an engine that can
// only register the job, which then refuses it.
std::unique_ptr<Tarnwick> MakeEngineFor(const JobKind& kind);
