/*
 * Tests the agent run loop against a scripted FakeModel and an in-memory thread store. They cover
 * streamed events and their order, tool results kept in call order, the 25-call limit, how tool,
 * hook and client failures surface, cancellation, hook wrapping order, per-user threads, runs on
 * one thread taking turns, and what a trace recorder receives. LoopTest's agents all share one
 * store, so stored() shows what a run left behind. RecordingHook writes each phase into a shared
 * log and can fail, or answer nothing, in a chosen phase.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/loop.h"
#include "agent/trace_iface.h"
#include "core/channel.h"
#include "support/fake_model.h"

using namespace testsupport;
using agent::JSON;
using core::Context;

namespace {

llm::ToolCallResult call(std::string id, std::string name, JSON args = JSON::object()) {
  return llm::ToolCallResult{std::move(id), std::move(name), std::move(args)};
}

// The tool ignores its input and always returns output, so results can be matched to tools.
agent::ToolPtr echoTool(std::string name, std::string output) {
  return agent::NewFuncTool(name, "echo", JSON::object(),
                            [output](const Context&, const JSON&) -> core::Result<std::string> { return output; });
}

// A hook that logs what it sees and can be told to fail in one phase.
class RecordingHook : public agent::BaseHook {
 public:
  // log_ is a reference, so the vector must outlive the hook. Hooks that share one vector record
  // how their phases interleave.
  RecordingHook(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string Name() const override { return name_; }

  core::Result<> BeforeAgent(const Context&, agent::AgentState&) override {
    log_.push_back(name_ + ".before");
    // In FailureTable, this failure must keep later hooks' BeforeAgent from running.
    if (failIn == "before") return core::Fail("boom");
    return {};
  }
  core::Result<agent::Messages> ModifyRequest(const Context&, agent::Messages m) override {
    if (failIn == "modify") return core::Fail("bad request");
    if (!injectSystem.empty()) m.insert(m.begin(), agent::System(injectSystem));
    return m;
  }
  agent::ModelCallResult WrapModelCall(const Context& ctx, const agent::Messages& m,
                                       const agent::ModelCallWrapFunc& next) override {
    log_.push_back(name_ + ".model.in");
    if (failIn == "model") return core::Fail("wrapper failed");
    // Returns an empty answer without calling next.
    if (answerNothing) return std::optional<llm::Response>();
    auto r = next(ctx, m);
    // Logs "?" when next failed or gave no answer.
    log_.push_back(name_ + ".model.out:" + (r && *r ? (*r)->Content : std::string("?")));
    if (r && *r && !appendToAnswer.empty()) (*r)->Content += appendToAnswer;
    return r;
  }
  agent::ToolCallResultOpt WrapToolCall(const Context& ctx, const agent::ToolCall& c,
                                        const agent::ToolCallFunc& next) override {
    if (failIn == "tool") return core::Fail("tool wrapper failed");
    if (toolNothing) return std::optional<agent::ToolResult>();
    auto r = next(ctx, c);
    if (r && *r) {
      // Tool calls can run concurrently, so results is appended under mu_.
      std::lock_guard lock(mu_);
      results.push_back(**r);
    }
    return r;
  }

  std::string failIn;
  std::string injectSystem;
  std::string appendToAnswer;
  bool answerNothing = false;
  bool toolNothing = false;
  std::mutex mu_;
  std::vector<agent::ToolResult> results;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class LoopTest : public testing::Test {
 protected:
  agent::AgentPtr makeAgent(llm::ClientPtr client, std::vector<agent::ToolPtr> tools = {},
                            std::vector<agent::HookPtr> hooks = {}) {
    auto cfg = std::make_shared<agent::AgentConfig>();
    cfg->Model = "fake:model";
    cfg->SystemPrompt = "be brief";
    // Every agent built here uses the fixture's store, so runs on the same ThreadKey see each
    // other's messages.
    return std::make_shared<agent::Agent>("a1", cfg, client, std::move(tools), std::move(hooks), store);
  }

  std::vector<agent::StreamEvent> stream(agent::Agent& a, const agent::Messages& msgs, const std::string& thread,
                                         const Context& ctx = Context::Background()) {
    agent::EventQueue events(agent::kEventQueueSize);
    std::vector<agent::StreamEvent> seen;
    // RunStream runs on its own thread while this one drains the queue until Receive yields
    // nothing, and then joins.
    std::thread runner([&] { a.RunStream(ctx, msgs, agent::ThreadKey{"u", thread}, events); });
    while (auto ev = events.Receive()) seen.push_back(*ev);
    runner.join();
    return seen;
  }

  // The thread as the store holds it.
  agent::AgentStatePtr stored(const std::string& thread) {
    // The result of LoadOrCreate is dereferenced without a check.
    return *store->LoadOrCreate(Context::Background(), agent::ThreadKey{"u", thread});
  }

  std::shared_ptr<agent::ThreadStore> store = std::make_shared<agent::MemoryThreadStore>();
};

std::vector<std::string> names(const std::vector<agent::StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Event);
  return out;
}

}  // namespace

TEST_F(LoopTest, PlainAnswerAppendsOneAssistantMessageAndStreamsPieces) {
  // The empty middle piece yields no stream event, so three pieces give two on_chat_model_stream
  // events.
  auto model = std::make_shared<FakeModel>(std::vector{Text({"Hel", "", "lo"})});
  auto a = makeAgent(model);
  auto events = stream(*a, agent::Messages().Human("hi"), "t1");

  EXPECT_EQ(names(events), (std::vector<std::string>{"on_chat_model_start", "on_chat_model_stream",
                                                    "on_chat_model_stream", "on_chat_model_end", "done"}));
  EXPECT_EQ(core::Dump(agent::ToJSON(events[1])),
            R"({"event":"on_chat_model_stream","name":"fake:model","data":{"chunk":{"content":"Hel"}}})");
  EXPECT_EQ(core::Dump(agent::ToJSON(events.back())), R"({"event":"done","data":{"thread_id":"t1"},"thread_id":"t1"})");

  auto state = stored("t1");
  ASSERT_EQ(state->Messages.size(), 2u);
  EXPECT_EQ(state->Messages[1].Role, "assistant");
  // The pieces are joined into one stored message: "Hel" + "" + "lo".
  EXPECT_EQ(state->Messages[1].Content, "Hello");

  // The request carries the model text, the system prompt, the limit and the converted thread.
  auto req = model->Requests().at(0);
  EXPECT_EQ(req.Model, "fake:model");
  EXPECT_EQ(req.SystemPrompt, "be brief");
  // This config sets neither a token limit nor a temperature; the request carries 4096 and no
  // temperature.
  EXPECT_EQ(req.MaxTokens, 4096);
  EXPECT_FALSE(req.Temperature);
  // The system prompt travels in SystemPrompt, so the messages hold only the human turn.
  ASSERT_EQ(req.Messages.size(), 1u);
  EXPECT_EQ(req.Messages[0].Content, "hi");
}

TEST_F(LoopTest, ToolResultsFollowCallOrderWhateverOrderTheyFinishIn) {
  // The first call's tool waits until the second has finished.
  core::Channel<int> secondDone(1);
  auto slow = agent::NewFuncTool("slow", "", JSON(), [&](const Context& ctx, const JSON&) -> core::Result<std::string> {
    // Blocks until fast has sent, so the test finishes only if both tools run at the same time.
    secondDone.Receive(ctx);
    return std::string("slow result");
  });
  auto fast = agent::NewFuncTool("fast", "", JSON(), [&](const Context&, const JSON& args) -> core::Result<std::string> {
    secondDone.TrySend(1);
    return "fast " + args.value("x", std::string());
  });
  auto model = std::make_shared<FakeModel>(std::vector{
      ToolCalls({call("c1", "slow"), call("c2", "fast", JSON{{"x", "y"}})}, {"thinking"}), Text({"done"})});
  auto a = makeAgent(model, {slow, fast});
  auto r = a->Run(Context::Background(), agent::Messages().Human("go"), {"u", "t"});
  ASSERT_TRUE(r.ok()) << r.Err->Text();

  const auto& m = r.State->Messages;
  // The five messages are the human turn, the assistant turn with two calls, two tool results, and
  // the final answer.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].Content, "thinking");
  ASSERT_EQ(m[1].ToolCalls.size(), 2u);
  EXPECT_EQ(core::Dump(agent::ToJSON(m[1].ToolCalls[1])), R"({"id":"c2","name":"fast","args":{"x":"y"}})");
  EXPECT_EQ(core::Dump(agent::ToJSON(m[2])), R"({"role":"tool","content":"slow result","tool_call_id":"c1","name":"slow"})");
  EXPECT_EQ(m[3].Content, "fast y");
  EXPECT_EQ(m[4].Content, "done");
  // Both schemas went to the model.
  EXPECT_EQ(model->Requests()[0].Tools.size(), 2u);
}

TEST_F(LoopTest, ToolEventsComeAfterTheModelCallEachStartBeforeItsEnd) {
  auto model = std::make_shared<FakeModel>(
      std::vector{ToolCalls({call("c1", "t", JSON{{"q", 1}}), call("c2", "t")}), Text({"ok"})});
  auto a = makeAgent(model, {echoTool("t", "out")});
  auto events = stream(*a, agent::Messages().Human("go"), "t");
  std::vector<std::string> n = names(events);
  ASSERT_EQ(n.size(), 10u);
  EXPECT_EQ(n[0], "on_chat_model_start");
  EXPECT_EQ(n[1], "on_chat_model_end");
  std::map<std::string, std::vector<std::string>> perCall;
  // Events 2 to 5 are the tool events. Grouping them by RunID checks that each call's start
  // precedes its end without fixing how the two calls interleave.
  for (size_t i = 2; i < 6; ++i) perCall[events[i].RunID].push_back(events[i].Event);
  EXPECT_EQ(perCall["c1"], (std::vector<std::string>{"on_tool_start", "on_tool_end"}));
  EXPECT_EQ(perCall["c2"], (std::vector<std::string>{"on_tool_start", "on_tool_end"}));
  for (size_t i = 2; i < 6; ++i) {
    if (events[i].RunID == "c1" && events[i].Event == "on_tool_start")
      EXPECT_EQ(core::Dump(agent::ToJSON(events[i])), R"({"event":"on_tool_start","name":"t","run_id":"c1","data":{"input":{"q":1}}})");
    if (events[i].RunID == "c1" && events[i].Event == "on_tool_end")
      EXPECT_EQ(core::Dump(agent::ToJSON(events[i])), R"({"event":"on_tool_end","name":"t","run_id":"c1","data":{"output":"out"}})");
  }
  EXPECT_EQ(n.back(), "done");
}

TEST_F(LoopTest, StopsAfterTwentyFiveModelCallsWithoutError) {
  // The one scripted answer, a tool call, is served on every call, so only the call limit ends the
  // run.
  auto model = std::make_shared<FakeModel>(std::vector{ToolCalls({call("c", "t")})});
  auto a = makeAgent(model, {echoTool("t", "again")});
  auto r = a->Run(Context::Background(), agent::Messages().Human("loop"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(model->Calls(), 25);
  // One human message plus an assistant message and a tool result per call gives 1 + 25 × 2 = 51,
  // ending on a tool result.
  EXPECT_EQ(r.State->Messages.size(), 1u + 25 * 2);
  EXPECT_EQ(r.State->Messages.back().Role, "tool");
}

TEST_F(LoopTest, ToolFailuresBecomeOutputsAndTheRunCarriesOn) {
  std::vector<std::string> log;
  auto hook = std::make_shared<RecordingHook>("h", log);
  auto failing = agent::NewFuncTool("fails", "", JSON(), [](const Context&, const JSON&) -> core::Result<std::string> {
    return core::Fail("disk full");
  });
  auto model = std::make_shared<FakeModel>(std::vector{
      ToolCalls({call("c1", "fails"), call("c2", "nope\"x")}), Text({"recovered"})});
  auto a = makeAgent(model, {failing}, {hook});
  auto r = a->Run(Context::Background(), agent::Messages().Human("go"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  const auto& m = r.State->Messages;
  EXPECT_EQ(m[2].Content, "Error: disk full");
  EXPECT_EQ(m[3].Content, R"(Error: tool "nope\"x" not found)");
  EXPECT_EQ(m[4].Content, "recovered");
  // The hook sees both results, the unknown tool's included, with the bare error text and no
  // "Error: " prefix.
  ASSERT_EQ(hook->results.size(), 2u);
  std::map<std::string, std::string> errors;
  for (const auto& res : hook->results) errors[res.ToolCallID] = res.Error;
  EXPECT_EQ(errors["c1"], "disk full");
  EXPECT_EQ(errors["c2"], "unknown tool: nope\"x");
}

TEST_F(LoopTest, ToolWrapperFailureAndEmptyAnswerOfTheToolChain) {
  std::vector<std::string> log;
  auto failing = std::make_shared<RecordingHook>("f", log);
  failing->failIn = "tool";
  auto model = std::make_shared<FakeModel>(std::vector{ToolCalls({call("c1", "t")}), Text({"ok"})});
  auto r = makeAgent(model, {echoTool("t", "x")}, {failing})->Run(Context::Background(), agent::Messages().Human("go"), {"u", "t1"});
  ASSERT_TRUE(r.ok());
  // A failing tool wrapper becomes the tool's output text, and the run still succeeds.
  EXPECT_EQ(core::Dump(agent::ToJSON(r.State->Messages[2])),
            R"({"role":"tool","content":"Error: tool wrapper failed","tool_call_id":"c1","name":"t"})");

  auto silent = std::make_shared<RecordingHook>("s", log);
  silent->toolNothing = true;
  auto model2 = std::make_shared<FakeModel>(std::vector{ToolCalls({call("c1", "t")}), Text({"ok"})});
  auto r2 = makeAgent(model2, {echoTool("t", "x")}, {silent})->Run(Context::Background(), agent::Messages().Human("go"), {"u", "t2"});
  ASSERT_TRUE(r2.ok());
  // When the tool chain answers nothing, the tool message has empty content and no tool_call_id or
  // name.
  EXPECT_EQ(core::Dump(agent::ToJSON(r2.State->Messages[2])), R"({"role":"tool","content":""})");
}

struct FailureCase {
  std::string phase;
  std::string wantError;
  size_t wantMessages;  // what the thread keeps
};

class LoopFailureTest : public LoopTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LoopFailureTest, FailureTable) {
  const auto& c = GetParam();
  std::vector<std::string> log;
  auto hook = std::make_shared<RecordingHook>("h", log);
  auto second = std::make_shared<RecordingHook>("second", log);
  // For the client phase the hook behaves normally, and the scripted model fails instead.
  if (c.phase != "client") hook->failIn = c.phase;
  std::vector<ScriptedAnswer> script{c.phase == "client" ? Failure("provider down") : Text({"x"})};
  auto model = std::make_shared<FakeModel>(script);
  auto a = makeAgent(model, {}, {hook, second});
  // Two human messages go in. wantMessages 2 means both stay in the thread although the run
  // failed.
  auto r = a->Run(Context::Background(), agent::Messages().Human("one").Human("two"), {"u", "t"});
  ASSERT_FALSE(r.ok());
  // A failed run returns no state.
  EXPECT_FALSE(r.State);
  EXPECT_EQ(r.Err->Text(), c.wantError);
  EXPECT_EQ(stored("t")->Messages.size(), c.wantMessages);
  if (c.phase == "before") {
    // The remaining hooks are not called.
    EXPECT_EQ(log, std::vector<std::string>{"h.before"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LoopFailureTest,
    testing::Values(FailureCase{"before", "hook h BeforeAgent: boom", 2},
                    FailureCase{"modify", "hook h ModifyRequest: bad request", 2},
                    FailureCase{"model", "LLM call: wrapper failed", 2},
                    FailureCase{"client", "LLM call: provider down", 2}),
    [](const auto& info) { return info.param.phase; });

TEST_F(LoopTest, ClientErrorStaysAttachedUnderTheLoopsPrefix) {
  auto model = std::make_shared<FakeModel>(std::vector{Failure("status 401")});
  auto events = stream(*makeAgent(model), agent::Messages().Human("x"), "t");
  ASSERT_EQ(names(events), (std::vector<std::string>{"on_chat_model_start", "error"}));
  // Only the loop's "LLM call: " prefix is added to the client's text.
  EXPECT_EQ(core::Dump(agent::ToJSON(events.back())), R"({"event":"error","data":{"error":"LLM call: status 401"}})");
}

TEST_F(LoopTest, CancelledBeforeTheFirstIterationKeepsStateAndReportsCancel) {
  std::vector<std::string> log;
  auto hook = std::make_shared<RecordingHook>("h", log);
  auto model = std::make_shared<FakeModel>(std::vector{Text({"x"})});
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  // Cancelled before Run is even called.
  cancel();
  auto r = makeAgent(model, {}, {hook})->Run(ctx, agent::Messages().Human("hi"), {"u", "t"});
  // The thread is free again, so a cancelled run must have started: the hook ran.
  EXPECT_EQ(log, std::vector<std::string>{"h.before"});
  ASSERT_TRUE(r.State);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "context canceled");
  // Only the human message is stored, and the model was never called.
  EXPECT_EQ(r.State->Messages.size(), 1u);
  EXPECT_EQ(model->Calls(), 0);
}

TEST_F(LoopTest, CancelDuringABlockedModelCallEndsTheRun) {
  auto model = std::make_shared<FakeModel>(std::vector{BlockUntilCancelled()});
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  core::Channel<int> started(1);
  // onCall signals entry into the model, so the cancel lands while the call is blocked, not before
  // it.
  model->onCall = [&](const llm::Request&) { started.TrySend(1); };
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return makeAgent(model)->Run(ctx, agent::Messages().Human("hi"), {"u", "t"});
  });
  started.Receive();
  cancel();
  auto r = run.get();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "LLM call: context canceled");
  // The error keeps its cancellation identity under the prefix, so Is still matches it.
  EXPECT_TRUE(r.Err->Is(core::Canceled()));
}

// A client whose queue closes without an error chunk once the run is cancelled, as when
// its final error could not be queued: the closed queue is no finished answer.
TEST_F(LoopTest, CancelledRunFailsEvenWhenTheChunkQueueJustCloses) {
  struct QuietClose : llm::Client {
    core::Channel<int> started{1};
    core::Result<llm::Response> Call(const core::Context&, const llm::Request&) override { return llm::Response{}; }
    core::Result<> Stream(const core::Context& ctx, const llm::Request&, llm::ChunkQueue& out) override {
      llm::StreamChunk partial;
      partial.Delta = "half an ans";
      (void)out.Send(ctx, std::move(partial));
      started.TrySend(1);
      // Waits for the cancel, then closes the queue and returns success without an error chunk.
      ctx.Wait();
      out.Close();
      return {};
    }
  };
  auto model = std::make_shared<QuietClose>();
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return makeAgent(model)->Run(ctx, agent::Messages().Human("hi"), {"u", "quiet-close"});
  });
  model->started.Receive();
  cancel();
  auto r = run.get();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "LLM call: context canceled");
}

TEST_F(LoopTest, FirstHookIsOutermostAndSeesTheAnswerLast) {
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingHook>("A", log);
  auto b = std::make_shared<RecordingHook>("B", log);
  b->appendToAnswer = "+B";
  auto model = std::make_shared<FakeModel>(std::vector{Text({"ans"})});
  auto r = makeAgent(model, {}, {a, b})->Run(Context::Background(), agent::Messages().Human("x"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  // BeforeAgent runs in list order. A's model wrapper encloses B's, so B sees the raw answer and A
  // sees B's change.
  EXPECT_EQ(log, (std::vector<std::string>{"A.before", "B.before", "A.model.in", "B.model.in", "B.model.out:ans",
                                           "A.model.out:ans+B"}));
  EXPECT_EQ(r.State->Messages.back().Content, "ans+B");
}

TEST_F(LoopTest, WrapperAnsweringNothingStillGetsTheModelCalledBelowIt) {
  std::vector<std::string> log;
  auto quiet = std::make_shared<RecordingHook>("Q", log);
  quiet->answerNothing = true;
  auto inner = std::make_shared<RecordingHook>("I", log);
  auto model = std::make_shared<FakeModel>(std::vector{Text({"real"})});
  auto r = makeAgent(model, {}, {quiet, inner})->Run(Context::Background(), agent::Messages().Human("x"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(model->Calls(), 1);
  EXPECT_EQ(r.State->Messages.back().Content, "real");
  // Q answers nothing without calling next, yet I's wrapper and the model still run once below it.
  EXPECT_EQ(log, (std::vector<std::string>{"Q.before", "I.before", "Q.model.in", "I.model.in", "I.model.out:real"}));
}

TEST_F(LoopTest, ModifiedRequestGoesToTheModelButNotIntoTheThread) {
  std::vector<std::string> log;
  auto hook = std::make_shared<RecordingHook>("h", log);
  hook->injectSystem = "memory text";
  auto model = std::make_shared<FakeModel>(std::vector{Text({"ok"})});
  auto r = makeAgent(model, {}, {hook})->Run(Context::Background(), agent::Messages().Human("x"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  // The injected system message reaches the request, while the thread keeps only the human message
  // and the answer.
  EXPECT_EQ(model->Requests()[0].Messages.size(), 2u);
  EXPECT_EQ(model->Requests()[0].Messages[0].Content, "memory text");
  EXPECT_EQ(r.State->Messages.size(), 2u);
}

TEST_F(LoopTest, ThreadToolWinsOverAgentToolAndFilesAreEmptiedOnSuccess) {
  class RegisteringHook : public agent::BaseHook {
   public:
    core::Result<> BeforeAgent(const Context&, agent::AgentState& s) override {
      // Registering the same name twice leaves one tool, the later one, and it wins over the
      // agent's own tool of that name.
      agent::RegisterToolOnState(s, echoTool("t", "first"));
      agent::RegisterToolOnState(s, echoTool("t", "thread tool"));
      s.PutFile("/w/a.txt", "content");
      return {};
    }
  };
  auto model = std::make_shared<FakeModel>(std::vector{ToolCalls({call("c", "t")}), Text({"ok"})});
  auto r = makeAgent(model, {echoTool("t", "agent tool")}, {std::make_shared<RegisteringHook>()})
               ->Run(Context::Background(), agent::Messages().Human("x"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.State->Messages[2].Content, "thread tool");
  EXPECT_EQ(r.State->RegisteredTools().size(), 1u);
  // Files put during the run are gone once it succeeds.
  EXPECT_TRUE(r.State->GetFiles().empty());
}

TEST_F(LoopTest, ThreadsAreSharedAcrossAgentsWithinOneUserOnly) {
  auto m1 = std::make_shared<FakeModel>(std::vector{Text({"one"})});
  auto m2 = std::make_shared<FakeModel>(std::vector{Text({"two"})});
  ASSERT_TRUE(makeAgent(m1)->Run(Context::Background(), agent::Messages().Human("a"), {"u", "shared"}).ok());
  auto r = makeAgent(m2)->Run(Context::Background(), agent::Messages().Human("b"), {"u", "shared"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.State->Messages.size(), 4u);
  // The second agent's model sees both earlier messages plus its own human turn.
  EXPECT_EQ(m2->Requests()[0].Messages.size(), 3u);

  // The same thread id in another user's space is another conversation.
  auto m3 = std::make_shared<FakeModel>(std::vector{Text({"three"})});
  auto other = makeAgent(m3)->Run(Context::Background(), agent::Messages().Human("c"), {"v", "shared"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.State->Messages.size(), 2u);
  EXPECT_EQ(m3->Requests()[0].Messages.size(), 1u);
  // The other user's run leaves the first user's thread at four messages.
  EXPECT_EQ(stored("shared")->Messages.size(), 4u);
}

TEST_F(LoopTest, ConcurrentRunsOnOneThreadTakeTurns) {
  // The first run blocks inside its tool until the second run is waiting for the thread.
  core::Channel<int> release(1);
  core::Channel<int> inTool(1);
  auto gate = agent::NewFuncTool("gate", "", JSON(), [&](const Context& ctx, const JSON&) -> core::Result<std::string> {
    inTool.TrySend(1);
    // Holds the first run inside its tool, and so on the thread, until release is sent.
    release.Receive(ctx);
    return std::string("opened");
  });
  auto m1 = std::make_shared<FakeModel>(std::vector{ToolCalls({call("g", "gate")}), Text({"first done"})});
  auto m2 = std::make_shared<FakeModel>(std::vector{Text({"second done"})});
  auto first = std::async(std::launch::async, [&] {
    return makeAgent(m1, {gate})->Run(Context::Background(), agent::Messages().Human("first"), {"u", "busy"});
  });
  inTool.Receive();
  core::Channel<int> secondCalled(1);
  m2->onCall = [&](const llm::Request&) { secondCalled.TrySend(1); };
  auto second = std::async(std::launch::async, [&] {
    return makeAgent(m2)->Run(Context::Background(), agent::Messages().Human("second"), {"u", "busy"});
  });
  // While the first run holds the thread, the second must not reach its model.
  auto [probe, cancelProbe] = core::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // A 50 ms wait for secondCalled must time out, since the second run is held off while the first
  // holds the thread.
  EXPECT_EQ(secondCalled.Receive(probe), std::nullopt);
  release.TrySend(1);
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  cancelProbe();

  std::vector<std::string> contents;
  for (const auto& m : stored("busy")->Messages) contents.push_back(m.Content);
  // The empty string is the first run's assistant turn that only called the gate; the second run's
  // turn follows the first's whole exchange.
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "", "opened", "first done", "second", "second done"}));
}

namespace {

struct RecordedSpan {
  std::string name;
  JSON meta = JSON::object();
};

// Spans are appended when they end and events when they are recorded, both under one mutex, so the
// vector is in completion order.
class FakeRecorder : public agent::TraceRecorder {
 public:
  class Span : public agent::SpanHandle {
   public:
    Span(FakeRecorder& r, std::string name) : rec_(r) { span_.name = std::move(name); }
    void End() override {
      std::lock_guard lock(rec_.mu);
      rec_.spans.push_back(span_);
    }
    agent::SpanHandle& Set(const std::string& k, JSON v) override {
      span_.meta[k] = std::move(v);
      return *this;
    }

   private:
    FakeRecorder& rec_;
    RecordedSpan span_;
  };
  void RecordEvent(const std::string& name, JSON meta) override {
    std::lock_guard lock(mu);
    spans.push_back(RecordedSpan{name, std::move(meta)});
  }
  agent::SpanPtr StartSpan(const std::string& name) override { return std::make_shared<Span>(*this, name); }
  std::mutex mu;
  std::vector<RecordedSpan> spans;
};

}  // namespace

TEST_F(LoopTest, RecorderGetsHookSpansToolListAndModelInput) {
  std::vector<std::string> log;
  auto hook = std::make_shared<RecordingHook>("h", log);
  auto recorder = std::make_shared<FakeRecorder>();
  auto model = std::make_shared<FakeModel>(std::vector{Text({"ok"})});
  // 600 characters make llm.input show truncation: 500 characters, then "...(truncated)", with
  // content_length 600.
  std::string longText(600, 'x');
  auto ctx = agent::WithTraceRecorder(Context::Background(), recorder);
  auto r = makeAgent(model, {echoTool("calc", "1")}, {hook})->Run(ctx, agent::Messages().Human(longText), {"u", "t"});
  ASSERT_TRUE(r.ok());
  // The recorder sees exactly these four entries, in this order.
  ASSERT_EQ(recorder->spans.size(), 4u);
  EXPECT_EQ(recorder->spans[0].name, "hook.before_agent/h");
  EXPECT_EQ(recorder->spans[1].name, "tools.available");
  EXPECT_EQ(core::Dump(recorder->spans[1].meta), R"({"count":1,"tools":["calc"]})");
  EXPECT_EQ(recorder->spans[2].name, "hook.modify_request/h");
  // Iterations count from 0, and the hook changed nothing, so the message counts before and after
  // match.
  EXPECT_EQ(core::Dump(recorder->spans[2].meta), R"({"iteration":0,"message_count_after":1,"message_count_before":1})");
  EXPECT_EQ(recorder->spans[3].name, "llm.input");
  EXPECT_EQ(core::Dump(recorder->spans[3].meta),
            R"({"iteration":0,"message_count":1,"messages":[{"content":")" + std::string(500, 'x') +
                R"x(...(truncated)","content_length":600,"role":"user"}],"system_prompt":"be brief"})x");
}

TEST_F(LoopTest, NoRecorderMeansNothingRecordedAndTheSameResult) {
  auto model = std::make_shared<FakeModel>(std::vector{Text({"ok"})});
  // With no recorder in the context, the run still succeeds with the same answer.
  auto r = makeAgent(model)->Run(Context::Background(), agent::Messages().Human("x"), {"u", "t"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.State->Messages.back().Content, "ok");
}
