// Runs under control, end to end over loopback: every run is a resource; a cancel stops
// a model call in flight and kills a tool's command; a resumable stream is rejoined
// without losing or repeating an event; a background run is polled, joined and posted
// to its webhook; tool calls named in "interrupt_on" wait for a person's decision, and
// the run goes on under the same id once it is given.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "core/channel.h"
#include "storage/database.h"
#include "support/http_test_server.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::StreamReply;
using namespace std::chrono_literals;

// The smallest body a run accepts: one user message and no thread id.
const std::string kHello = R"({"messages":[{"role":"user","content":"hello"}]})";

// A model answer that waits: it tells asked when the request came, then holds the
// connection until the client closes it (and tells closed).
testsupport::ServiceReply heldUntilClosed(core::Channel<int>& asked, core::Channel<int>& closed) {
  testsupport::ServiceReply held;
  // The reply never sends a status or a body, so the server's model call stays open until the
  // client side drops the connection.
  held.custom = [&](const RecordedRequest&, Reply& reply) {
    asked.TrySend(1);
    // closed gets a value only when WaitPeerClosed returns true, so the test's Receive on it
    // stands for the provider connection having been closed.
    if (reply.WaitPeerClosed()) closed.TrySend(1);
  };
  return held;
}

// The id of the one run of the agent, read from its list.
std::string onlyRunID(AgentServer& s, const std::string& agent) {
  // EXPECT rather than ASSERT: a wrong status or count is reported, but the helper still returns.
  // It gives an empty id when the list is empty, so later requests fail on a missing run instead
  // of crashing on runs[0].
  auto list = s.Do("GET", "/agents/" + agent + "/runs");
  EXPECT_EQ(list->Status, 200) << list->Body;
  auto runs = Body(*list)["runs"];
  EXPECT_EQ(runs.size(), 1u) << list->Body;
  return runs.empty() ? "" : runs[0]["run_id"].get<std::string>();
}

// One invoke and one stream make two runs of the chat agent. The test reads the invoke's run
// through its Content-Location, then checks the list's order, its thread filter and limit, and
// that the path is bound to its agent.
TEST(RunControl, EveryRunIsAResourceNamedByItsResponse) {
  AgentServer s;
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"Hi"})));
  auto r = s.Do("POST", "/agents/chat/invoke", R"({"thread_id":"t1","messages":[{"role":"user","content":"a"}]})");
  ASSERT_EQ(r->Status, 200) << r->Body;
  const std::string location = r->Header("Content-Location");
  ASSERT_THAT(location, MatchesRegex("/agents/chat/runs/[0-9a-f]{32}"));

  auto run = s.Do("GET", location);
  ASSERT_EQ(run->Status, 200);
  core::JSON rec = Body(*run);
  // The run id is the last path segment, the 32 hex digits after the final slash of
  // Content-Location.
  EXPECT_EQ(rec["run_id"], location.substr(location.rfind('/') + 1));
  EXPECT_EQ(rec["agent_id"], "chat");
  EXPECT_EQ(rec["thread_id"], "t1");
  // Invoke answers only after the run has ended, so its record is already done, with the full
  // response and no pending calls.
  EXPECT_EQ(rec["status"], "done");
  EXPECT_EQ(rec["response"], "Hi");
  EXPECT_EQ(rec["error"], nullptr);
  EXPECT_EQ(rec["pending"], core::JSON::array());
  // A run that finished in one pass lists exactly one trace, the trace id its reply carried.
  EXPECT_EQ(rec["trace_ids"], core::JSON::array({Body(*r)["trace_id"]}));
  EXPECT_TRUE(rec["created_at"].is_string());
  EXPECT_TRUE(rec["finished_at"].is_string());
  EXPECT_THAT(run->Body, HasSubstr(R"({"run_id":)")) << "keys in the documented order";

  // A stream's run too; its body has no event ids unless it asked to be resumable.
  auto st = s.Do("POST", "/agents/chat/stream", R"({"thread_id":"t2","messages":[{"role":"user","content":"b"}]})");
  ASSERT_EQ(st->Status, 200);
  EXPECT_THAT(st->Header("Content-Location"), MatchesRegex("/agents/chat/runs/[0-9a-f]{32}"));
  // Without "resumable":true the stream writes no id lines, so a search for "id: " finds nothing.
  EXPECT_EQ(st->Body.find("id: "), std::string::npos);
  EXPECT_EQ(Names(ParseEvents(st->Body)).back(), "done");

  // Newest first, by thread, limited.
  auto all = Body(*s.Do("GET", "/agents/chat/runs"))["runs"];
  ASSERT_EQ(all.size(), 2u);
  // The stream was sent after the invoke, so newest first puts thread t2 at index 0.
  EXPECT_EQ(all[0]["thread_id"], "t2");
  auto t1 = Body(*s.Do("GET", "/agents/chat/runs?thread_id=t1"))["runs"];
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0]["run_id"], rec["run_id"]);
  EXPECT_EQ(Body(*s.Do("GET", "/agents/chat/runs?limit=1"))["runs"].size(), 1u);
  // A limit that is not a number is refused with 400 rather than ignored.
  EXPECT_EQ(s.Do("GET", "/agents/chat/runs?limit=x")->Status, 400);
  // The substr from "/runs/" keeps /runs/<id>, so this asks for the same run under the claude
  // agent.
  EXPECT_EQ(s.Do("GET", "/agents/claude" + location.substr(location.find("/runs/")))->Status, 404)
      << "another agent's path does not reach the run";
}

// heldUntilClosed keeps the model call open. The invoke runs on another thread so the test can
// cancel while that call is in flight.
TEST(RunControl, ACancelAbortsTheModelCallInFlight) {
  core::Channel<int> asked(1), closed(1);  // outlive the servers that signal on them
  AgentServer s;
  s.model.Enqueue(heldUntilClosed(asked, closed));
  auto invoke = std::async(std::launch::async, [&] { return s.Do("POST", "/agents/chat/invoke", kHello); });
  // Waiting for asked means the model request has arrived, so the run exists and is still running
  // when it is looked up and cancelled.
  ASSERT_TRUE(asked.Receive());
  const std::string id = onlyRunID(s, "chat");
  EXPECT_EQ(Body(*s.Do("GET", "/agents/chat/runs/" + id))["status"], "running");

  auto cancel = s.Do("POST", "/agents/chat/runs/" + id + "/cancel");
  ASSERT_EQ(cancel->Status, 200) << cancel->Body;
  EXPECT_EQ(Body(*cancel)["status"], "cancelled");
  // The error names the step that failed, the LLM call, and gives the cancel as its cause.
  EXPECT_THAT(Body(*cancel)["error"].get<std::string>(), MatchesRegex("LLM call: .*run cancelled"));
  EXPECT_TRUE(closed.Receive()) << "the provider's connection was closed";

  auto reply = invoke.get();
  // The blocked invoke then returns: a cancelled run answers its caller with 500 and the cancel
  // reason, not with a partial response.
  EXPECT_EQ(reply->Status, 500);
  EXPECT_THAT(Body(*reply)["error"].get<std::string>(), HasSubstr("run cancelled"));
  EXPECT_EQ(s.model.Requests().size(), 1u) << "no model call after the cancel";

  // Cancelling a run that has already ended is a conflict, and the message names the run's status.
  // An unknown id gives run not found, and only POST reaches the cancel route.
  auto again = s.Do("POST", "/agents/chat/runs/" + id + "/cancel");
  EXPECT_EQ(again->Status, 409);
  EXPECT_EQ(again->Body, "{\"error\":\"run is cancelled\"}\n");
  EXPECT_EQ(s.Do("POST", "/agents/chat/runs/0123/cancel")->Body, "{\"error\":\"run not found\"}\n");
  EXPECT_EQ(s.Do("GET", "/agents/chat/runs/" + id + "/cancel")->Status, 405);
}

// The command tells its process id through a FIFO, which also says it has started.
TEST(RunControl, ACancelKillsTheToolsCommand) {
  AgentServer s;
  const auto fifo = s.dir.Path() / "started";
  // The FIFO must exist before the command runs, so that the shell's redirect opens the pipe
  // instead of creating a plain file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // echo $$ writes the shell's pid, and exec replaces the shell with sleep under that same pid. So
  // the pid read from the FIFO is the sleeping command's, and sleep 600 keeps it alive far longer
  // than the test.
  const std::string command = "echo $$ > " + fifo.string() + "; exec sleep 600";
  // The worker agent's model asks for one execute call that runs that command; no second model
  // reply is queued.
  s.model.Enqueue(StreamReply(OpenAIToolCallStream({{"c1", "execute", core::JSON{{"command", command}}.dump()}})));
  auto invoke = std::async(std::launch::async, [&] { return s.Do("POST", "/agents/worker/invoke", kHello); });

  std::ifstream started(fifo);  // opens once the command opens its end
  pid_t pid = 0;
  // A pid arriving proves the command has started, so the cancel below lands while the tool is
  // running.
  ASSERT_TRUE(started >> pid);
  const std::string id = onlyRunID(s, "worker");
  auto cancel = s.Do("POST", "/agents/worker/runs/" + id + "/cancel");
  ASSERT_EQ(cancel->Status, 200) << cancel->Body;
  EXPECT_EQ(Body(*cancel)["status"], "cancelled");
  // The invoke fails with 500, and the single model request shows the loop did not go on after the
  // killed tool.
  EXPECT_EQ(invoke.get()->Status, 500);
  EXPECT_EQ(s.model.Requests().size(), 1u);
  // Gone, or a zombie that its killed parent left to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  // A /proc/<pid>/stat line starts with the pid, the name in parentheses and the state. If it
  // cannot be read, the process is gone; if it can, Z is the only state accepted.
  if (stat >> pidText >> name >> state) EXPECT_EQ(state, "Z") << "the command still runs";
}

// The model writes three pieces, then waits for go before the rest.
TEST(RunControl, AResumableStreamIsRejoinedWithoutLossOrRepeat) {
  // go lets the test release the model's last two pieces only after the first client has hung up.
  core::Channel<int> go(1);
  AgentServer s;
  testsupport::ServiceReply paced;
  paced.custom = [&](const RecordedRequest&, Reply& reply) {
    // The reply starts its event stream and writes a, b and c at once, so the first client sees
    // them before anything else happens.
    reply.Start(200, {{"Content-Type", "text/event-stream"}});
    for (const char* piece : {"a", "b", "c"}) reply.Write(testsupport::OpenAIDelta({{"content", piece}}));
    // The reply stalls here until the test sends on go, so d and e are produced only while no
    // client is attached.
    go.Receive(reply.Context());
    for (const char* piece : {"d", "e"}) reply.Write(testsupport::OpenAIDelta({{"content", piece}}));
    // An empty delta with finish reason stop, followed by the done marker, ends the model call so
    // the run can finish.
    reply.Write(testsupport::OpenAIDelta(core::JSON::object(), "stop") + testsupport::OpenAIDone());
    reply.End();
  };
  s.model.Enqueue(paced);

  // A raw Client, unlike Do, lets the test read part of a response and then drop the connection
  // mid-stream.
  Client first(s.server->Port());
  ASSERT_TRUE(first.Send(RequestText("POST", "/agents/chat/stream", R"({"resumable":true,"messages":[{"role":"user","content":"x"}]})")));
  auto head = first.ReadHead();
  ASSERT_TRUE(head);
  const std::string location = head->Header("Content-Location");
  // Reads only until the c chunk appears. The parsed events keep their ids, and the last one's id
  // is where the rejoin starts.
  std::vector<Event> seen = ParseEvents(first.ReadUntil("\"c\""));
  // Closing here leaves the run without a client. The run must keep going and keep its events for
  // a later reader.
  first.Close();
  ASSERT_FALSE(seen.empty());
  // d and e are released only after the hang-up, so the rejoin can get them only from what the run
  // kept.
  go.TrySend(1);

  auto rest = Do(s.server->Port(), "GET", location + "/stream", "",
                 "Last-Event-ID: " + std::to_string(seen.back().id) + "\r\n");
  ASSERT_EQ(rest->Status, 200);
  EXPECT_EQ(rest->Header("Content-Type"), "text/event-stream");
  for (auto& e : ParseEvents(rest->Body)) seen.push_back(std::move(e));

  std::vector<std::string> text;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Ids must run 1, 2, 3 … across both connections. A gap means an event was lost at the rejoin;
    // a repeat means it was sent twice.
    EXPECT_EQ(seen[i].id, static_cast<int64_t>(i + 1)) << "numbered from 1, none lost or repeated";
    if (seen[i].name == "on_chat_model_stream") text.push_back(seen[i].data["data"]["chunk"]["content"]);
  }
  EXPECT_THAT(text, ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_EQ(seen.back().name, "done");
  EXPECT_EQ(Body(*s.Do("GET", location))["status"], "done") << "the run went on without its client";

  // After the end, the whole run again.
  auto replay = s.Do("GET", location + "/stream");
  auto all = ParseEvents(replay->Body);
  ASSERT_EQ(all.size(), seen.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].data, seen[i].data);
}

TEST(RunControl, ABackgroundRunIsPolledJoinedAndPostedToItsWebhook) {
  core::Channel<std::string> posted(4);
  // hooks counts every delivery attempt, whether it failed or got through.
  std::atomic<int> hooks{0};
  testsupport::HTTPTestServer receiver([&](const RecordedRequest& req, Reply& reply) {
    // The first delivery fails; the retry gets through.
    if (hooks.fetch_add(1) == 0) return reply.Send(503, "busy");
    posted.TrySend(req.Body);
    reply.Send(204, "");
  });
  AgentServer s;
  // A 1 ms first backoff makes the retry after the 503 come at once instead of slowing the test.
  s.server->App().Deps.Runs->Webhooks.FirstBackoff = 1ms;
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"in", " time"})));
  auto r = s.Do("POST", "/agents/chat/invoke",
                R"({"background":true,"webhook":")" + receiver.URL() + R"(/hook","messages":[{"role":"user","content":"x"}]})");
  // A background run answers 202 straight away, with its id, its thread and running status, and a
  // Location to poll.
  ASSERT_EQ(r->Status, 202) << r->Body;
  core::JSON accepted = Body(*r);
  // The whole body is matched: exact key order and a trailing newline. With no thread id given,
  // the thread id is all digits.
  EXPECT_THAT(r->Body, MatchesRegex(R"(\{"run_id":"[0-9a-f]{32}","thread_id":"[0-9]+","status":"running"\}
)"));
  const std::string location = r->Header("Location");
  EXPECT_EQ(location, "/agents/chat/runs/" + accepted["run_id"].get<std::string>());

  // The joined stream holds the run from its first event through done, so by the time it returns
  // the record polled below is already done.
  auto joined = ParseEvents(s.Do("GET", location + "/stream")->Body);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.front().name, "on_chat_model_start");
  EXPECT_EQ(joined.back().name, "done");
  auto rec = Body(*s.Do("GET", location));
  EXPECT_EQ(rec["status"], "done");
  EXPECT_EQ(rec["response"], "in time");

  // Receive waits for the delivery that got through, the second attempt.
  auto body = posted.Receive();
  ASSERT_TRUE(body);
  core::JSON hook = core::JSON::parse(*body);
  EXPECT_EQ(hook["run_id"], accepted["run_id"]);
  EXPECT_EQ(hook["status"], "done");
  // Two attempts in all: the refused one and the retry, with none after the success.
  EXPECT_EQ(hooks.load(), 2);

  // Each bad webhook is refused with 400: a scheme other than http, credentials in the URL, and a
  // control character that the JSON escape puts into the path.
  for (const char* bad : {"ftp://x/y", "http://user:pw@host/", "http://host/\\u0001"}) {
    auto refused = s.Do("POST", "/agents/chat/invoke", std::string(R"({"webhook":")") + bad + R"(","messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(refused->Status, 400) << bad;
  }
}

// ---- Approval ----

// "gated" asks before it writes files; the model asks for a todo list and a file at once.
class Approval : public ::testing::Test {
 protected:
  // The fixture adds a gated agent from YAML text. It lists write_file in interrupt_on and has a
  // local backend whose workdir is under dir.
  Approval()
      : s(nullptr, "  gated:\n    model: openai:gpt-test\n    interrupt_on: [write_file]\n    backend:\n      type: local\n"
                   "      workdir: " +
                       (dir.Path() / "gws").string() + "\n") {
    // The first model reply makes two calls in one turn: c1 write_todos, which needs no approval,
    // and c2 write_file, which is gated.
    s.model.Enqueue(StreamReply(OpenAIToolCallStream(
        {{"c1", "write_todos", R"({"todos":[{"id":"1","title":"t","status":"pending"}]})"},
         {"c2", "write_file", R"({"file_path":"a.txt","content":"asked"})"}})));
    // The second reply serves whatever request follows the pause, either a resume or a new invoke
    // on the thread.
    s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"finished"})));
  }

  // The messages of the model's second request.
  core::JSON secondRequest() { return core::JSON::parse(s.model.Requests().at(1).Body)["messages"]; }

  // dir is declared before s, so it is built first. s's initializer reads dir.Path(), which would
  // touch an unbuilt member if the order were swapped.
  TempDir dir;
  AgentServer s;
};

TEST_F(Approval, ARunPausesForTheGatedCallAndTheThreadWaits) {
  auto r = s.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"go"}]})");
  ASSERT_EQ(r->Status, 200) << r->Body;
  core::JSON reply = Body(*r);
  // An invoke that stops at a gated call still answers 200. The pause is reported in interrupted,
  // interrupted_tool and interrupted_args.
  EXPECT_EQ(reply["interrupted"], true);
  EXPECT_EQ(reply["interrupted_tool"], "write_file");
  EXPECT_EQ(reply["interrupted_args"], (core::JSON{{"file_path", "a.txt"}, {"content", "asked"}}));
  EXPECT_EQ(reply["todos"].size(), 1u) << "the call that needs no approval ran";

  auto rec = Body(*s.Do("GET", r->Header("Content-Location")));
  EXPECT_EQ(rec["status"], "interrupted");
  EXPECT_EQ(rec["pending"], core::JSON::parse(R"([{"tool_call_id":"c2","tool":"write_file","args":{"file_path":"a.txt","content":"asked"}}])"));
  // A paused run has not finished, so finished_at stays null while the status is interrupted and
  // pending names c2 with its args.
  EXPECT_EQ(rec["finished_at"], nullptr);

  // While the run waits, new messages on thread g are refused with 409 on both invoke and stream,
  // and no second model request is made.
  auto blocked = s.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"more"}]})");
  EXPECT_EQ(blocked->Status, 409);
  EXPECT_EQ(blocked->Body, "{\"error\":\"thread is waiting for approval\"}\n");
  EXPECT_EQ(s.Do("POST", "/agents/gated/stream", R"({"thread_id":"g","messages":[{"role":"user","content":"more"}]})")->Status, 409);
  EXPECT_EQ(s.model.Requests().size(), 1u);
  // has_interrupt_on is true for gated, which lists a gated tool, and false for chat.
  EXPECT_EQ(Body(*s.Do("GET", "/agents/gated"))["has_interrupt_on"], true);
  EXPECT_EQ(Body(*s.Do("GET", "/agents/chat"))["has_interrupt_on"], false);
}

// One way of answering the pause: how the resume body decides, and what the model and the
// workspace show afterwards.
struct DecisionCase {
  std::string name;
  std::string body;      // the decision part of the resume body
  std::string c2Result;  // what the model hears from the gated call (a part of it)
  std::string fileText;  // what the file holds afterwards ("" none)
};

// Each case gets a fresh Approval fixture with both model replies queued.
class Decisions : public Approval, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decisions, TheRunGoesOnUnderItsIdWithEveryResultInCallOrder) {
  const DecisionCase& c = GetParam();
  auto paused = s.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"go"}]})");
  const std::string location = paused->Header("Content-Location");
  const std::string id = location.substr(location.rfind('/') + 1);

  // c.body is spliced in after run_id. For approve the body is
  // {"run_id":"<id>","decision":"approve"}.
  auto r = s.Do("POST", "/agents/gated/resume", R"({"run_id":")" + id + "\"," + c.body + "}");
  ASSERT_EQ(r->Status, 200) << r->Body;
  core::JSON reply = Body(*r);
  EXPECT_EQ(reply["response"], "finished");
  EXPECT_EQ(reply["interrupted"], false);
  // The resume answers under the paused run's Content-Location, so the run keeps its id across the
  // pause.
  EXPECT_EQ(r->Header("Content-Location"), location);

  core::JSON sent = secondRequest();
  // The last three messages are the assistant turn with both calls, then c1's result, then c2's.
  // They stay in call order even though c2 was answered later.
  ASSERT_GE(sent.size(), 4u);
  const size_t n = sent.size();
  EXPECT_EQ(sent[n - 3]["role"], "assistant");
  EXPECT_EQ(sent[n - 2]["tool_call_id"], "c1");
  EXPECT_EQ(sent[n - 1]["tool_call_id"], "c2");
  const std::string heard = sent[n - 1]["content"];
  EXPECT_THAT(heard, HasSubstr(c.c2Result));
  if (!c.fileText.empty()) {
    // "File written: <path> (<n> bytes)"
    const std::string path = heard.substr(14, heard.rfind(" (") - 14);
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text, c.fileText) << path;
  }

  auto rec = Body(*s.Do("GET", location));
  EXPECT_EQ(rec["status"], "done");
  // Two trace ids: one for the pass that paused and one for the resume, which comes last.
  EXPECT_EQ(rec["trace_ids"].size(), 2u);
  EXPECT_EQ(rec["trace_ids"][1], reply["trace_id"]);
  // A second resume of a run that is done is refused with 409, and the message names its status.
  auto again = s.Do("POST", "/agents/resume", R"({"run_id":")" + id + "\"," + c.body + "}");
  EXPECT_EQ(again->Status, 409);
  EXPECT_EQ(again->Body, "{\"error\":\"run is done\"}\n");
}

// approve and reject give one decision for the pending call. edit uses the decisions map keyed by
// tool call id and replaces c2's args, so the file holds "edited". reject writes no file and
// passes its message on to the model.
INSTANTIATE_TEST_SUITE_P(
    ApproveEditReject, Decisions,
    testing::Values(DecisionCase{"approve", R"("decision":"approve")", "File written", "asked"},
                    DecisionCase{"edit", R"("decisions":{"c2":{"decision":"edit","args":{"file_path":"a.txt","content":"edited"}}})",
                                 "File written", "edited"},
                    DecisionCase{"reject", R"("decision":"reject","message":"not now")",
                                 "The user declined this tool call. not now", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Approval, AStreamEndsWithTheInterruptAndTheResumeStreamsTheRest) {
  auto r = s.Do("POST", "/agents/gated/stream", R"({"messages":[{"role":"user","content":"go"}]})");
  ASSERT_EQ(r->Status, 200);
  auto events = ParseEvents(r->Body);
  ASSERT_FALSE(events.empty());
  // A stream that pauses ends with an interrupt event instead of done. That event carries the run
  // id and the pending calls.
  EXPECT_EQ(events.back().name, "interrupt");
  const std::string id = events.back().data["run_id"];
  EXPECT_EQ(events.back().data["pending"][0]["tool_call_id"], "c2");

  // The Accept header asks for the resume as an event stream.
  auto rest = Do(s.server->Port(), "POST", "/agents/resume", R"({"run_id":")" + id + R"(","decision":"approve"})",
                 "Accept: text/event-stream\r\n");
  ASSERT_EQ(rest->Status, 200) << rest->Body;
  EXPECT_EQ(rest->Header("Content-Type"), "text/event-stream");
  // The resumed stream starts with the approved tool's start and end events, then the second model
  // call. It repeats nothing of the first pass.
  EXPECT_THAT(Names(ParseEvents(rest->Body)), ElementsAre("on_tool_start", "on_tool_end", "on_chat_model_start",
                                                          "on_chat_model_stream", "on_chat_model_end", "done"));
}

TEST_F(Approval, ACancelledPauseLeavesTheThreadUsable) {
  auto paused = s.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"go"}]})");
  const std::string location = paused->Header("Content-Location");
  // A paused run can be cancelled too, not only one whose call is in flight.
  auto cancel = s.Do("POST", location + "/cancel");
  ASSERT_EQ(cancel->Status, 200) << cancel->Body;
  EXPECT_EQ(Body(*cancel)["status"], "cancelled");
  // The thread is usable again: a new invoke on g gets 200, where it got 409 while paused.
  auto next = s.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"more"}]})");
  ASSERT_EQ(next->Status, 200) << next->Body;
  core::JSON sent = secondRequest();
  // The next-to-last message the model gets answers c2 with a declined result, so the waiting call
  // does not go without a result.
  EXPECT_EQ(sent[sent.size() - 2]["tool_call_id"], "c2") << "the waiting call was answered";
  EXPECT_THAT(sent[sent.size() - 2]["content"].get<std::string>(), HasSubstr("declined"));
}

TEST(RunControl, APausedRunIsResumedAfterARestart) {
  TempDir data;
  // Here interrupt_on is a map: write_file is gated and ls is not.
  const std::string gated =
      "  gated:\n    model: openai:gpt-test\n    interrupt_on: {write_file: true, ls: false}\n    backend:\n"
      "      type: local\n      workdir: " + (data.Path() / "ws").string() + "\n";
  // Each call opens stores on the same SQLite file in data, so the second server sees what the
  // first one saved.
  auto storesAt = [&] {
    auto opened = storage::OpenStores(*storage::ParseDatabaseURL("sqlite:" + (data.Path() / "state.db").string()));
    EXPECT_TRUE(opened) << opened.error().Text();
    auto options = NoStatic();
    options.Stores = *opened;
    return options;
  };
  std::string id;
  {
    // before lives only inside this block, so it and its stores are destroyed before after is
    // built.
    AgentServer before(nullptr, gated, storesAt());
    before.model.Enqueue(StreamReply(OpenAIToolCallStream({{"c1", "write_file", R"({"file_path":"a.txt","content":"x"})"}})));
    auto paused = before.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"go"}]})");
    ASSERT_EQ(Body(*paused)["interrupted"], true) << paused->Body;
    const std::string location = paused->Header("Content-Location");
    id = location.substr(location.rfind('/') + 1);
  }
  AgentServer after(nullptr, gated, storesAt());
  after.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"resumed"})));
  // After the restart the thread is still waiting for approval, so a new invoke gets 409.
  EXPECT_EQ(after.Do("POST", "/agents/gated/invoke", R"({"thread_id":"g","messages":[{"role":"user","content":"x"}]})")->Status,
            409);
  auto r = after.Do("POST", "/agents/gated/resume", R"({"run_id":")" + id + R"(","decision":"approve"})");
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(Body(*r)["response"], "resumed");
  // The restarted server's first model request follows the resume, and its last message carries
  // c1's written-file result.
  auto sent = core::JSON::parse(after.model.Requests().at(0).Body)["messages"];
  EXPECT_EQ(sent.back()["tool_call_id"], "c1");
  EXPECT_THAT(sent.back()["content"].get<std::string>(), HasSubstr("File written"));
  // Its events, before and after the restart, in one numbered stream.
  auto events = ParseEvents(after.Do("GET", "/agents/gated/runs/" + id + "/stream")->Body);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().id, 1);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].id, static_cast<int64_t>(i + 1));
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  // The run's stored stream holds just interrupt and done, numbered 1 and 2 across the restart.
  EXPECT_THAT(names, ElementsAre("interrupt", "done"));
}

}  // namespace
}  // namespace servertest
