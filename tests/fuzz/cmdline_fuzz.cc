// Fuzz target: the command line. The bytes, split at NUL bytes, are the arguments after the
// program's name. A --srcfile= or --srcfile_w= argument names a list file in the temporary
// directory that holds its value's bytes instead (so that no other file is read), and the
// shell-extension mode reads the whole input as its standard input. Invariants: the parse
// ends with one of its outcomes, and a job to execute has sources, and a destination when
// its command needs one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver/cmdline_parser.h"
#include "driver/command_table.h"
#include "driver/job_form.h"
#include "engine/job_kind.h"
#include "fuzz_util.h"
#include "settings/settings.h"

namespace {

// What the driver owns across parses; each Parse starts afresh, as the parser promises.
struct World {
  Settings settings;
  CommandList commands;
  CommandLineParser parser{settings, commands, [](const std::wstring&, const std::wstring&) {}};
  World() {
    commands.Build(0, 0);
    settings.EnsureBuiltInFinishActions();
    StoredJob job;
    job.title = L"Nightly";
    job.cmd = L"sync";
    job.src = L"/data/a;\"/data/b c\";/data/a";
    job.dst = L"/backup/";
    job.filter = 1;
    job.minSizeFilter = L"1K";
    settings.AddJob(job);
  }
};

void WriteAll(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The argument with a list option's file replaced by one in the temporary directory.
std::wstring Confined(std::wstring arg, int index) {
  std::wstring_view value;
  const CommandLineParser::OptionRow* row = CommandLineParser::FindOption(arg, &value);
  if (!row || std::wstring_view(row->name).rfind(L"srcfile", 0) != 0) return arg;
  const std::filesystem::path list = fuzz::TempDir() / ("list" + std::to_string(index));
  WriteAll(list, utf::Encode(value));
  return arg.substr(0, arg.size() - value.size()) + fuzz::Wide(list.string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // --help, --version and --selfinfo print on standard output; the fuzzer reports on standard
  // error.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string_view input = fuzz::Bytes(data, size);
  std::vector<std::wstring> args{L"twk"};
  for (std::string_view piece : fuzz::Split(input, '\0')) {
    args.push_back(Confined(fuzz::Wide(piece), static_cast<int>(args.size())));
  }
  const std::filesystem::path in = fuzz::TempDir() / "stdin";
  WriteAll(in, input);
  if (!std::freopen(in.c_str(), "rb", stdin)) std::abort();

  JobForm form = DefaultJobForm(world.settings, world.commands.Count());
  const ParseResult result = world.parser.Parse(args, &form);
  FUZZ_CHECK(form.cmdIndex >= 0 && form.cmdIndex < world.commands.Count());
  if (result.outcome == ParseOutcome::kExecute) {
    FUZZ_CHECK(!form.srcList.empty());
    FUZZ_CHECK(!world.commands[form.cmdIndex].Kind().needsDestination || !form.dstDir.empty());
  }
  return 0;
}
