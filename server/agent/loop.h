#pragma once
// The agent run loop: model calls and tool executions through the hooks, until the model
// answers without tool calls or 25 model calls have been made.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/hook.h"
#include "agent/interruption.h"
#include "agent/thread.h"
#include "agent/tool.h"
#include "agent/types.h"
#include "core/channel.h"
#include "core/context.h"
#include "llm/client.h"

namespace agent {

using EventQueue = core::Channel<StreamEvent>;

// Where a run's events go as they happen.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Takes one event; may wait while the receiver catches up, until ctx ends.
  virtual void Emit(const core::Context& ctx, StreamEvent ev) = 0;
};

inline constexpr int kMaxModelCalls = 25;
inline constexpr size_t kEventQueueSize = 64;
inline constexpr size_t kChunkQueueSize = 64;

// What a run gives: the thread's state and/or an error. A run cancelled between model
// calls gives both: the state as far as it got, and the context's error.
struct RunResult {
  AgentStatePtr State;
  std::optional<core::Error> Err;
  // Read off the thread while the run still held its turn (State is live: a later run
  // on the thread changes its messages): the number of messages, and the content of the
  // last one when the assistant wrote it.
  size_t MessageCount = 0;
  std::string Response;
  // Set when the run paused for approval of tool calls (see interruption.h); the thread
  // then ends with the model's answer that asked for them.
  std::optional<Interruption> Paused;
  bool ok() const { return !Err; }
};

class Agent {
 public:
  Agent(std::string id, std::shared_ptr<const AgentConfig> config, llm::ClientPtr client, std::vector<ToolPtr> tools,
        std::vector<HookPtr> hooks, std::shared_ptr<ThreadStore> store);

  // Runs on the thread to the end or to a pause for approval, handing its events to
  // events when there is a sink.
  RunResult Run(const core::Context& ctx, const Messages& newMessages, const ThreadKey& thread,
                EventSink* events = nullptr);
  // Goes on with a paused run: the waiting calls are run, run with other arguments or
  // declined as decided (a call without a decision is approved), every result of the
  // paused answer joins the thread in the order of the calls, and the loop continues.
  RunResult Resume(const core::Context& ctx, const ThreadKey& thread, const Interruption& paused,
                   const Decisions& decisions, EventSink* events = nullptr);
  // Runs in the calling task, putting the events on events, then a final "done",
  // "interrupt" or "error" event; closes events on every path.
  void RunStream(const core::Context& ctx, const Messages& newMessages, const ThreadKey& thread,
                 EventQueue& events);

  std::string ID;
  std::shared_ptr<const AgentConfig> Config;
  llm::ClientPtr LLM;
  std::vector<ToolPtr> Tools;
  std::vector<HookPtr> Hooks;

 private:
  // What a run starts from: new messages, or a paused run and the decisions on it.
  struct Start {
    const Messages* NewMessages = nullptr;
    const Interruption* Paused = nullptr;
    const Decisions* Decided = nullptr;
  };
  // events may be null: nobody listens.
  // A measured run: takeTurnAndRun between the run metrics' start and end.
  RunResult runLoop(const core::Context& ctx, const Start& start, const ThreadKey& thread, EventSink* events);
  // Takes the thread's turn, loads it, runs, and stores what the run left.
  RunResult takeTurnAndRun(const core::Context& ctx, const Start& start, const ThreadKey& thread, EventSink* events);
  // The run itself, on a loaded thread (with the new messages appended).
  RunResult runOnState(const core::Context& ctx, const AgentStatePtr& state, const Start& start, EventSink* events);
  std::shared_ptr<ThreadStore> threadStore;
};

using AgentPtr = std::shared_ptr<Agent>;

// An agent on the given thread store, or on the process-wide memory store.
AgentPtr NewAgent(std::string id, std::shared_ptr<const AgentConfig> config, llm::ClientPtr client,
                  std::vector<ToolPtr> tools, std::vector<HookPtr> hooks, std::shared_ptr<ThreadStore> store = nullptr);

}  // namespace agent
