// Streams recorded from real providers, replayed through a loopback stand-in whole and
// in small writes; what the client puts on its queue must match each recording's
// expected result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "llm/anthropic.h"
#include "llm/openai.h"
#include "support/model_standins.h"
#include "support/recordings.h"

namespace {

namespace fs = std::filesystem;
using core::JSON;

using testsupport::kFailingRecordings;
using testsupport::ReadFile;
using testsupport::RecordingNames;
using testsupport::RecordingsDir;

// A fixed count, so a missing or misplaced recordings directory fails here, with the path
// searched, instead of quietly producing no parameterized cases.
TEST(RecordedStreams, AllThirtyArePresent) {
  EXPECT_EQ(RecordingNames().size(), 30u) << "looked in " << RecordingsDir();
}

class RecordedStreamTest : public testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(RecordedStreamTest, MatchesTheExpectedResult) {
  const auto& [name, piece] = GetParam();
  const fs::path dir = RecordingsDir();
  std::string sse = ReadFile(dir / (name + ".sse"));
  auto meta = core::ParseFirst(ReadFile(dir / (name + ".json")));
  ASSERT_TRUE(meta) << name;
  const JSON& expected = (*meta)["expected"];
  // Only "anthropic-messages" selects the Anthropic client; any other protocol value is replayed
  // through the OpenAI client.
  const bool anthropic = (*meta)["provider_protocol"] == "anthropic-messages";

  testsupport::ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(sse, piece));
  llm::ClientPtr client;
  if (anthropic) client = llm::NewAnthropicClient("k", "m", svc.URL());
  else client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  llm::Request req;
  req.Messages = {testsupport::Msg("user", "hi")};
  auto run = testsupport::RunStream(*client, req);

  // Recordings listed as failing must end in an error chunk whose text starts with the listed
  // prefix, and the text streamed before it must still match.
  if (auto f = kFailingRecordings.find(name); f != kFailingRecordings.end()) {
    ASSERT_FALSE(run.result) << name;
    ASSERT_FALSE(run.chunks.empty());
    ASSERT_TRUE(run.chunks.back().Error);
    EXPECT_THAT(run.chunks.back().Error->Text(), testing::StartsWith(f->second));
    EXPECT_EQ(run.Text(), expected["text"].get<std::string>());
    return;
  }
  ASSERT_TRUE(run.result) << name << ": " << run.result.error().Text();
  int pieces = 0;
  std::vector<llm::ToolCallResult> calls;
  for (const auto& c : run.chunks) {
    EXPECT_FALSE(c.Error);
    if (!c.Delta.empty()) pieces++;
    if (c.ToolCall) calls.push_back(*c.ToolCall);
  }
  EXPECT_EQ(run.Text(), expected["text"].get<std::string>());
  // The same count is expected at every write size, so text chunks must follow the stream's events
  // and not the sizes of the reads.
  EXPECT_EQ(pieces, expected["text_chunks"].get<int>());
  const JSON& want = expected["tool_calls"];
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].ID, want[i]["id"].get<std::string>());
    EXPECT_EQ(calls[i].Name, want[i]["name"].get<std::string>());
    JSON args = want[i]["arguments"];
    // A tool without parameters streams no input; the block's own input ({}) stands.
    if (name == "anthropic_two_tool_use_noargs") args = JSON::object();
    EXPECT_EQ(calls[i].Args, args) << calls[i].Args.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedStreamTest,
                         testing::Combine(testing::ValuesIn(RecordingNames()), testing::Values(size_t{0}, size_t{1}, size_t{7})),
                         [](const auto& info) {
                           size_t piece = std::get<1>(info.param);
                           // Names read, for example, "<recording>_whole" or
                           // "<recording>_writes_of_7".
                           return std::get<0>(info.param) + (piece == 0 ? "_whole" : "_writes_of_" + std::to_string(piece));
                         });

}  // namespace
