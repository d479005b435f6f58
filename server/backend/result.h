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
  // Set when no exit status was reached (the command could not be started or waited for).
  std::optional<core::Error> RunError;
  // When RunError is empty: true for an end by a signal (a kill at the time limit too).
  bool Signaled = false;
  int ExitStatus = 0;
  // Whether the time limit had expired when RunError happened.
  bool LimitExpired = false;
};

// The outcome of a finished process run; limit is when its time limit expires.
CommandOutcome outcomeOf(ProcessResult run, core::Clock::time_point limit);

// The refusal of an empty command.
ExecuteResponse emptyCommandResponse();

// Assembles the result. timeoutSeconds is the whole-second limit shown in the time-out
// text; errorPrefix names the backend ("Error executing command: ").
ExecuteResponse assembleResult(const CommandOutcome& outcome, int64_t timeoutSeconds, int64_t maxOutputBytes,
                               std::string_view errorPrefix);

// Only the text of steps "parts, join, cut": the combined output and whether it was cut.
std::pair<std::string, bool> combineOutput(std::string_view out, std::string_view err, int64_t maxOutputBytes);

// The time limit kept from a configured number of seconds: 0 means the default of 120
// seconds; otherwise the whole seconds (fraction dropped; negative values stay negative).
int64_t wholeSecondsLimit(double seconds);

// The output limit kept from a configured one: 0 or less means the default of 100000.
int64_t outputLimit(int64_t configured);

}  // namespace backend
