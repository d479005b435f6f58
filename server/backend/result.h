#pragma once
// The rules by which both backends turn a finished (or failed) command into the result
// text the model reads: stdout first, then each stderr line marked "[stderr] ", cut at
// the output limit, and the exit code appended when it is not 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "backend/process.h"
#include "core/error.h"

namespace backend {

inline constexpr std::string_view kEmptyCommandOutput = "Error: Command must be a non-empty string.";
inline constexpr int64_t kDefaultMaxOutputBytes = 100000;
inline constexpr int64_t kDefaultTimeoutSeconds = 120;

// How a started command ended.
struct CommandOutcome {
  std::string Stdout;
  std::string Stderr;
  // More than white space followed the part of Stderr that was kept, so its end is not
  // the end of the stream and is not trimmed.
  bool StderrCut = false;
  // Set when no exit status was reached (the command could not be started or waited for).
  std::optional<core::Error> RunError;
  // When RunError is empty: true for an end by a signal (a kill at the time limit too).
  bool Signaled = false;
  int ExitStatus = 0;
  // Whether the time limit had expired when RunError happened.
  bool LimitExpired = false;
};

// Limits what proc captures to what assembleResult can show under maxOutputBytes: the
// output past the limit only has to show that there was more. Standard output keeps one
// byte over the limit, which is enough to decide the cut. Standard error keeps as much
// again after its leading white space (trimmed anyway, so kept as one byte); each of its
// bytes adds at least one to the text, so its cut falls inside what is kept, and StderrCut
// tells the trim of its end that the stream went on.
void limitCapture(ProcessRequest& proc, int64_t maxOutputBytes);

// The outcome of a finished process run; limit is when its time limit expires.
CommandOutcome outcomeOf(ProcessResult run, core::Clock::time_point limit);

// The refusal of an empty command.
ExecuteResponse emptyCommandResponse();

// Assembles the result. timeoutSeconds is the whole-second limit shown in the time-out
// text; errorPrefix names the backend ("Error executing command: ").
ExecuteResponse assembleResult(const CommandOutcome& outcome, int64_t timeoutSeconds, int64_t maxOutputBytes,
                               std::string_view errorPrefix);

// Only the text of steps "parts, join, cut": the combined output and whether it was cut.
// errCut: err is the start of a longer stream, so only its leading white space is trimmed.
std::pair<std::string, bool> combineOutput(std::string_view out, std::string_view err, int64_t maxOutputBytes,
                                           bool errCut = false);

// The time limit kept from a configured number of seconds: 0 means the default of 120
// seconds; otherwise the whole seconds (fraction dropped; negative values stay negative).
int64_t wholeSecondsLimit(double seconds);

// The output limit kept from a configured one: 0 or less means the default of 100000.
int64_t outputLimit(int64_t configured);

}  // namespace backend
