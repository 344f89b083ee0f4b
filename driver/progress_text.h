// Progress and result texts of a job: the number and time formats, the info block, the status
// and error-count texts, the remaining-time estimate, and the live status line of a terminal.
//
// Every function here is a pure function of what it is handed: the engine's counter snapshot
// (TransferStats), the job description (JobSpec), the rate-unit setting (`notate2`), the job's
// end time and, for the estimate, the caller's EstimateState. Nothing reads the engine, the
// settings, the clock or the locale, so the texts are the same on every machine and in tests.
// Callers own all inputs and outputs; the functions may be called from any thread, but one
// EstimateState belongs to one caller (the driver's thread).
//
// Texts are UTF-8 and end lines with LF. Names from the engine (the current path) are shown
// with bytes that are not UTF-8 and control characters as "\xNN", so the text stays printable.
//
// Rates divide by the time since the real pass started (`execTickCount`), the TotalTime line
// shows the time since the job started (`tickCount`); a tick count of 0 counts as 1 ms, so a
// job that has only just started shows a (large) rate instead of dividing by zero.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job_spec.h"
#include "engine/transfer_stats.h"
#include "platform/local_time.h"

// ---- Number and time formats -------------------------------------------------------------

// value with `decimals` decimals ("%.*f") and ',' between groups of three integer digits:
// FormatGrouped(1234567.5, 1) => "1,234,567.5".
std::string FormatGrouped(double value, int decimals);

// An exact whole number ("%lld") with ',' groups, for counts of any size:
// FormatGrouped(int64_t{9223372036854775807}) => "9,223,372,036,854,775,807".
std::string FormatGrouped(int64_t value);

// A rate with the decimals its size calls for: 2 below 10, 1 below 1,000, none from 1,000 on.
// 5.4321 => "5.43", 123.456 => "123.5", 12345.6 => "12,346".
std::string FormatRate(double rate);

// Bytes in MiB (1,048,576 bytes): below 10 MiB with one decimal, from 10 MiB on the whole
// MiB rounded down. 5,242,880 => "5.0"; 12,884,901,888 => "12,288".
std::string FormatMiB(int64_t bytes);

// A duration: below one minute "%.1f sec" (1,500 => "1.5 sec"), below one hour "mm:ss"
// (61,000 => "01:01"), otherwise "hh:mm:ss" with the hours running on past a day
// (3,723,000 => "01:02:03"; 90,000,000 => "25:00:00").
std::string FormatDuration(uint64_t milliseconds);

// A remaining time: "mm:ss" below one hour, "hh:mm:ss" from one hour on. Negative is 0.
std::string FormatRemain(int64_t seconds);

// The unit of transfer rates: notate2 != 0 => 1024 x 1024 bytes, "MiB/s"; else 10^6, "MB/s".
struct RateUnit {
  double bytes;
  const char* label;
};
RateUnit RateUnitFor(int notate2);

// ---- Remaining-time estimate --------------------------------------------------------------

// The estimator's memory. ResetForJob clears the per-job part when a job is prepared;
// prevTotalSecs is the smoothing's previous value and carries over.
struct EstimateState {
  int32_t estimateCalls = 0;
  int32_t estimatedTotalSecs = 0;  // the latest estimate of the job's whole duration
  int32_t prevTotalSecs = 0;

  void ResetForJob() {
    estimateCalls = 0;
    estimatedTotalSecs = 0;
  }
};

struct EstimateResult {
  double fraction = 0;     // share of the job done, 0..1
  int64_t remainSecs = 0;  // never negative
};

// Estimates how much of the job is done from the real pass's counters against the estimate
// pass's counters, by entries and by bytes, weighted by the average entry size, and smooths the
// job's expected duration from the fifth call on. Updates *state. Call it only after the
// estimate pass is over, at most once per progress update (every call counts).
EstimateResult EstimateRemaining(const TransferStats& stats, const JobSpec& job,
                                 EstimateState* state);

// ---- Texts of one progress update --------------------------------------------------------

// Whether the job only lists (verify, verify-information read/check, or a listing run).
inline bool IsListingOnly(const JobSpec& job) { return (job.flags & JF_LISTING_ONLY) != 0; }

// The totals of the job, without the remaining-time line: the block that starts with
// "TotalRead  = " for copies, "TotalDel   = " for deletes, "VerifyRead = " for a verify job,
// "TotalSize  = " for a listing job, and "---- Estimating ... ----" while the estimate pass
// runs. Lines are separated by LF; the block has no final line end unless the layout gives it
// one (a listing job's "TotalTime" line).
std::string InfoBlock(const TransferStats& stats, const JobSpec& job, int notate2);

// "(ErrFiles : n / ErrDirs : n)" with the grouped error counts.
std::string ErrorCountText(const TransferCounters& counters);

// The closing status: "Finished." when no file or directory failed (and withCounts is false),
// else "Finished. (ErrorFiles : n  ErrorDirs : n)"; then "\n  (yyyy/mm/dd hh:mm:ss)".
std::string FinishedText(const TransferCounters& counters, const SystemTime& endTime,
                         bool withCounts);

// The status text: the current path on a periodic update (empty while the estimate pass
// runs); on the final update FinishedText, which a listing-only job shows with its counts
// always (it is the closing line of the listing display).
std::string StatusText(const TransferStats& stats, const JobSpec& job, bool final,
                       const SystemTime& endTime);

// Everything one progress update shows.
struct ProgressTexts {
  std::string info;          // optional "--Remain ..--" line, info block, "Listing Done" line
  std::string status;        // StatusText
  std::string errorCount;    // ErrorCountText
  int32_t percentDone = -1;  // -1 while no estimate exists
  bool remainKnown = false;  // a remaining time is shown (never on the final update)
  int64_t remainSecs = 0;
};

// The text side of a progress update. With JF_ESTIMATE and the estimate pass over it runs
// EstimateRemaining (updating *estimate); a periodic update then starts the info text with
// "--Remain mm:ss (p%)--" once the fraction done is at least 0.0001. The final update of a
// listing-only job ends the info text with "---- Listing Done ----" (" (verify)" for a verify
// job). endTime is read only on the final update.
ProgressTexts BuildProgressTexts(const TransferStats& stats, const JobSpec& job, int notate2,
                                 bool final, const SystemTime& endTime, EstimateState* estimate);

// ---- Live status line ---------------------------------------------------------------------

// One short line for a terminal's transient status line (no line end): the files and MiB done
// so far and the rate, then the remaining time and percent once an estimate exists:
//   "1,234 files  5,678 MiB  123.4 MB/s  Remain 01:02 (45%)"
// Copies, syncs, moves and test writes count written files and bytes with the transfer rate;
// a verify job counts verified files and bytes with the verify rate; deletes and listing jobs
// count their files with a file rate; the estimate pass shows "Estimating ... " and what it
// has counted. Taking `progress` from the same update's BuildProgressTexts keeps the estimate
// from being run twice.
std::wstring LiveStatusText(const TransferStats& stats, const JobSpec& job, int notate2,
                            const ProgressTexts& progress);
