// JobLogs: the records of one job. Its lines in the log header (the job text), the per-job
// file log with its generated name, the listing moved out of the engine's buffer, the result
// block, and the job's record in the main log (or the record of a job that never ran).
//
// It reads what the job run knows (JobFacts) and the program's context, and owns only what
// belongs to the records: the job text, the file log's handle and how much of the engine's
// error text was taken over. Driver thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/progress_text.h"
#include "engine/job_spec.h"
#include "engine/transfer_stats.h"
#include "platform/file_ops.h"
#include "platform/local_time.h"

struct JobContext;

// What the records of a job read about it; the job run writes it.
struct JobFacts {
  JobSpec job{};                   // as built from the form; once registered, as it runs
  TransferStats stats{};           // the latest snapshot
  ProgressTexts progress;          // the texts of the latest progress update
  std::string sourceText;          // the registered sources, for histories and the job text
  bool listingOnly = false;        // the job only lists what it would do
  bool fileLogForListing = false;  // a listing-only job started from the command line
  SystemTime startTime, endTime;   // local times of the job's records
};

class JobLogs {
 public:
  JobLogs(const JobContext& context, const JobFacts& facts) : ctx_(context), facts_(facts) {}
  JobLogs(const JobLogs&) = delete;
  JobLogs& operator=(const JobLogs&) = delete;

  // The job's lines of the log header, once the job is prepared; empty before and after.
  const std::string& JobText() const { return jobText_; }
  void BuildJobText();
  void ClearJobText() { jobText_.clear(); }

  // Opens the file log when the job has one (choosing a new name unless one is given) and
  // writes the log header to it and to standard output. A file log that cannot be opened is
  // named in a warning on standard error and left out of the header; the job runs without it.
  void OpenFileLog();
  // Whether the file log named on the command line (--filelog=name) could not be opened.
  bool NamedLogLost() const { return namedLogLost_; }
  void CloseFileLog();
  // Moves the engine's listing text to the file log (or, for a listing-only job, to standard
  // output). Caller holds the listing lock.
  void AppendListing();
  // Keeps count of the engine's error text, for the result block's "No Errors" line.
  void NoteErrorText();
  // At the end of a job that ran: its record in the main log, and the result block in the file
  // log and on standard output.
  void WriteJobRecord();
  void WriteResultBlock();
  // The log text a web hook posts, once the result block is written: the log header (naming
  // the file log only when its name was made up), the engine's error text (its first 1,979
  // bytes and "too many errors" when it is longer) and the result block.
  std::string HookLogText() const;
  // The record of a job that never ran (refused, failed to start, or cancelled while it
  // waited): the log header, the engine's error text that says why, and `closing`; on standard
  // output and (unless the job only lists) in the main log.
  void WriteNotStartedRecord(std::string_view closing);

 private:
  // Whether the job writes a file log: a job that changes something, or a listing started
  // from the command line, unless the form says none.
  bool HasFileLog() const;
  std::string ResultBlock(bool forFileLog) const;
  // The engine's error text as far as it was taken over (UTF-8; empty when none was).
  std::string TakenErrorText() const;
  // The engine's error text to the main log (open) and standard output.
  void WriteErrorText();

  const JobContext& ctx_;
  const JobFacts& facts_;
  std::string jobText_;
  plat::FileHandle fileLog_ = plat::INVALID_HANDLE_VALUE;
  uint64_t errTextWritten_ = 0;  // bytes of the engine's error text taken over
  bool namedLogLost_ = false;
};
