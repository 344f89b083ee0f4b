/*
 * Holds the installed rules with a parallel vector of match counts, and picks the rule that
 * disturbs a given call. Install fills the table before it arms the flag; until then Covers and
 * Fire find no table and report nothing. Only the counts change afterwards, so Covers reads the
 * rules without the lock.
 */
#include "platform/fault_seam.h"

#include <mutex>

namespace plat::fault {

namespace detail {
std::atomic<bool> armed{false};
}

namespace {

struct Installed {
  std::mutex lock;  // guards the counts
  std::vector<Rule> rules;
  std::vector<uint64_t> matched;
};

// Never freed: platform calls on any thread may look at it until the process ends.
Installed* installed = nullptr;

bool Matches(const Rule& rule, const std::string& path) {
  if (!rule.suffix) return path.find(rule.path) != std::string::npos;
  // The size test comes first because the subtraction would wrap for a path shorter than the
  // suffix.
  return path.size() >= rule.path.size() &&
         path.compare(path.size() - rule.path.size(), rule.path.size(), rule.path) == 0;
}

}  // namespace

void Install(std::vector<Rule> rules) {
  auto* table = new Installed;
  // Sized before the move below empties `rules`.
  table->matched.assign(rules.size(), 0);
  table->rules = std::move(rules);
  installed = table;
  detail::armed.store(true, std::memory_order_release);
}

bool Covers(Call call) {
  if (!installed) return false;
  for (const Rule& rule : installed->rules)
    if (rule.call == call) return true;
  return false;
}

const Rule* Fire(Call call, const std::string& path) {
  if (!installed) return nullptr;
  std::lock_guard<std::mutex> hold(installed->lock);
  const Rule* fired = nullptr;
  for (size_t i = 0; i < installed->rules.size(); i++) {
    const Rule& rule = installed->rules[i];
    if (rule.call != call || !Matches(rule, path)) continue;
    const uint64_t n = ++installed->matched[i];
    // With nth 3 and times 2, matches 3 and 4 are due.
    const bool due = n >= rule.nth && (rule.times == 0 || n < rule.nth + rule.times);
    // The loop goes on after a hit so that later matching rules still count this call.
    if (due && !fired) fired = &rule;
  }
  return fired;
}

}  // namespace plat::fault
