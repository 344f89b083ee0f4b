#include "driver/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cwchar>

#include "engine/job_kind.h"
#include "foundation/display_text.h"
#include "foundation/number_format.h"
#include "foundation/text_format.h"
#include "foundation/units.h"

namespace {

ReportShape ReportOf(const JobSpec& job) { return JobKindOf(job.mode).report; }

std::string Fmt(const char* fmt, ...) TWK_PRINTF(1, 2);
std::string Fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list measure;
  va_copy(measure, ap);
  int need = StrFormatNV(nullptr, 0, fmt, measure);
  va_end(measure);
  std::string out;
  if (need > 0) {
    out.resize(static_cast<size_t>(need) + 1);
    int len = StrFormatNV(out.data(), need + 1, fmt, ap);
    out.resize(static_cast<size_t>(std::max(len, 0)));
  }
  va_end(ap);
  return out;
}

// A tick count as a divisor: 0 ms counts as 1 ms.
double Divisor(uint32_t ticks) { return ticks ? static_cast<double>(ticks) : 1.0; }

std::string PerSecond(int64_t count, uint32_t ticks) {
  return FormatRate(static_cast<double>(count) * 1000.0 / Divisor(ticks));
}

std::string BytesPerSecond(int64_t bytes, uint32_t ticks, const RateUnit& unit) {
  return FormatRate(static_cast<double>(bytes) * 1000.0 / Divisor(ticks) / unit.bytes);
}

// Seconds as the estimator keeps them; a value outside 32 bits (never from real tick counts)
// is pinned instead of overflowing.
int32_t ToSecs(double secs) {
  if (!(secs > -2147483648.0)) return INT32_MIN;
  if (secs >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(secs);
}

// Finished entries as the estimator counts them: skipped entries are cheap, so 2,000 of them
// weigh as much as one processed entry.
int64_t EntryCount(const TransferCounters& c) {
  return (c.skipFiles + c.skipDirs) / 2000 + c.errDirs + c.errFiles + c.deleteFiles + c.deleteDirs +
         c.verifyFiles + c.writeFiles + c.writeDirs + c.readFiles + c.readDirs;
}

bool HasVerify(const JobSpec& job) { return (job.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0; }

// The bytes behind the transfer rate: what was written, except that a test-write job that
// reads its files back rates the reading.
int64_t RatedBytes(const TransferCounters& c, const JobSpec& job) {
  if (ReportOf(job) == ReportShape::kTestWrite && c.readTrans != 0) return c.readTrans;
  return c.writeTrans;
}

std::string EstimatingBlock(const TransferStats& stats, const JobSpec& job) {
  const TransferCounters& p = stats.preCounters;
  bool del = ReportOf(job) == ReportShape::kDelete;
  int64_t trans = del ? p.deleteTrans : p.readTrans;
  int64_t files = del ? p.deleteFiles : p.readFiles;
  int64_t dirs = del ? p.deleteDirs : p.readDirs;
  return Fmt(
      "---- Estimating ... ----\nPreTrans = %s MiB\nPreFiles = %s (%s)\nPreTime  = %s\n"
      "PreRate  = %s files/s",
      FormatMiB(trans).c_str(), FormatGrouped(files).c_str(), FormatGrouped(dirs).c_str(),
      FormatDuration(stats.tickCount).c_str(), PerSecond(files, stats.tickCount).c_str());
}

std::string DeleteBlock(const TransferStats& stats, const JobSpec& job, const RateUnit& unit) {
  const TransferCounters& c = stats.counters;
  std::string s =
      Fmt("TotalDel   = %s MiB\nDelFiles   = %s (%s)\nTotalTime  = %s\n",
          FormatMiB(c.deleteTrans).c_str(), FormatGrouped(c.deleteFiles).c_str(),
          FormatGrouped(c.deleteDirs).c_str(), FormatDuration(stats.execTickCount).c_str());
  if (IsListingOnly(job)) return s;
  s += Fmt("FileRate   = %s files/s", PerSecond(c.deleteFiles, stats.execTickCount).c_str());
  if (job.flags & (JF_WIPE_DEL | JF_WIPE_DEL_NSA)) {
    s += Fmt("\nOverWrite  = %s %s",
             BytesPerSecond(c.writeTrans, stats.execTickCount, unit).c_str(), unit.label);
  }
  return s;
}

std::string TransferBlock(const TransferStats& stats, const JobSpec& job, const RateUnit& unit) {
  const TransferCounters& c = stats.counters;
  bool listingOnly = IsListingOnly(job);
  std::string files = FormatGrouped(c.writeFiles);
  if (job.flags & JF_RESTORE_HARDLINK) files += "/" + FormatGrouped(c.linkFiles);

  std::string s;
  if (listingOnly) {
    s = Fmt("TotalSize  = %s MiB\nTotalFiles = %s (%s)\n", FormatMiB(c.writeTrans).c_str(),
            files.c_str(), FormatGrouped(c.writeDirs).c_str());
  } else {
    s = Fmt("TotalRead  = %s MiB\nTotalWrite = %s MiB\nTotalFiles = %s (%s)\n",
            FormatMiB(c.readTrans).c_str(), FormatMiB(c.writeTrans).c_str(), files.c_str(),
            FormatGrouped(c.writeDirs).c_str());
  }
  if (c.skipFiles != 0 || c.skipDirs != 0) {
    // During the deletion pass of a sync the skipped entries are those kept at the
    // destination, marked with a D.
    char mark = stats.isDeletePass ? 'D' : ' ';
    s += Fmt("TotalSkip%c = %s MiB\nSkipFiles%c = %s (%s)\n", mark, FormatMiB(c.skipTrans).c_str(),
             mark, FormatGrouped(c.skipFiles).c_str(), FormatGrouped(c.skipDirs).c_str());
  }
  if (c.deleteFiles != 0 || c.deleteDirs != 0) {
    s += Fmt("TotalDel   = %s MiB\nDelFiles   = %s (%s)\n", FormatMiB(c.deleteTrans).c_str(),
             FormatGrouped(c.deleteFiles).c_str(), FormatGrouped(c.deleteDirs).c_str());
  }
  if (listingOnly) {
    s += Fmt("TotalTime  = %s\n", FormatDuration(stats.tickCount).c_str());
  } else {
    s += Fmt("TotalTime  = %s\nTransRate  = %s %s\nFileRate   = %s files/s",
             FormatDuration(stats.tickCount).c_str(),
             BytesPerSecond(RatedBytes(c, job), stats.execTickCount, unit).c_str(), unit.label,
             PerSecond(c.writeFiles, stats.execTickCount).c_str());
  }
  if (HasVerify(job)) {
    s += Fmt("\nVerifyRead = %s MiB\nVerifyFiles= %s", FormatMiB(c.verifyTrans).c_str(),
             FormatGrouped(c.verifyFiles).c_str());
  }
  return s;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

// ---- Number and time formats -------------------------------------------------------------

std::string FormatGrouped(double value, int decimals) {
  char out[kThousandsBufUnits];
  int n = FormatThousands(out, value, decimals);
  return std::string(out, static_cast<size_t>(n));
}

std::string FormatGrouped(int64_t value) {
  // Through "%lld" rather than a double, so counts above 2^53 keep every digit.
  char plain[32];
  int len = StrFormatN(plain, sizeof plain, "%lld", static_cast<long long>(value));
  std::string out;
  int start = plain[0] == '-' ? 1 : 0;
  if (start) out.push_back('-');
  for (int i = start; i < len; i++) {
    if (i != start && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(plain[i]);
  }
  return out;
}

std::string FormatRate(double rate) {
  int decimals = rate < 10 ? 2 : rate < 1000 ? 1 : 0;
  return FormatGrouped(rate, decimals);
}

std::string FormatMiB(int64_t bytes) {
  if (bytes < 10 * kMiB) return FormatGrouped(static_cast<double>(bytes) / kMiB, 1);
  return FormatGrouped(bytes / kMiB);
}

std::string FormatDuration(uint64_t milliseconds) {
  if (milliseconds < 60000) return Fmt("%.1f sec", static_cast<double>(milliseconds) / 1000.0);
  uint64_t s = milliseconds / 1000;
  if (s >= 3600) {
    return Fmt("%02llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
               static_cast<unsigned>(s % 3600 / 60), static_cast<unsigned>(s % 60));
  }
  return Fmt("%02u:%02u", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
}

std::string FormatRemain(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= 3600) {
    return Fmt("%02lld:%02u:%02u", static_cast<long long>(seconds / 3600),
               static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
  }
  return Fmt("%02u:%02u", static_cast<unsigned>(seconds / 60), static_cast<unsigned>(seconds % 60));
}

RateUnit RateUnitFor(int notate2) {
  if (notate2 != 0) return {1024.0 * 1024.0, "MiB/s"};
  return {1000.0 * 1000.0, "MB/s"};
}

// ---- Remaining-time estimate --------------------------------------------------------------
//
// done and total count entries (files and directories in every counter the job moves),
// from the real pass and from the estimate pass. A delete job is judged by entries alone. Other
// jobs blend the entry fraction with a byte fraction: entries matter for many small files,
// bytes for few large ones, so the entry fraction's weight falls as the average entry grows
// beyond 64 KiB (65,536 / average, between 0.001 and 2) and is 0 for a job of two entries or
// fewer. The job's expected duration is the elapsed time divided by the fraction done; from the
// fifth estimate on each new value moves only part of the way (1/8 while more than 30 s remain,
// 1/4 above 10 s, 1/2 above 5 s), so the shown time does not jump with every burst of small
// files.
EstimateResult EstimateRemaining(const TransferStats& stats, const JobSpec& job,
                                 EstimateState* state) {
  state->estimateCalls += 1;
  const TransferCounters& c = stats.counters;
  const TransferCounters& p = stats.preCounters;
  double done = static_cast<double>(EntryCount(c));
  double total = static_cast<double>(EntryCount(p));
  double elapsedMs = Divisor(stats.execTickCount);
  int64_t elapsedSecs = stats.execTickCount / 1000;

  double fraction;
  int32_t totalSecs;
  if (ReportOf(job) == ReportShape::kDelete) {
    fraction = done / (total + 0.01);
    // The same floor as for other jobs: with nothing deleted yet the fraction is 0, and the
    // duration would be a division by zero.
    totalSecs = ToSecs(elapsedMs / std::max(fraction, 0.0001) / 1000.0);
    state->estimatedTotalSecs = totalSecs;
  } else {
    total = std::max(total, done);
    double countFraction = done / (total + 0.01);
    double verifyShare = (job.verifyFlags & VF_VERIFY_BOTH) ? 0.45 : 0.9;
    double doneBytes = static_cast<double>(c.writeTrans) + static_cast<double>(c.errTrans) +
                       static_cast<double>(c.verifyTrans) * verifyShare;
    double totalBytes = static_cast<double>(p.writeTrans) + static_cast<double>(p.errTrans) +
                        static_cast<double>(p.verifyTrans) * 0.9;
    if (stats.isSameDrive) {
      doneBytes += static_cast<double>(c.readTrans);
      totalBytes += static_cast<double>(p.readTrans);
    }
    totalBytes = std::max(totalBytes, doneBytes);
    double byteFraction = doneBytes / (totalBytes + 0.01);

    double weight = 0;
    if (total > 2) {
      double average = totalBytes / (total + 0.01);
      weight = average >= 4096 ? std::clamp(65536.0 / average, 0.001, 2.0) : 2.0;
    }
    fraction = (weight * countFraction + byteFraction) / (weight + 1);
    totalSecs = ToSecs(elapsedMs / std::max(fraction, 0.0001) / 1000.0);

    if (state->estimateCalls >= 5) {
      int64_t remain = static_cast<int64_t>(totalSecs) - elapsedSecs;
      int64_t k = remain >= 30 ? 8 : remain >= 10 ? 4 : remain >= 5 ? 2 : 1;
      int64_t prev = state->prevTotalSecs;
      totalSecs = static_cast<int32_t>(prev + (static_cast<int64_t>(totalSecs) - prev) / k);
    }
    // Kept on every call, so that the first smoothed value starts from the fourth estimate
    // rather than from nothing.
    state->estimatedTotalSecs = totalSecs;
    state->prevTotalSecs = totalSecs;
  }

  EstimateResult result;
  result.fraction = std::clamp(fraction, 0.0, 1.0);
  result.remainSecs = std::max<int64_t>(static_cast<int64_t>(totalSecs) - elapsedSecs, 0);
  return result;
}

// ---- Texts of one progress update --------------------------------------------------------

std::string InfoBlock(const TransferStats& stats, const JobSpec& job, int notate2) {
  RateUnit unit = RateUnitFor(notate2);
  if (stats.isPreSearch) return EstimatingBlock(stats, job);
  if (ReportOf(job) == ReportShape::kDelete) return DeleteBlock(stats, job, unit);
  if (ReportOf(job) == ReportShape::kVerify) {
    return Fmt("VerifyRead = %s MiB\nVerifyFiles= %s",
               FormatMiB(stats.counters.verifyTrans).c_str(),
               FormatGrouped(stats.counters.verifyFiles).c_str());
  }
  return TransferBlock(stats, job, unit);
}

std::string ErrorCountText(const TransferCounters& counters) {
  return Fmt("(ErrFiles : %s / ErrDirs : %s)", FormatGrouped(counters.errFiles).c_str(),
             FormatGrouped(counters.errDirs).c_str());
}

std::string FinishedText(const TransferCounters& counters, const SystemTime& endTime,
                         bool withCounts) {
  std::string s;
  if (withCounts || counters.errFiles != 0 || counters.errDirs != 0) {
    s = Fmt("Finished. (ErrorFiles : %s  ErrorDirs : %s)", FormatGrouped(counters.errFiles).c_str(),
            FormatGrouped(counters.errDirs).c_str());
  } else {
    s = "Finished.";
  }
  s += Fmt("\n  (%d/%02d/%02d %02d:%02d:%02d)", endTime.year, endTime.month, endTime.day,
           endTime.hour, endTime.minute, endTime.second);
  return s;
}

std::string StatusText(const TransferStats& stats, const JobSpec& job, bool final,
                       const SystemTime& endTime) {
  if (final) return FinishedText(stats.counters, endTime, IsListingOnly(job));
  if (stats.isPreSearch) return std::string();
  size_t len = wcsnlen(stats.curPath, kCurPathLen);
  return DisplayUtf8(std::wstring_view(stats.curPath, len), true);
}

ProgressTexts BuildProgressTexts(const TransferStats& stats, const JobSpec& job, int notate2,
                                 bool final, const SystemTime& endTime, EstimateState* estimate) {
  ProgressTexts t;
  if ((job.flags & JF_ESTIMATE) && !stats.isPreSearch) {
    EstimateResult est = EstimateRemaining(stats, job, estimate);
    t.percentDone = static_cast<int32_t>(est.fraction * 100);
    if (!final && est.fraction >= 0.0001) {
      t.remainKnown = true;
      t.remainSecs = est.remainSecs;
      t.info = Fmt("--Remain %s (%d%%)--\n", FormatRemain(est.remainSecs).c_str(), t.percentDone);
    }
  }
  t.info += InfoBlock(stats, job, notate2);
  if (IsListingOnly(job) && final) {
    t.info += Fmt("\n---- Listing%s Done ----", HasVerify(job) ? " (verify)" : "");
  }
  t.status = StatusText(stats, job, final, endTime);
  t.errorCount = ErrorCountText(stats.counters);
  return t;
}

// ---- Live status line ---------------------------------------------------------------------

std::wstring LiveStatusText(const TransferStats& stats, const JobSpec& job, int notate2,
                            const ProgressTexts& progress) {
  bool del = ReportOf(job) == ReportShape::kDelete;
  if (stats.isPreSearch) {
    const TransferCounters& p = stats.preCounters;
    return Widen(Fmt("Estimating ... %s files  %s MiB",
                     FormatGrouped(del ? p.deleteFiles : p.readFiles).c_str(),
                     FormatMiB(del ? p.deleteTrans : p.readTrans).c_str()));
  }
  const TransferCounters& c = stats.counters;
  RateUnit unit = RateUnitFor(notate2);
  std::string s;
  if (ReportOf(job) == ReportShape::kVerify) {
    s = Fmt("%s files  %s MiB  %s %s", FormatGrouped(c.verifyFiles).c_str(),
            FormatMiB(c.verifyTrans).c_str(),
            BytesPerSecond(c.verifyTrans, stats.execTickCount, unit).c_str(), unit.label);
  } else if (del || IsListingOnly(job)) {
    // Nothing is transferred: the pace is in entries.
    int64_t files = del ? c.deleteFiles : c.writeFiles;
    s = Fmt("%s files  %s MiB  %s files/s", FormatGrouped(files).c_str(),
            FormatMiB(del ? c.deleteTrans : c.writeTrans).c_str(),
            PerSecond(files, stats.execTickCount).c_str());
  } else {
    s = Fmt("%s files  %s MiB  %s %s", FormatGrouped(c.writeFiles).c_str(),
            FormatMiB(c.writeTrans).c_str(),
            BytesPerSecond(RatedBytes(c, job), stats.execTickCount, unit).c_str(), unit.label);
  }
  if (progress.remainKnown) {
    s += Fmt("  Remain %s (%d%%)", FormatRemain(progress.remainSecs).c_str(), progress.percentDone);
  }
  return Widen(s);
}
