/*
 * Checks the rules that turn a CommandOutcome into the ExecuteResponse text, along with small
 * helpers: the empty-command reply, the limit normalizers, the JSON forms of the three response
 * records and base64. assembleResult takes a seconds value for the timeout message, a byte limit
 * and a prefix for start errors. Its table shows stdout first, then each stderr line tagged
 * "[stderr] ". A truncation notice follows when the text passes the limit, and "Exit code: N"
 * appears only for a nonzero code.
 */
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/base64.h"
#include "backend/result.h"
#include "core/json.h"

namespace backend {
namespace {

// Other fields keep their defaults, so the outcome is neither signaled nor carrying a run error.
CommandOutcome exited(std::string out, std::string err, int status) {
  CommandOutcome o;
  o.Stdout = std::move(out);
  o.Stderr = std::move(err);
  o.ExitStatus = status;
  return o;
}

struct RuleCase {
  const char* name;
  CommandOutcome outcome;
  int64_t limit;
  std::string output;
  int64_t code;
  bool truncated;
};

// A signaled outcome with status 0 still reports exit code -1. A DeadlineExceeded run error with
// LimitExpired set reports 124 and the seconds value.
TEST(ResultRules, AssemblesTheText) {
  CommandOutcome killed = exited("partial\n", "", 0);
  killed.Signaled = true;
  CommandOutcome startFailed;
  startFailed.RunError = core::Error("exec: \"sh\": executable file not found in $PATH");
  CommandOutcome timedOut;
  timedOut.RunError = core::DeadlineExceeded();
  timedOut.LimitExpired = true;

  // Worked cases: "123456" with limit 5 keeps "12345" and adds the notice. "\xC3\xA9\xC3\xA9" with
  // limit 3 is cut by bytes, splitting the second character. A negative limit acts as 0. Trailing
  // newlines of stdout are trimmed before "Exit code".
  const RuleCase cases[] = {
      {"plain", exited("a\n", "", 0), 100, "a\n", 0, false},
      {"nothing, status 1", exited("", "", 1), 100, "<no output>\n\nExit code: 1", 1, false},
      {"stderr and status 2", exited("x\n", "warn\n", 2), 100, "x\n\n[stderr] warn\n\nExit code: 2", 2, false},
      {"stderr lines", exited("", "  one\ntwo\n\n", 0), 100, "[stderr] one\n[stderr] two", 0, false},
      {"white-space stderr", exited("", " \n\t\n", 0), 100, "[stderr] ", 0, false},
      {"stdout without newline", exited("x", "e", 0), 100, "x\n[stderr] e", 0, false},
      {"exactly the limit", exited("12345", "", 0), 5, "12345", 0, false},
      {"one over the limit", exited("123456", "", 0), 5, "12345\n\n... Output truncated at 5 bytes.", 0, true},
      {"cut then exit code", exited("123456\n", "", 3), 5, "12345\n\n... Output truncated at 5 bytes.\n\nExit code: 3", 3,
       true},
      {"cut inside a character", exited("\xC3\xA9\xC3\xA9", "", 0), 3, "\xC3\xA9\xC3\n\n... Output truncated at 3 bytes.",
       0, true},
      {"killed", killed, 100, "partial\n\nExit code: -1", -1, false},
      {"trailing newlines go", exited("a\n\n\n", "", 7), 100, "a\n\nExit code: 7", 7, false},
      {"not started", startFailed, 100,
       "Error executing command: exec: \"sh\": executable file not found in $PATH", 1, false},
      {"timed out", timedOut, 100, "Error: Command timed out after 2.0 seconds.", 124, false},
      {"negative limit cuts everything", exited("ab", "", 0), -4, "\n\n... Output truncated at 0 bytes.", 0, true},
  };
  for (const auto& c : cases) {
    // The 2 is the seconds value the timeout text shows, written as "2.0 seconds".
    auto r = assembleResult(c.outcome, 2, c.limit, "Error executing command: ");
    EXPECT_EQ(r.Output, c.output) << c.name;
    EXPECT_EQ(r.ExitCode, c.code) << c.name;
    EXPECT_EQ(r.Truncated, c.truncated) << c.name;
  }
}

TEST(ResultRules, EmptyCommandAndLimits) {
  auto r = emptyCommandResponse();
  EXPECT_EQ(r.Output, "Error: Command must be a non-empty string.");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(r.Truncated);

  // wholeSecondsLimit maps 0 to 120 and truncates other values toward zero (2.9 to 2, -1.5 to -1).
  // outputLimit replaces zero or a negative value with 100000.
  EXPECT_EQ(wholeSecondsLimit(0), 120);
  EXPECT_EQ(wholeSecondsLimit(2.9), 2);
  EXPECT_EQ(wholeSecondsLimit(0.5), 0);
  EXPECT_EQ(wholeSecondsLimit(-1.5), -1);
  EXPECT_EQ(outputLimit(0), 100000);
  EXPECT_EQ(outputLimit(-3), 100000);
  EXPECT_EQ(outputLimit(42), 42);
}

TEST(Records, JSONForms) {
  EXPECT_EQ(core::Dump(ToJSON(ExecuteResponse{"a<b", -1, true})), R"({"output":"a\u003cb","exit_code":-1,"truncated":true})");
  EXPECT_EQ(core::Dump(ToJSON(FileUploadResponse{"/w/a", ""})), R"({"path":"/w/a"})");
  EXPECT_EQ(core::Dump(ToJSON(FileUploadResponse{"a", "permission_denied"})), R"({"path":"a","error":"permission_denied"})");
  EXPECT_EQ(core::Dump(ToJSON(FileDownloadResponse{"/w/b", std::string("\x00\xff", 2), ""})),
            R"({"path":"/w/b","content":"AP8="})");
  EXPECT_EQ(core::Dump(ToJSON(FileDownloadResponse{"/w/c", "", "file_not_found"})),
            R"({"path":"/w/c","error":"file_not_found"})");
}

TEST(Base64, RoundTripsAndRejects) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The prefix lengths 0, 37, 74 up to 222 cover every length remainder modulo 3, so both padding
  // forms and no padding are all exercised.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto s = all.substr(0, n);
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // Line breaks inside the input are skipped. A character outside the alphabet, a three-character
  // input and data after padding each give no value.
  EXPECT_EQ(base64Decode("Zm9v\nYmFy\n").value_or("?"), "foobar");  // wrapped lines
  EXPECT_FALSE(base64Decode("Zm9v!").has_value());
  EXPECT_FALSE(base64Decode("Zm9").has_value());
  EXPECT_FALSE(base64Decode("Zg==Zg==").has_value());
}

}  // namespace
}  // namespace backend
