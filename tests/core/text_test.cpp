#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

TEST(Text, QuoteEscapesLikeFormatQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\x01\x7f", R"("a\nb\tc\r\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

TEST(Text, FormatGShortestForms) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {4, "4"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1.5e-5, "1.5e-05"},
      {-3.25, "-3.25"},
      {1e21, "1e+21"},
      {1.2345e100, "1.2345e+100"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatG(c.in), c.want) << c.in;
}

TEST(Text, RedactURLKeepsNoCredentials) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"https://user:secret@collector:4318/v1/traces?token=x", "https://collector:4318/v1/traces"},
           {"http://collector:4318/v1/traces", "http://collector:4318/v1/traces"},
           {"http://collector/a@b", "http://collector/a@b"},
           {"https://key@host#frag", "https://host"}})
    EXPECT_EQ(core::RedactURL(in), out) << in;
}

TEST(Text, TruncateCountsBytes) {
  EXPECT_EQ(core::TruncateBytes("abc", 3, "..."), "abc");
  EXPECT_EQ(core::TruncateBytes("abcd", 3, "..."), "abc...");
  // The cut may fall inside a multi-byte character.
  EXPECT_EQ(core::TruncateBytes("\xc3\xa9\xc3\xa9", 1, "!"), "\xc3!");
}

TEST(Error, WrapKeepsTheCauseReachable) {
  core::Error cause("connection refused");
  core::Error wrapped = core::Errorf("LLM call: {}", core::Errorf("calling {}: {}", "model", cause));
  EXPECT_EQ(wrapped.Text(), "LLM call: calling model: connection refused");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(wrapped.Is(core::Error("connection refused")));  // identity, not text
  EXPECT_EQ(wrapped.Unwrap()->Unwrap()->Text(), "connection refused");
  EXPECT_FALSE(core::Errorf("plain {}", 1).Unwrap());
}

TEST(Log, LinesCarryTheLocalTimePrefix) {
  testing::internal::CaptureStderr();
  core::Logf("Server listening on {}", ":8080");
  core::Warnf("no gateway");
  std::string out = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS text\n"
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(19, 26), " Server listening on :8080");
  EXPECT_NE(out.find(" WARNING: no gateway\n"), std::string::npos);
}

TEST(Log, ValuesCannotForgeLinesOrSteerTheTerminal) {
  testing::internal::CaptureStderr();
  core::Logf("Registered external tool {}", "x\n2026/12/14 00:00:00 WARNING: forged\x1b[2J\r\t\x7f");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.substr(19), " Registered external tool x\\n2026/12/14 00:00:00 WARNING: forged\\x1b[2J\\r\\t\\x7f\n");
}

TEST(Text, MaskURLHidesCredentialsAndQueryValues) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"http://tools.example:9000/hook", "http://tools.example:9000/hook"},
      {"https://user:pa55@tools.example/cb", "https://***@tools.example/cb"},
      {"http://token@tools.example", "http://***@tools.example"},
      {"http://a@b@tools.example/x?y", "http://***@tools.example/x?***"},
      {"http://h/cb?key=s3cret&mode=fast", "http://h/cb?key=***&mode=***"},
      {"http://h/cb?key=s3cret#frag", "http://h/cb?key=***"},
      {"http://h/cb?&", "http://h/cb?&"},
      {"http://h/@not-userinfo", "http://h/@not-userinfo"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::MaskURL(c.url), c.masked) << c.url;
}
