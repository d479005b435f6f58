#include "agent/loop.h"

#include <algorithm>
#include <latch>
#include <unordered_map>

#include "agent/trace_iface.h"
#include "core/task.h"
#include "core/text.h"
#include "metrics/metrics.h"

namespace agent {

namespace {

using ToolTable = std::unordered_map<std::string, ToolPtr>;

constexpr int kMaxTokens = 4096;
constexpr size_t kUnboundedQueue = static_cast<size_t>(-1);
constexpr size_t kTracePromptLimit = 1000;
constexpr size_t kTraceContentLimit = 500;
constexpr std::string_view kTruncatedMarker = "...(truncated)";

// Events are best effort once the run's context has ended: a full queue that nobody
// reads any more must not hold the run. A run whose events nobody reads has no queue.
void emit(const core::Context& ctx, EventSink* events, StreamEvent ev) {
  if (events) events->Emit(ctx, std::move(ev));
}

// The events of RunStream, on its queue.
class QueueSink : public EventSink {
 public:
  explicit QueueSink(EventQueue& queue) : queue_(queue) {}
  void Emit(const core::Context& ctx, StreamEvent ev) override { (void)queue_.Send(ctx, std::move(ev)); }

 private:
  EventQueue& queue_;
};

std::vector<llm::Message> convertMessages(const Messages& messages) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    llm::Message lm{m.Role, m.Content, m.ToolCallID, m.Name, {}};
    lm.ToolCalls.reserve(m.ToolCalls.size());
    for (const auto& c : m.ToolCalls) lm.ToolCalls.push_back(llm::ToolCallInfo{c.ID, c.Name, c.Args});
    out.push_back(std::move(lm));
  }
  return out;
}

std::vector<llm::ToolSchema> buildToolSchemas(const ToolTable& table) {
  std::vector<llm::ToolSchema> out;
  out.reserve(table.size());
  for (const auto& [name, tool] : table) out.push_back(llm::ToolSchema{tool->Name(), tool->Description(), tool->Parameters()});
  return out;
}

llm::Response toLLMResponse(const ModelResponse& r) {
  llm::Response out{r.Content, {}, r.Usage, r.Provider, r.Model};
  for (const auto& c : r.ToolCalls) out.ToolCalls.push_back(llm::ToolCallResult{c.ID, c.Name, c.Args});
  return out;
}

ModelResponse fromLLMResponse(const llm::Response& r) {
  ModelResponse out{r.Content, {}, r.Usage, r.Provider, r.Model};
  for (const auto& c : r.ToolCalls) out.ToolCalls.push_back(ToolCall{c.ID, c.Name, c.Args, {}});
  return out;
}

JSON llmInputMetadata(int iteration, const std::string& systemPrompt, const Messages& messages) {
  JSON meta = JSON::object();
  meta["iteration"] = iteration;
  meta["message_count"] = messages.size();
  if (!systemPrompt.empty()) meta["system_prompt"] = core::TruncateBytes(systemPrompt, kTracePromptLimit, kTruncatedMarker);
  JSON list = JSON::array();
  for (const auto& m : messages) {
    JSON item = JSON::object();
    item["role"] = m.Role;
    item["content_length"] = m.Content.size();
    item["content"] = core::TruncateBytes(m.Content, kTraceContentLimit, kTruncatedMarker);
    if (!m.ToolCalls.empty()) {
      JSON names = JSON::array();
      for (const auto& c : m.ToolCalls) names.push_back(c.Name);
      item["tool_calls"] = std::move(names);
    }
    if (!m.ToolCallID.empty()) item["tool_call_id"] = m.ToolCallID;
    list.push_back(std::move(item));
  }
  meta["messages"] = std::move(list);
  return meta;
}

// One model call of a run: the hooks' model wrappers around the streamed client call.
class ModelChain {
 public:
  ModelChain(const Agent& agent, const ToolTable& tools, EventSink* events)
      : agent_(agent), schemas_(buildToolSchemas(tools)), events_(events), model_(agent.Config->ModelStr()) {}

  core::Result<ModelResponse> operator()(const core::Context& ctx, const Messages& messages) {
    return step(0, ctx, messages);
  }

 private:
  // The step of hook number index; index == number of hooks is the model call itself.
  core::Result<ModelResponse> step(size_t index, const core::Context& ctx, const Messages& messages) {
    if (index == agent_.Hooks.size()) return callModel(ctx, messages);
    ModelCallWrapFunc next = [this, index](const core::Context& c, const Messages& m) -> ModelCallResult {
      auto inner = step(index + 1, c, m);
      if (!inner) return core::Fail(inner.error());
      return std::optional<llm::Response>(toLLMResponse(*inner));
    };
    auto wrapped = agent_.Hooks[index]->WrapModelCall(ctx, messages, next);
    if (!wrapped) return core::Fail(wrapped.error());
    if (*wrapped) return fromLLMResponse(**wrapped);
    return step(index + 1, ctx, messages);
  }

  core::Result<ModelResponse> callModel(const core::Context& ctx, const Messages& messages) {
    llm::Request req;
    req.Model = model_;
    req.Messages = convertMessages(messages);
    req.Tools = schemas_;
    req.SystemPrompt = agent_.Config->SystemPrompt;
    req.MaxTokens = kMaxTokens;

    auto chunks = std::make_shared<llm::ChunkQueue>(events_ ? kChunkQueueSize : kUnboundedQueue);
    if (events_) {
      // The pieces are forwarded as they come: the client streams in a task of its own.
      if (!core::Go([client = agent_.LLM, ctx, req = std::move(req), chunks] { (void)client->Stream(ctx, req, *chunks); }))
        return core::Fail("server busy: no task for the model call");
    } else {
      // Nobody watches the pieces: the client fills a queue that never blocks, here,
      // which saves a thread hand-off for every piece.
      (void)agent_.LLM->Stream(ctx, req, *chunks);
    }

    ModelResponse answer;
    while (auto chunk = chunks->Receive(ctx)) {
      if (chunk->Error) return core::Fail(*chunk->Error);
      if (!chunk->Delta.empty()) {
        answer.Content += chunk->Delta;
        emit(ctx, events_, StreamEvent{"on_chat_model_stream", model_, "", JSON{{"chunk", {{"content", chunk->Delta}}}}, ""});
      }
      if (chunk->ToolCall) answer.ToolCalls.push_back(ToolCall{chunk->ToolCall->ID, chunk->ToolCall->Name, chunk->ToolCall->Args, {}});
      if (chunk->Usage) answer.Usage = chunk->Usage;
      if (!chunk->Provider.empty()) answer.Provider = chunk->Provider;
      if (!chunk->Model.empty()) answer.Model = chunk->Model;
    }
    // Receive gives nothing at the close of the queue or when the run ends first. A run
    // that ended meanwhile fails even when the queue is closed too: the client's closing
    // may have raced the cancellation, and its error chunk could not be queued.
    if (auto err = ctx.Err()) return core::Fail(*err);
    return answer;
  }

  const Agent& agent_;
  std::vector<llm::ToolSchema> schemas_;
  EventSink* events_;
  std::string model_;
};

ToolResult executeTool(const ToolTable& tools, const core::Context& ctx, const ToolCall& call) {
  ToolResult result{call.ID, call.Name, "", ""};
  auto it = tools.find(call.Name);
  if (it == tools.end()) {
    result.Output = "Error: tool " + core::Quote(call.Name) + " not found";
    result.Error = "unknown tool: " + call.Name;
    return result;
  }
  auto out = it->second->Execute(ctx, call.Args);
  if (out) {
    result.Output = std::move(*out);
  } else {
    result.Error = out.error().Text();
    result.Output = "Error: " + result.Error;
  }
  return result;
}

ToolCallResultOpt toolStep(const std::vector<HookPtr>& hooks, size_t index, const ToolTable& tools,
                           const core::Context& ctx, const ToolCall& call) {
  if (index == hooks.size()) return std::optional<ToolResult>(executeTool(tools, ctx, call));
  ToolCallFunc next = [&hooks, index, &tools](const core::Context& c, const ToolCall& tc) {
    return toolStep(hooks, index + 1, tools, c, tc);
  };
  return hooks[index]->WrapToolCall(ctx, call, next);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A name the model made up is no label: only the agent's own tools are named.
void measureToolCall(const ToolTable& tools, const ToolResult& result, double seconds) {
  bool failed = !result.Error.empty() || result.Output.starts_with("Error: ");
  metrics::ToolCall(tools.contains(result.Name) ? std::string_view(result.Name) : "unknown", failed ? "error" : "ok",
                    seconds);
}

// "ok", "cancelled" (the run's context was cancelled) or "error".
std::string_view runOutcome(const core::Context& ctx, const RunResult& result) {
  if (!result.Err) return "ok";
  if (auto err = ctx.Err(); err && !err->Is(core::DeadlineExceeded())) return "cancelled";
  return "error";
}

// Runs the calls of one answer at the same time; results come back in call order.
std::vector<ToolResult> runToolCalls(const std::vector<HookPtr>& hooks, const ToolTable& tools,
                                     const core::Context& ctx, const std::vector<ToolCall>& calls, EventSink* events) {
  std::vector<ToolResult> results(calls.size());
  std::latch finished(static_cast<std::ptrdiff_t>(calls.size()));
  auto runOne = [&](size_t j) {
    const ToolCall& call = calls[j];
    emit(ctx, events, StreamEvent{"on_tool_start", call.Name, call.ID, JSON{{"input", call.Args}}, ""});
    const auto started = std::chrono::steady_clock::now();
    auto r = toolStep(hooks, 0, tools, ctx, call);
    if (!r) results[j] = ToolResult{call.ID, call.Name, "Error: " + r.error().Text(), r.error().Text()};
    else if (*r) results[j] = std::move(**r);
    measureToolCall(tools, results[j], secondsSince(started));
    emit(ctx, events, StreamEvent{"on_tool_end", call.Name, call.ID, JSON{{"output", results[j].Output}}, ""});
    finished.count_down();
  };
  // The last call runs in this task; a call that gets no task of its own runs here too.
  for (size_t j = 0; j + 1 < calls.size(); ++j)
    if (!core::Go([&runOne, j] { runOne(j); })) runOne(j);
  if (!calls.empty()) runOne(calls.size() - 1);
  finished.wait();
  return results;
}

// Which calls of an answer wait for approval.
std::vector<bool> gatedCalls(const AgentConfig& config, const std::vector<ToolCall>& calls) {
  std::vector<bool> out(calls.size(), false);
  for (size_t i = 0; i < calls.size(); ++i)
    out[i] = std::find(config.InterruptOn.begin(), config.InterruptOn.end(), calls[i].Name) != config.InterruptOn.end();
  return out;
}

// The pause of an answer some of whose calls need approval: the others run now, and
// their results wait with the pause.
Interruption pauseFor(const std::vector<HookPtr>& hooks, const ToolTable& tools, const core::Context& ctx,
                      const std::vector<ToolCall>& calls, const std::vector<bool>& gated, int modelCalls,
                      EventSink* events) {
  Interruption p{calls, std::vector<std::optional<ToolResult>>(calls.size()), modelCalls};
  std::vector<ToolCall> now;
  std::vector<size_t> at;
  for (size_t i = 0; i < calls.size(); ++i)
    if (!gated[i]) {
      now.push_back(calls[i]);
      at.push_back(i);
    }
  auto results = runToolCalls(hooks, tools, ctx, now, events);
  for (size_t k = 0; k < results.size(); ++k) p.Results[at[k]] = std::move(results[k]);
  return p;
}

// The results of every call of a paused answer once the waiting ones are decided, in
// call order. Edited arguments replace the asked ones in the thread's answer too, so the
// model reads what ran.
std::vector<ToolResult> decideWaitingCalls(const std::vector<HookPtr>& hooks, const ToolTable& tools,
                                           const core::Context& ctx, const Interruption& paused,
                                           const Decisions& decisions, Message& answer, EventSink* events) {
  std::vector<ToolResult> out(paused.Calls.size());
  std::vector<ToolCall> now;
  std::vector<size_t> at;
  for (size_t i = 0; i < paused.Calls.size(); ++i) {
    const ToolCall& call = paused.Calls[i];
    if (i < paused.Results.size() && paused.Results[i]) {
      out[i] = *paused.Results[i];
      continue;
    }
    auto d = decisions.find(call.ID);
    const Decision decided = d == decisions.end() ? Decision{} : d->second;
    if (decided.Kind == "reject") {
      out[i] = ToolResult{call.ID, call.Name, DeclinedOutput(decided), ""};
      continue;
    }
    ToolCall run = call;
    if (decided.Kind == "edit") {
      run.Args = decided.Args;
      for (auto& asked : answer.ToolCalls)
        if (asked.ID == call.ID) asked.Args = decided.Args;
    }
    now.push_back(std::move(run));
    at.push_back(i);
  }
  auto results = runToolCalls(hooks, tools, ctx, now, events);
  for (size_t k = 0; k < results.size(); ++k) out[at[k]] = std::move(results[k]);
  return out;
}

// The result of a run that failed before it had a state to show.
RunResult failedRun(core::Error err) {
  RunResult r;
  r.Err = std::move(err);
  return r;
}

// The result of a run that has a state, read while the run holds the thread's turn.
RunResult resultOf(AgentStatePtr state, std::optional<core::Error> err) {
  RunResult r;
  r.State = state;
  r.Err = std::move(err);
  r.MessageCount = state->Messages.size();
  if (!state->Messages.empty() && state->Messages.back().Role == "assistant") r.Response = state->Messages.back().Content;
  return r;
}

}  // namespace

Agent::Agent(std::string id, std::shared_ptr<const AgentConfig> config, llm::ClientPtr client,
             std::vector<ToolPtr> tools, std::vector<HookPtr> hooks, std::shared_ptr<ThreadStore> store)
    : ID(std::move(id)),
      Config(std::move(config)),
      LLM(std::move(client)),
      Tools(std::move(tools)),
      Hooks(std::move(hooks)),
      threadStore(std::move(store)) {}

AgentPtr NewAgent(std::string id, std::shared_ptr<const AgentConfig> config, llm::ClientPtr client,
                  std::vector<ToolPtr> tools, std::vector<HookPtr> hooks, std::shared_ptr<ThreadStore> store) {
  return std::make_shared<Agent>(std::move(id), std::move(config), std::move(client), std::move(tools),
                                 std::move(hooks), store ? std::move(store) : ProcessThreadStore());
}

RunResult Agent::Run(const core::Context& ctx, const Messages& newMessages, const ThreadKey& thread,
                     EventSink* events) {
  return runLoop(ctx, Start{&newMessages, nullptr, nullptr}, thread, events);
}

RunResult Agent::Resume(const core::Context& ctx, const ThreadKey& thread, const Interruption& paused,
                        const Decisions& decisions, EventSink* events) {
  return runLoop(ctx, Start{nullptr, &paused, &decisions}, thread, events);
}

void Agent::RunStream(const core::Context& ctx, const Messages& newMessages, const ThreadKey& thread,
                      EventQueue& events) {
  QueueSink sink(events);
  auto result = runLoop(ctx, Start{&newMessages, nullptr, nullptr}, thread, &sink);
  if (result.Err) {
    emit(ctx, &sink, StreamEvent{"error", "", "", JSON{{"error", result.Err->Text()}}, ""});
  } else if (result.Paused) {
    emit(ctx, &sink, StreamEvent{"interrupt", "", "", JSON{{"thread_id", thread.ID}}, thread.ID});
  } else {
    emit(ctx, &sink, StreamEvent{"done", "", "", JSON{{"thread_id", thread.ID}}, thread.ID});
  }
  events.Close();
}

RunResult Agent::runLoop(const core::Context& ctx, const Start& start, const ThreadKey& thread, EventSink* events) {
  const auto started = std::chrono::steady_clock::now();
  metrics::RunStarted(ID);
  metrics::RunsInProgress(1);
  RunResult result = takeTurnAndRun(ctx, start, thread, events);
  metrics::RunsInProgress(-1);
  metrics::RunFinished(ID, runOutcome(ctx, result), secondsSince(started));
  return result;
}

RunResult Agent::takeTurnAndRun(const core::Context& ctx, const Start& start, const ThreadKey& thread,
                                EventSink* events) {
  // Runs on one thread take turns for their whole length.
  auto turn = threadStore->Acquire(ctx, thread);
  if (!turn) return failedRun(turn.error());

  auto loaded = threadStore->LoadOrCreate(ctx, thread);
  if (!loaded) return failedRun(core::Errorf("loading thread: {}", loaded.error()));
  AgentStatePtr state = std::move(*loaded);
  if (start.Paused && !EndsWithPausedAnswer(*state, *start.Paused))
    return failedRun(core::Error("the thread no longer ends with the answer the run paused on"));
  if (start.NewMessages) state->Messages.insert(state->Messages.end(), start.NewMessages->begin(), start.NewMessages->end());
  RunResult result = runOnState(ctx, state, start, events);

  // Whatever the outcome, the thread keeps what the run left in it, stored whole before
  // the caller hears of the end. A run cut short by its context is saved all the same.
  auto saved = threadStore->Save(core::Context::Background(), thread, state);
  if (!saved && !result.Err) return failedRun(core::Errorf("saving thread: {}", saved.error()));
  return result;
}

RunResult Agent::runOnState(const core::Context& ctx, const AgentStatePtr& state, const Start& start,
                            EventSink* events) {
  TraceRecorderPtr recorder = TraceFromContext(ctx);

  for (const auto& hook : Hooks) {
    SpanPtr span = recorder ? recorder->StartSpan("hook.before_agent/" + hook->Name()) : nullptr;
    auto r = hook->BeforeAgent(ctx, *state);
    if (!r) {
      if (span) span->Set("error", r.error().Text()).End();
      return failedRun(core::Errorf("hook {} BeforeAgent: {}", hook->Name(), r.error()));
    }
    if (span) span->End();
  }

  ToolTable tools;
  for (const auto& t : Tools) tools[t->Name()] = t;
  for (auto& [name, t] : state->RegisteredTools()) tools[name] = t;

  if (recorder) {
    JSON names = JSON::array();
    for (const auto& [name, t] : tools) names.push_back(name);
    recorder->RecordEvent("tools.available", JSON{{"count", tools.size()}, {"tools", std::move(names)}});
  }

  const std::string model = Config->ModelStr();
  ModelChain chain(*this, tools, events);

  int firstCall = 0;
  if (start.Paused) {
    auto results = decideWaitingCalls(Hooks, tools, ctx, *start.Paused, *start.Decided, state->Messages.back(), events);
    for (auto& r : results) state->Messages.push_back(ToolMsg(r.ToolCallID, r.Name, std::move(r.Output)));
    firstCall = start.Paused->ModelCalls;
  }

  for (int iteration = firstCall; iteration < kMaxModelCalls; ++iteration) {
    if (auto err = ctx.Err()) return resultOf(state, *err);

    Messages request = state->Messages;
    for (const auto& hook : Hooks) {
      SpanPtr span;
      if (recorder) {
        span = recorder->StartSpan("hook.modify_request/" + hook->Name());
        span->Set("iteration", iteration).Set("message_count_before", request.size());
      }
      auto modified = hook->ModifyRequest(ctx, std::move(request));
      if (!modified) {
        if (span) span->Set("error", modified.error().Text()).End();
        return failedRun(core::Errorf("hook {} ModifyRequest: {}", hook->Name(), modified.error()));
      }
      request = std::move(*modified);
      if (span) span->Set("message_count_after", request.size()).End();
    }

    if (recorder) recorder->RecordEvent("llm.input", llmInputMetadata(iteration, Config->SystemPrompt, request));

    emit(ctx, events, StreamEvent{"on_chat_model_start", model, "", std::nullopt, ""});
    auto answer = chain(ctx, request);
    if (!answer) return failedRun(core::Errorf("LLM call: {}", answer.error()));
    emit(ctx, events, StreamEvent{"on_chat_model_end", model, "", std::nullopt, ""});

    state->Messages.push_back(AI(answer->Content, answer->ToolCalls));
    if (answer->ToolCalls.empty()) break;

    if (auto gated = gatedCalls(*Config, answer->ToolCalls); std::ranges::find(gated, true) != gated.end()) {
      auto paused = pauseFor(Hooks, tools, ctx, answer->ToolCalls, gated, iteration + 1, events);
      RunResult r = resultOf(state, std::nullopt);
      r.Paused = std::move(paused);
      return r;
    }

    auto results = runToolCalls(Hooks, tools, ctx, answer->ToolCalls, events);
    for (auto& r : results) state->Messages.push_back(ToolMsg(r.ToolCallID, r.Name, std::move(r.Output)));
  }

  {
    std::lock_guard lock(state->mu);
    state->Files.clear();
  }
  return resultOf(state, std::nullopt);
}

}  // namespace agent
