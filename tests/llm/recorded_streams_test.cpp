// Streams recorded from real providers, replayed through a loopback stand-in whole and
// in small writes; what the client puts on its queue must match each recording's
// expected result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "llm/anthropic.h"
#include "llm/openai.h"
#include "support/model_standins.h"

namespace {

namespace fs = std::filesystem;
using core::JSON;

// The recordings kept beside this test; VARND_RECORDINGS_DIR points elsewhere.
fs::path streamsDir() {
  if (const char* dir = std::getenv("VARND_RECORDINGS_DIR"); dir && *dir) return fs::path(dir);
  return fs::path(__FILE__).parent_path() / "recordings";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> recordings() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(streamsDir(), ec))
    if (e.path().extension() == ".sse") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Streams that carry a provider's error inside a 200 answer: the call must fail, with
// this text.
const std::map<std::string, std::string> kFailing = {
    {"openrouter_midstream_error", "LLM stream error: Token limit reached"},
    {"groq_event_error", "LLM stream error: invalid_request_error: Tool call validation failed"},
    {"anthropic_docs_error_event", "Anthropic stream error: overloaded_error: Overloaded"},
};

TEST(RecordedStreams, AllThirtyArePresent) {
  EXPECT_EQ(recordings().size(), 30u) << "looked in " << streamsDir();
}

class RecordedStreamTest : public testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(RecordedStreamTest, MatchesTheExpectedResult) {
  const auto& [name, piece] = GetParam();
  const fs::path dir = streamsDir();
  std::string sse = readFile(dir / (name + ".sse"));
  auto meta = core::ParseFirst(readFile(dir / (name + ".json")));
  ASSERT_TRUE(meta) << name;
  const JSON& expected = (*meta)["expected"];
  const bool anthropic = (*meta)["provider_protocol"] == "anthropic-messages";

  testsupport::ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(sse, piece));
  llm::ClientPtr client;
  if (anthropic) client = llm::NewAnthropicClient("k", "m", svc.URL());
  else client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  llm::Request req;
  req.Messages = {testsupport::Msg("user", "hi")};
  auto run = testsupport::RunStream(*client, req);

  if (auto f = kFailing.find(name); f != kFailing.end()) {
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
                         testing::Combine(testing::ValuesIn(recordings()), testing::Values(size_t{0}, size_t{1}, size_t{7})),
                         [](const auto& info) {
                           size_t piece = std::get<1>(info.param);
                           return std::get<0>(info.param) + (piece == 0 ? "_whole" : "_writes_of_" + std::to_string(piece));
                         });

}  // namespace
