// Fuzz target: wildcard patterns. The input's lines are patterns (as many as the first byte
// says, 1 to 4) and then names to match. Invariants: the automaton accepts exactly the
// well-formed patterns that fit, and matches a name exactly when a plain backtracking reading
// of the pattern language (below, written from the language's description) does, with
// letter case or (for ASCII text) without. The same patterns then go through a job's
// filters as include and exclude patterns and decide on the names as paths below a base.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/filter.h"
#include "engine/job_spec.h"
#include "engine/reg_exp.h"
#include "fuzz_util.h"
#include "platform/file_ops.h"

namespace {

// ---- The reference reading -------------------------------------------------------------

struct Element {
  enum Kind { STAR, ANY, SET } kind = SET;
  bool negated = false;
  std::vector<std::pair<wchar_t, wchar_t>> ranges;
  bool Has(wchar_t c) const {
    for (auto [lo, hi] : ranges) {
      if (lo <= c && c <= hi) return true;
    }
    return false;
  }
  // With fold (ASCII patterns and texts only), a letter also stands for its other case.
  bool Accepts(wchar_t c, bool fold) const {
    if (kind == ANY) return c != L'/';
    bool in = Has(c);
    if (fold && c >= L'A' && c <= L'Z') in = in || Has(c - L'A' + L'a');
    if (fold && c >= L'a' && c <= L'z') in = in || Has(c - L'a' + L'A');
    return in != negated;
  }
};

// The pattern as elements; false when it is malformed.
bool Elements(std::wstring_view p, std::vector<Element>* out) {
  for (size_t i = 0; i < p.size();) {
    Element e;
    const wchar_t c = p[i++];
    if (c == L'*' || c == L'?') {
      e.kind = c == L'*' ? Element::STAR : Element::ANY;
    } else if (c != L'[') {
      e.ranges.push_back({c, c});
    } else {
      if (i < p.size() && (p[i] == L'!' || p[i] == L'^')) e.negated = true, i++;
      // A member: a character, or '\' and the character it makes plain.
      auto member = [&](wchar_t* m) {
        if (i < p.size() && p[i] == L'\\') i++;
        if (i >= p.size()) return false;
        *m = p[i++];
        return true;
      };
      for (;;) {
        if (i >= p.size()) return false;
        if (p[i] == L']') {
          i++;
          break;
        }
        wchar_t lo, hi;
        if (!member(&lo)) return false;
        hi = lo;
        if (i < p.size() && p[i] == L'-') {
          i++;
          if (i >= p.size() || p[i] == L']' || !member(&hi)) return false;
        }
        e.ranges.push_back({lo, hi});
      }
    }
    out->push_back(std::move(e));
  }
  return true;
}

// Whether the text from t on matches the elements from k on (memo: -1 unknown).
bool Matches(const std::vector<Element>& el, size_t k, std::wstring_view text, size_t t, bool fold,
             std::vector<int8_t>& memo) {
  int8_t& m = memo[k * (text.size() + 1) + t];
  if (m >= 0) return m;
  bool r;
  if (k == el.size()) {
    r = t == text.size();
  } else if (el[k].kind == Element::STAR) {
    r = Matches(el, k + 1, text, t, fold, memo) ||
        (t < text.size() && text[t] != L'/' && Matches(el, k, text, t + 1, fold, memo));
  } else {
    r = t < text.size() && el[k].Accepts(text[t], fold) &&
        Matches(el, k + 1, text, t + 1, fold, memo);
  }
  m = r;
  return r;
}

bool ReferenceMatch(const std::vector<Element>& el, std::wstring_view text, bool fold) {
  std::vector<int8_t> memo((el.size() + 1) * (text.size() + 1), -1);
  return Matches(el, 0, text, 0, fold, memo);
}

int Consuming(const std::vector<Element>& el) {
  int n = 0;
  for (const Element& e : el) n += e.kind != Element::STAR;
  return n;
}

// ---- A job's filters ------------------------------------------------------------------

class Quiet : public FilterReport {
 public:
  void FatalError(const wchar_t*, const wchar_t*) override {}
};

// Decides on each name as a path below /base/, its directories entered one by one.
void FilterNames(const std::vector<std::wstring>& patterns, const std::vector<std::wstring>& names,
                 bool exclude, bool caseSensitive) {
  Quiet quiet;
  JobFilters filters(quiet);
  FilterJob job;
  (exclude ? job.exclude : job.include) = patterns;
  job.flags = caseSensitive ? JF_CASE_SENSITIVE : 0;
  filters.SetJob(job, 1);
  if (!filters.RegisterRegFilter(L"/base/", 0, 0)) return;
  std::vector<wchar_t> buf(8192);
  filters.BindPathBuffer(FP_SRC, buf.data(), buf.size());
  const std::wstring_view base = L"/base/";
  for (std::wstring_view entry : names) {
    std::copy(base.begin(), base.end(), buf.begin());
    size_t len = base.size();
    filters.ResetDepth(buf.data(), static_cast<uint32_t>(len));
    int parent = (filters.filterFlags() & FF_DIR_INCLUDE) ? FR_PASSED : FR_SELECTED;
    for (size_t cut; parent != FR_LEFT_OUT && (cut = entry.find(L'/')) != entry.npos;) {
      const std::wstring_view dir = entry.substr(0, cut);
      if (dir.empty() || len + dir.size() + 2 > buf.size()) break;
      parent = filters.FilterCheck(buf.data(), len, plat::FILE_ATTRIBUTE_DIRECTORY, dir, 0, 0,
                                   parent, 0);
      len += dir.size();
      buf[len++] = L'/';
      FUZZ_CHECK(filters.PushDepth(buf.data(), static_cast<uint32_t>(len)));
      entry.remove_prefix(cut + 1);
    }
    if (parent == FR_LEFT_OUT || entry.empty() || entry.find(L'/') != entry.npos) continue;
    const int r = filters.FilterCheck(buf.data(), len, 0, entry, 0, 0, parent, 0);
    FUZZ_CHECK(r == FR_LEFT_OUT || r == FR_SELECTED);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t patternCount = data[0] % 4 + 1;
  const bool exclude = data[0] & 4;
  std::vector<std::wstring> patterns, names;
  for (std::string_view line : fuzz::Split(fuzz::Bytes(data + 1, size - 1), '\n')) {
    (patterns.size() < patternCount ? patterns : names).push_back(fuzz::Wide(line));
  }

  RegExp exact, folded;
  std::vector<std::vector<Element>> accepted;
  for (const std::wstring& p : patterns) {
    std::vector<Element> el;
    const bool wellFormed = Elements(p, &el);
    const bool fits = Consuming(el) + 1 <= RegExp::kMaxStates - exact.StateCount();
    FUZZ_CHECK(exact.AddPattern(p, RegExp::MODE_CASE) == (wellFormed && fits));
    if (wellFormed && fits) accepted.push_back(std::move(el));
    folded.AddPattern(p, RegExp::MODE_NOCASE);
  }
  const auto ascii = [](std::wstring_view text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0 && c < 128; });
  };
  const bool asciiPatterns = std::all_of(patterns.begin(), patterns.end(), ascii);
  for (const std::wstring& name : names) {
    bool want = false, wantFolded = false;
    for (const auto& el : accepted) {
      want = want || ReferenceMatch(el, name, false);
      wantFolded = wantFolded || ReferenceMatch(el, name, true);
    }
    bool partial = false;
    FUZZ_CHECK(exact.Match(name, &partial) == want);
    FUZZ_CHECK(!(want && partial));
    // Beyond ASCII the case map has letters whose cases do not pair up; the reading above
    // knows ASCII letters only.
    if (asciiPatterns && ascii(name)) FUZZ_CHECK(folded.Match(name) == wantFolded);
  }
  FilterNames(patterns, names, exclude, data[0] & 8);
  return 0;
}
