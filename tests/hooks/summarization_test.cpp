#include "hooks/summarization.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_model.h"

namespace hooks {
namespace {

using testsupport::FakeModel;

// Fixed text that opens every summary request; the expected prompts below are built as this head
// plus the transcript of the summarized messages.
const std::string kPromptHead =
    "Summarize the following conversation context concisely. Preserve key decisions, file paths, tool results, "
    "and important details. Keep the summary under 2000 words.\n\n";

class SummarizationTest : public ::testing::Test {
 protected:
  // Runs the hook and returns the messages the model would receive.
  agent::Messages Sent(const agent::Messages& msgs) {
    // Stays empty if the hook never calls the next step, which shows up as a size mismatch in the
    // tests.
    agent::Messages got;
    agent::ModelCallResult r =
        hook->WrapModelCall(core::Context::Background(), msgs, [&](const core::Context&, const agent::Messages& m) {
          got = m;
          return agent::ModelCallResult(llm::Response{"answer", {}});
        });
    // The hook must hand back the next step's own answer, whatever it did to the messages.
    EXPECT_TRUE(r && r->has_value() && (*r)->Content == "answer");
    return got;
  }

  // n messages whose contents total `tokens` estimated tokens (4 bytes each).
  static agent::Messages Conversation(size_t n, size_t tokensEach) {
    agent::Messages m;
    // Even indices are user turns and odd indices are assistant turns, so the role labels in the
    // transcript alternate "[user]" and "[assistant]". Each content is tokensEach*4 bytes, which
    // gives exactly tokensEach estimated tokens.
    for (size_t i = 0; i < n; ++i)
      m.push_back(i % 2 ? agent::AI(std::string(tokensEach * 4, 'a')) : agent::Human(std::string(tokensEach * 4, 'u')));
    return m;
  }

  // Calls() and Requests() on this fake count and record only summary requests, because the main
  // model call goes to the lambda in Sent.
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>(std::vector{testsupport::Text({"the summary"})});
  std::shared_ptr<SummarizationHook> hook = NewSummarizationHook(model, defaultContextWindow);
};

TEST_F(SummarizationTest, Shape) {
  EXPECT_EQ(hook->Name(), "summarization");
  EXPECT_EQ(hook->Phases(), std::vector<std::string>{"wrap_model_call"});
  // Bytes are divided by 4 per message with truncation, not over the total: 7→1, 3→0 and 8→2 give
  // 3, whereas 18 bytes together would give 4.
  EXPECT_EQ(estimateTokens({agent::Human("abcdefg"), agent::AI("abc"), agent::Human("12345678")}), 1 + 0 + 2);
}

TEST_F(SummarizationTest, AtTheThresholdSendsEverything) {
  // Four messages of 27200 tokens each put the estimate at exactly 108800.
  agent::Messages msgs = Conversation(4, 108800 / 4);
  ASSERT_EQ(estimateTokens(msgs), 108800);
  // At the threshold itself nothing is summarized, so all four messages go through and the
  // summarizer is never called.
  EXPECT_EQ(Sent(msgs).size(), 4u);
  EXPECT_EQ(model->Calls(), 0);

  // Four more bytes add one token, giving 108801, which is just over the threshold.
  msgs[1].Content += "four";
  agent::Messages sent = Sent(msgs);
  EXPECT_EQ(model->Calls(), 1);
  // With four messages, a tenth rounds down to 0, so the two-message minimum is kept: the summary
  // plus messages 2 and 3.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Role, "system");
  EXPECT_EQ(sent[0].Content, "[Conversation Summary]\nthe summary");
  EXPECT_EQ(sent[1].Content, msgs[2].Content);
  EXPECT_EQ(sent[2].Content, msgs[3].Content);

  llm::Request req = model->Requests().at(0);
  // The summary request is capped at 2000 output tokens and leaves model, system prompt, tools and
  // temperature unset.
  EXPECT_EQ(req.MaxTokens, 2000);
  EXPECT_EQ(req.Model, "");
  EXPECT_EQ(req.SystemPrompt, "");
  EXPECT_TRUE(req.Tools.empty());
  EXPECT_FALSE(req.Temperature);
  ASSERT_EQ(req.Messages.size(), 1u);
  EXPECT_EQ(req.Messages[0].Role, "user");
  // The transcript lists each summarized message as "[role] content" followed by a blank line,
  // oldest first.
  EXPECT_EQ(req.Messages[0].Content,
            kPromptHead + "[user] " + msgs[0].Content + "\n\n[assistant] " + msgs[1].Content + "\n\n");
}

TEST_F(SummarizationTest, KeepsATenthButAtLeastTwo) {
  struct Case {
    size_t n, keep;
  } cases[] = {{19, 2}, {30, 3}, {2, 2}, {3, 2}, {25, 2}};
  for (const Case& c : cases) {
    agent::Messages msgs = Conversation(c.n, 120000 / c.n + 1);
    // The first three characters become the zero-padded index, so kept messages can be matched to
    // their positions.
    for (size_t i = 0; i < c.n; ++i) msgs[i].Content.replace(0, 3, fmt::format("{:03d}", i));  // tell them apart
    agent::Messages sent = Sent(msgs);
    // The kept count is n/10 rounded down but at least 2: 19→1→2, 30→3, 25→2, and 2 or 3 messages
    // keep 2.
    ASSERT_EQ(sent.size(), c.keep + 1) << c.n;
    // Requests().at(2) below is the third case, n=2: with both messages kept, the prompt is the
    // head alone.
    for (size_t k = 0; k < c.keep; ++k) EXPECT_EQ(sent[1 + k].Content, msgs[c.n - c.keep + k].Content) << c.n;
  }
  // Two messages: nothing to summarise, but the call is still made.
  EXPECT_EQ(model->Requests().at(2).Messages[0].Content, kPromptHead);
}

TEST_F(SummarizationTest, FileToolContentsAreCutInThePrompt) {
  agent::Messages msgs;
  msgs.push_back(agent::ToolMsg("c1", "read_file", std::string(5000, 'r')));
  msgs.push_back(agent::ToolMsg("c2", "write_file", std::string(5000, 'w')));
  msgs.push_back(agent::ToolMsg("c3", "edit_file", std::string(2000, 'e')));
  // 440000 bytes are 110000 tokens, which is over the threshold; this message and "ok" are the two
  // kept, so only the three tool results are summarized.
  msgs.push_back(agent::Human(std::string(440000, 'x')));
  msgs.push_back(agent::AI("ok"));
  Sent(msgs);
  ASSERT_EQ(model->Calls(), 1);
  // write_file content is cut to 2000 bytes plus a marker. read_file keeps all 5000 bytes.
  // edit_file at exactly 2000 bytes is not marked.
  EXPECT_EQ(model->Requests()[0].Messages[0].Content,
            kPromptHead + "[tool] " + std::string(5000, 'r') + "\n\n[tool] " + std::string(2000, 'w') +
                "... [truncated]\n\n[tool] " + std::string(2000, 'e') + "\n\n");
}

TEST_F(SummarizationTest, FailedSummarySendsTheOriginal) {
  model = std::make_shared<FakeModel>(std::vector{testsupport::Failure("rate limited")});
  hook = NewSummarizationHook(model, defaultContextWindow);
  // Five messages of 30000 tokens give 150000, which is enough to trigger a summary attempt.
  agent::Messages msgs = Conversation(5, 30000);
  agent::Messages sent = Sent(msgs);
  EXPECT_EQ(model->Calls(), 1);
  ASSERT_EQ(sent.size(), 5u);
  // When the summarizer fails, the unsummarized messages are forwarded unchanged.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i].Content, msgs[i].Content);
}

TEST_F(SummarizationTest, ASingleHugeMessagePassesUnchanged) {
  // 500000 bytes are 125000 tokens, over the threshold, yet with a single message no summary is
  // requested.
  agent::Messages msgs{agent::Human(std::string(500000, 'x'))};
  agent::Messages sent = Sent(msgs);
  EXPECT_EQ(model->Calls(), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Content.size(), 500000u);
  EXPECT_TRUE(Sent({}).empty());
}

TEST_F(SummarizationTest, ModelErrorsPassThrough) {
  core::Error err("LLM call: down");
  agent::ModelCallResult r = hook->WrapModelCall(
      core::Context::Background(), {agent::Human("hi")},
      [&](const core::Context&, const agent::Messages&) { return agent::ModelCallResult(std::unexpected(err)); });
  ASSERT_FALSE(r);
  // The error from the next step comes back as the same error, not wrapped in a new one.
  EXPECT_TRUE(r.error().Is(err));
}

}  // namespace
}  // namespace hooks
