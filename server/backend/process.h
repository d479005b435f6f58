#pragma once
// Runs one program as a child process: an argument list (no shell unless the list itself
// starts one), a working directory, standard input from memory, standard output and error
// captured whole (separately or together), a deadline and a Context that kill the child's
// whole process group. Both output streams are drained at once, so a child printing
// megabytes on either never blocks. The server's environment is passed on.

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace backend {

struct ProcessRequest {
  std::vector<std::string> Argv;  // Argv[0] is looked up on PATH when it holds no "/"
  std::string Dir;                // working directory; empty for the server's own
  std::string Stdin;              // given whole on standard input; empty gives /dev/null
  bool MergeOutput = false;       // standard error into the Stdout capture
  std::optional<core::Clock::time_point> Deadline;
};

struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  // Set when no exit status was reached: the program could not be started (for instance
  // when the deadline or the Context had already ended), or waiting for it failed.
  std::optional<core::Error> Err;
  bool Exited = false;    // ended by exit; ExitStatus holds its status
  int ExitStatus = 0;
  bool Signaled = false;  // ended by a signal; Signal holds its number
  int Signal = 0;
  bool DeadlineKilled = false;  // the group was killed because the deadline passed
  bool ContextKilled = false;   // the group was killed because the Context ended

  bool Success() const { return !Err && Exited && ExitStatus == 0; }
  // The outcome as an error text in the usual form: "exit status 1", "signal: killed",
  // or the start error; nothing on success.
  std::optional<core::Error> Failure() const;
};

ProcessResult RunProcess(const core::Context& ctx, const ProcessRequest& proc);

}  // namespace backend
