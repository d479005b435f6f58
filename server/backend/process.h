#pragma once
// Runs one program as a child process: an argument list (no shell unless the list itself
// starts one), a working directory, standard input from memory, standard output and error
// captured (separately or together, whole or up to a limit), a deadline and a Context that
// kill the child's whole process group. Both output streams are drained at once, so a
// child printing megabytes on either never blocks. The child gets the server's
// environment unless the request names one of its own.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace backend {

// How much of a captured stream is kept. The stream is read to its end either way, so the
// child never blocks on a full pipe; bytes past MaxBytes are thrown away as they arrive,
// so a command printing without end costs no memory.
struct CaptureLimit {
  size_t MaxBytes = std::numeric_limits<size_t>::max();
  // A run of white space at the start is kept as its first byte only, for output whose
  // leading white space is trimmed when shown (that there was some output still shows).
  bool CollapseLeadingSpace = false;
};

struct ProcessRequest {
  std::vector<std::string> Argv;  // Argv[0] is looked up on PATH when it holds no "/"
  std::string Dir;                // working directory; empty for the server's own
  std::string Stdin;              // given whole on standard input; empty gives /dev/null
  bool MergeOutput = false;       // standard error into the Stdout capture
  CaptureLimit StdoutLimit;       // (the merged output's, with MergeOutput)
  CaptureLimit StderrLimit;
  std::optional<core::Clock::time_point> Deadline;
  // The child's whole environment as "NAME=value" entries; nothing passes the server's own.
  std::optional<std::vector<std::string>> Env;
};

struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  // Set when bytes other than white space came after what the capture limit kept (white
  // space alone there is what a trim of the end would drop anyway).
  bool StdoutCut = false;
  bool StderrCut = false;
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
