/*
 * Carries out the finish action that the settings select once a job has ended. RunFinishAction
 * checks that the job qualifies and the index is valid, then builds a FinishRun, which lives for
 * one call and only borrows the context and the action. Its Run first decides which parts apply,
 * then starts the sound, runs the commands, posts the hook, waits for the sound and comes last to
 * the power action. A part that fails sends a message through the context's report function, and
 * the later parts still get their turn.
 */
#include "driver/finish_action.h"

#include <string>
#include <vector>

#include "driver/finish_text.h"
#include "driver/power_countdown.h"
#include "foundation/display_text.h"
#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/power_action.h"
#include "platform/program_spawn.h"
#include "platform/sound_player.h"

namespace {

// Reads the last platform error, so call it right after the call that failed, before another one
// can replace the value.
std::wstring ErrorText() { return utf::Decode(plat::ErrorText(plat::LastError())); }

// One run of the selected action.
class FinishRun {
 public:
  FinishRun(const FinishContext& ctx, const FinishAction& action)
      : ctx_(ctx), action_(action), hadErrors_(ctx.outcome.hadErrors) {}

  void Run() {
    // An empty sound or command text switches its part off whatever the flags say. With
    // FA_SOUND_ON_ERRORS set and a job without errors, a configured sound stays silent.
    const bool wantsSound = action_.sound.s()[0] && (!Has(FA_SOUND_ON_ERRORS) || hadErrors_);
    const bool wantsCommands = action_.cmd.s()[0] && CommandsApply();
    const bool wantsHook = Has(FA_HOOK) && (!Has(FA_HOOK_ON_ERRORS) || hadErrors_);
    // The message appears only when one of the three parts would have run. The power action is not
    // part of this test and can still follow below.
    if ((wantsSound || wantsCommands || wantsHook) && !ctx_.settings.guardedFromOthers) {
      Report(
          L"its sound, commands and web hook are skipped: other users can change the "
          L"settings file");
    } else {
      if (wantsSound) StartSound();
      if (wantsCommands) RunCommands();
      if (wantsHook) PostHook();
    }
    // The sound plays alongside the commands and the hook; without this wait a standby or shutdown
    // could cut it off. The pid is negative when no sound was wanted or its start failed, and then
    // there is nothing to wait for.
    if (soundPid_ > 0) plat::WaitForProgram(soundPid_);
    if (PowerApplies()) RunPowerAction();
  }

 private:
  bool Has(uint32_t flag) const { return (action_.flags & flag) != 0; }

  void Report(const std::wstring& what) const {
    ctx_.report(L"Finish action \"" + ShownName(action_.title.s()) + L"\": " + what);
  }

  // FA_CMD_ON_ERRORS is tested first and wins: with both flags set, the commands run only after
  // errors.
  bool CommandsApply() const {
    if (Has(FA_CMD_ON_ERRORS)) return hadErrors_;
    if (Has(FA_CMD_WITHOUT_ERRORS)) return !hadErrors_;
    return true;
  }

  // A negative shutdownTime turns the power action off even with a power flag set; 0 lets it
  // through, without a countdown.
  bool PowerApplies() const {
    return Has(FA_STANDBY | FA_HIBERNATE | FA_SHUTDOWN) && action_.shutdownTime >= 0 &&
           !(hadErrors_ && Has(FA_NO_POWER_ON_ERRORS));
  }

  void StartSound() {
    soundPid_ = plat::StartSound(utf::Encode(action_.sound.s()));
    if (soundPid_ < 0) {
      Report(plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)
                 ? L"the sound was not played: no player (pw-play, paplay or aplay) was found"
                 : L"the sound was not played: " + ErrorText());
    }
  }

  // The program for a command's first word: a program found through PATH, or a document
  // that the desktop's opener shows. False when neither exists.
  bool ResolveProgram(std::vector<std::string>* argv, std::string* path) const {
    if (plat::FindProgram((*argv)[0], path)) return true;
    std::string opener;
    // Only the first word is passed on to the opener, so "notes.pdf x" becomes "xdg-open
    // notes.pdf".
    if (plat::IsDocumentFile((*argv)[0]) && plat::FindProgram("xdg-open", &opener)) {
      *argv = {"xdg-open", (*argv)[0]};
      *path = opener;
      return true;
    }
    return false;
  }

  void RunCommands() {
    // Each command from SplitCommands has at least one word, so argv[0] exists. The loop works on
    // a copy because ResolveProgram may rewrite it.
    for (std::vector<std::string> argv : SplitCommands(utf::Encode(action_.cmd.s()))) {
      // Taken before ResolveProgram, so that messages show the word from the settings and not
      // "xdg-open".
      const std::wstring name = ShownName(utf::Decode(argv[0]));
      std::string path;
      if (!ResolveProgram(&argv, &path)) {
        Report(L"the command " + name + L" was not found");
        continue;
      }
      plat::SpawnOptions options;
      options.startupFileLimit = true;
      const int pid = plat::SpawnProgram(path, argv, options);
      if (pid < 0) {
        Report(L"the command " + name + L" could not start: " + ErrorText());
        continue;
      }
      // Without FA_WAIT_CMD only a failed start is reported: the exit code is not looked at, and
      // the command may still be running when the next part begins.
      if (!Has(FA_WAIT_CMD)) continue;
      const int code = plat::WaitForProgram(pid);
      if (code != 0)
        Report(L"the command " + name + L" ended with exit code " + std::to_wstring(code));
    }
  }

  void PostHook() {
    const std::string url = utf::Encode(ctx_.settings.hookUrl);
    const std::string post = utf::Encode(ctx_.settings.hookPost);
    if (url.empty() || post.empty()) {
      Report(url.empty() ? L"the web hook was not sent: the settings have no hookurl"
                         : L"the web hook was not sent: the settings have no hookpost");
      return;
    }
    std::string host, path;
    int port = 0;
    bool https = false;
    // The split serves to check the URL and to get the host for the messages; the request below
    // takes the whole URL.
    if (!plat::CrackUrl(url, &host, &path, &port, &https)) {
      Report(L"the web hook was not sent: hookurl is not an http or https URL");
      return;
    }
    // ExpandTemplate inserts values unchanged, so they are escaped first. JsonEscape adds no
    // surrounding quotes; the template has to bring them.
    const std::string body =
        ExpandTemplate(post, {{"$(body)", JsonEscape(ctx_.outcome.hookText)},
                              {"$(icon)", JsonEscape(utf::Encode(ctx_.settings.hookIcon))}});
    DebugPrintU8("post=%s\n", body.c_str());
    std::string reply, error;
    const int status = plat::HttpRequest(url, "", body.data(), body.size(), &reply, &error, 0);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    const std::wstring to = L"the web hook to " + ShownName(utf::Decode(host));
    // Status 0 is taken as no answer, with the reason in error. A returned 302 is reported as
    // well, while 204 passes silently.
    if (status == 0) {
      Report(to + L" failed: " + utf::Decode(error));
    } else if (status >= 300) {
      Report(to + L" was answered with status " + std::to_wstring(status));
    }
  }

  void RunPowerAction() {
    // With several flags set, standby wins over hibernation and hibernation over shutdown.
    // PowerApplies has made sure that at least one is set, so the last case means FA_SHUTDOWN.
    const plat::PowerAction kind = Has(FA_STANDBY)     ? plat::PowerAction::kStandby
                                   : Has(FA_HIBERNATE) ? plat::PowerAction::kHibernate
                                                       : plat::PowerAction::kShutDown;
    if (action_.shutdownTime > 0 &&
        !RunPowerCountdown(kind, action_.shutdownTime, ctx_.events, ctx_.othersActive)) {
      Report(L"the power action was cancelled");
      return;
    }
    if (!plat::RequestPowerAction(kind, Has(FA_FORCE_POWER))) {
      Report(plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)
                 ? L"the power action was not asked for: systemctl was not found"
                 : L"the power action was refused by the service manager");
    }
  }

  const FinishContext& ctx_;
  const FinishAction& action_;
  const bool hadErrors_;
  int soundPid_ = -1;
};

}  // namespace

bool RunFinishAction(const FinishContext& ctx) {
  const JobOutcome& outcome = ctx.outcome;
  if (ctx.postProcIndex < 0 || !outcome.ran || outcome.cancelled) return false;
  const std::vector<FinishAction>& actions = ctx.settings.finishActions;
  // Negative values were turned away above, so the cast cannot wrap. With three actions, index 3
  // counts as no action.
  if (static_cast<size_t>(ctx.postProcIndex) >= actions.size()) return false;
  FinishRun(ctx, actions[static_cast<size_t>(ctx.postProcIndex)]).Run();
  return true;
}
