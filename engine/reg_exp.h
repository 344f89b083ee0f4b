// RegExp: wildcard patterns compiled into one bit-parallel automaton, and its matcher.
//
// An automaton holds the union of every pattern added to it: a text matches when it matches one
// of them whole (the end of the pattern must meet the end of the text). The language:
//   *      any run of characters, also an empty one, without '/'
//   ?      exactly one character other than '/'
//   [...]  one character of the set. A first '!' or '^' negates it: then any one character
//          except the listed ones ('/' included). "a-z" is a range by character code. '\' makes
//          the next character a plain member ("[\]]", "[a\-]"). A set that is never closed and
//          a range left open before ']' ("[a-]") are errors.
//   other  the character itself. Only '/' separates names here, so '\' outside a set is a plain
//          character too; a file named "*" is matched by "[*]".
// Mode 2 ignores letter case: each pattern character (set members too) also accepts its
// LowerChar and UpperChar. Mode 3 compares exactly.
//
// Size: at most kMaxStates states. A pattern takes one state per character it consumes ('*'
// consumes none) plus one; a pattern that would not fit is refused and the automaton stays as
// it was. Matching costs one step per text character, at most 32 machine words each, so it is
// linear in the length of the text whatever the patterns.
//
// Threads: AddPattern builds on one thread; once built, the automaton is read-only and Match
// may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class RegExp {
 public:
  static constexpr int kMaxStates = 2048;
  static constexpr int kMaxWords = kMaxStates / 64;

  enum : int { MODE_NOCASE = 2, MODE_CASE = 3 };

  RegExp();

  // Adds a pattern to the union. False, with nothing changed, for a malformed set, an unknown
  // mode, or when the automaton would need more than kMaxStates states.
  bool AddPattern(std::wstring_view pattern, int mode);

  // True when the whole text matches one of the patterns. `partial`, when given, is set when
  // the text does not match although states are still alive at its end: a longer text that
  // begins with this one could match.
  bool Match(std::wstring_view text, bool* partial = nullptr) const;

  // States in use; 0 for an automaton without patterns (which matches nothing).
  int StateCount() const { return used; }

  // The '/' characters of a pattern outside its sets: a pattern with k of them describes k + 1
  // path components. Inside a set '\' escapes the next character, as AddPattern reads it.
  static int CountSeparators(std::wstring_view pattern);

 private:
  size_t ClassOf(uint32_t c) const;
  size_t SplitAt(uint32_t at);
  void Mark(uint32_t lo, uint32_t hi, int part, int state);
  void MarkSet(uint32_t lo, uint32_t hi, bool foldCase, int part, int state);
  void Reserve(int newWords);

  int used = 0;   // states in use
  int words = 0;  // 64-bit words per state set; grows in steps of 2 (128 states)

  // Per state set (`words` long): the start state of every pattern, the last state of every
  // pattern (accepting), the states that loop on themselves ('*'), and the states with a step
  // on any character to the next state ('?' and negated sets).
  std::vector<uint64_t> start, accept, loop, step;

  // Character classes: the code space is cut into intervals whose characters behave alike.
  // Class i covers [classStart[i], classStart[i + 1]); the ASCII characters are classes 0..127
  // of their own, so they need no search. Each class owns a row in `rows` of 2 * `words` words:
  // first the states that a transition on the character leads to, then the states whose
  // any-character step it may not take (the members of a negated set, '/' for '?').
  std::vector<uint32_t> classStart;
  std::vector<uint64_t> rows;
};
