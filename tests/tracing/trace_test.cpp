/*
 * These tests cover the trace module. `generateID` must give fresh 32-digit lowercase hex ids, and
 * `FormatTime` must give RFC 3339 text in the local zone. A trace is built and attached to a
 * context, and spans are filed only when they end, in the order they finish. Each trace and span
 * has a JSON form with a fixed key order and optional keys. Two tests check that concurrent filing
 * loses nothing. The store is bounded: it drops its oldest entry when full and lists newest first.
 */
#include "tracing/trace.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tracing {
namespace {

using std::chrono::nanoseconds;

// The nanosecond count is cast to the clock's own resolution, so a coarser clock would drop the
// sub-resolution part.
TimePoint At(int64_t ns) { return TimePoint(std::chrono::duration_cast<Clock::duration>(nanoseconds(ns))); }

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // `setenv` with overwrite set to 1 replaces any current TZ. `tzset` makes the local-time
  // functions use the new zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // The destructor puts back the saved value, or removes TZ if there was none. It calls `tzset`
  // again so later tests see the restored zone.
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // This is empty when TZ was unset before the object was built.
  std::optional<std::string> old_;
};

// Two calls must give different ids, each made of 32 lowercase hex digits. Each new trace gets
// such a fresh id.
TEST(GenerateID, ThirtyTwoLowercaseHexDigitsAndFresh) {
  std::string a = generateID(), b = generateID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  TracePtr t1 = NewTrace("a", "t", "", "invoke", 1), t2 = NewTrace("a", "t", "", "invoke", 1);
  EXPECT_NE(t1->TraceID, t2->TraceID);
}

// Trailing zeros are trimmed from the fraction, and the fraction is dropped when it is zero. For
// example, 1,000,000,010 ns gives the 9-digit fraction 000000010, which is shown as .00000001. UTC
// is written as Z. The POSIX zone "IST-5:30" is 5:30 east, so the offset is +05:30. "EST5" is 5
// hours west, so epoch 0 reads 1969-12-31T19:00:00-05:00.
TEST(FormatTime, RFC3339InLocalZoneWithTrimmedFraction) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"UTC0", 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {"UTC0", 1'123'456'789, "1970-01-01T00:00:01.123456789Z"},
      {"UTC0", 1'000'000'010, "1970-01-01T00:00:01.00000001Z"},
      {"IST-5:30", 1'500'000'000, "1970-01-01T05:30:01.5+05:30"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
      {"UTC0", 1'700'000'000'250'000'000, "2023-11-14T22:13:20.25Z"},
  };
  for (const Case& c : cases) {
    // The zone object lives inside the loop body, so TZ is restored at the end of each case.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(At(c.ns)), c.want) << c.tz << " " << c.ns;
  }
}

// The last argument to `NewTrace` is stored as the trace input {"message_count":3}.
// `TraceFromContext` returns null for a context with no trace.
TEST(Trace, NewTraceAndWithTrace) {
  TracePtr t = NewTrace("agent1", "thread1", "openai:gpt-4o", "stream", 3);
  EXPECT_EQ(t->AgentID, "agent1");
  EXPECT_EQ(t->ThreadID, "thread1");
  EXPECT_EQ(t->Model, "openai:gpt-4o");
  EXPECT_EQ(t->Method, "stream");
  EXPECT_EQ(core::Dump(t->Input), R"({"message_count":3})");
  EXPECT_TRUE(t->Spans().empty());

  core::Context ctx = WithTrace(core::Context::Background(), t);
  EXPECT_EQ(agent::TraceFromContext(ctx).get(), t.get());
  EXPECT_EQ(agent::TraceFromContext(core::Context::Background()), nullptr);
}

// A span is filed when it ends, not when it starts, so the list follows the order of completion.
// `RecordEvent` files at once. `Set` chains and overwrites an existing key. A second `End` on the
// same span adds nothing.
TEST(Trace, SpansEnterOnEndInCompletionOrder) {
  TracePtr t = NewTrace("a", "t", "", "invoke", 0);
  agent::SpanPtr outer = t->StartSpan("llm.call");
  agent::SpanPtr inner = t->StartSpan("tool.call");
  EXPECT_TRUE(t->Spans().empty()) << "a started span is not filed yet";
  outer->Set("k", 1).Set("k", 2).Set("other", "x");
  t->RecordEvent("llm.input", core::JSON{{"n", 1}});
  inner->End();
  outer->End();
  outer->End();  // a second End files nothing more

  std::vector<Span> spans = t->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].Name, "llm.input");
  EXPECT_EQ(spans[1].Name, "tool.call");
  EXPECT_EQ(spans[2].Name, "llm.call");
  EXPECT_EQ(core::Dump(spans[2].Metadata), R"({"k":2,"other":"x"})");
  EXPECT_GE(spans[2].DurationMs, 0.0);
  EXPECT_GE(spans[2].EndTime, spans[2].StartTime);

  // An event is an instant: equal times, duration 0.
  core::OrderedJSON ev = ToJSON(spans[0]);
  EXPECT_EQ(ev["start_time"], ev["end_time"]);
  EXPECT_EQ(core::Dump(ev["duration_ms"]), "0");
}

// The metadata key is left out when a span has an empty object, null, or no metadata set at all.
TEST(Trace, MetadataKeyLeftOutWhenEmpty) {
  TracePtr t = NewTrace("a", "t", "", "invoke", 0);
  t->StartSpan("plain")->End();
  t->RecordEvent("empty", core::JSON::object());
  t->RecordEvent("null", core::JSON());
  for (const Span& s : t->Spans()) EXPECT_FALSE(ToJSON(s).contains("metadata")) << s.Name;
}

// Setting the id and times by hand makes the whole JSON form fixed, so it can be compared as text.
TEST(Trace, JSONFormKeysAndOrder) {
  ScopedTZ tz("UTC0");
  TracePtr t = NewTrace("agent1", "th", "m", "invoke", 2);
  t->TraceID = "0123456789abcdef0123456789abcdef";
  t->StartTime = At(1'000'000'000);
  t->EndTime = At(1'250'000'000);
  t->DurationMs = 250.5;
  EXPECT_EQ(core::Dump(ToJSON(*t)),
            R"({"trace_id":"0123456789abcdef0123456789abcdef","agent_id":"agent1","thread_id":"th","model":"m",)"
            R"("method":"invoke","start_time":"1970-01-01T00:00:01Z","end_time":"1970-01-01T00:00:01.25Z",)"
            R"("duration_ms":250.5,"spans":[],"input":{"message_count":2}})");

  Span s;
  s.Name = "tool.call";
  s.StartTime = At(1'000'000'000);
  s.EndTime = At(1'000'000'001);
  // A very small duration is written as a plain decimal, 0.000001, not in exponent form.
  s.DurationMs = 0.000001;
  s.Metadata = core::JSON{{"z", "<&>"}, {"a", core::JSON::array({1, 2})}};
  EXPECT_EQ(core::Dump(ToJSON(s)),
            R"({"name":"tool.call","start_time":"1970-01-01T00:00:01Z","end_time":"1970-01-01T00:00:01.000000001Z",)"
            R"("duration_ms":0.000001,"metadata":{"a":[1,2],"z":"\u003c\u0026\u003e"}})");

  t->Output = core::JSON{{"message_count", 4}};
  // `Finish` with an error adds an error key after output. The check on all keys confirms the
  // fixed order.
  t->Finish(core::Error("LLM call: boom"));
  core::OrderedJSON j = ToJSON(*t);
  EXPECT_EQ(core::Dump(j["output"]), R"({"message_count":4})");
  EXPECT_EQ(j["error"], "LLM call: boom");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "agent_id", "thread_id", "model", "method", "start_time",
                                            "end_time", "duration_ms", "spans", "input", "output", "error"}));
}

// Without an error `Finish` adds no error key, and output is absent until it is set. spans is
// still written as [] when empty.
TEST(Trace, FinishWithoutErrorLeavesNoErrorKey) {
  TracePtr t = NewTrace("a", "t", "", "stream", 1);
  t->Finish();
  EXPECT_GE(t->EndTime, t->StartTime);
  EXPECT_GE(t->DurationMs, 0.0);
  core::OrderedJSON j = ToJSON(*t);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("output"));
  EXPECT_EQ(core::Dump(j["spans"]), "[]");
}

// Eight threads each run 200 rounds and file two entries per round, for 8 × 200 × 2 = 3200 entries
// in total. Every one must be present.
TEST(Trace, ConcurrentSpansAreAllFiled) {
  TracePtr t = NewTrace("a", "t", "", "invoke", 0);
  constexpr int kThreads = 8, kSpans = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kSpans; ++j) {
        t->StartSpan("tool.call")->Set("i", i).Set("j", j).End();
        t->RecordEvent("ev", core::JSON{{"i", i}});
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->Spans().size(), size_t{2 * kThreads * kSpans});
}

std::vector<std::string> IDs(const std::vector<TracePtr>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t->TraceID);
  return out;
}

// With room for 1000, the 1001st put drops the first trace. `List` with a limit above the size
// returns all 1000, newest first.
TEST(Store, EvictsOldestWhenFull) {
  auto store = NewStore(1000);
  std::vector<TracePtr> put;
  for (int i = 0; i < 1001; ++i) {
    put.push_back(NewTrace("a", "t", "", "invoke", i));
    store->Put(put.back());
  }
  EXPECT_EQ(store->Get(put[0]->TraceID), nullptr);
  EXPECT_EQ(store->Get(put[1]->TraceID), put[1]);
  EXPECT_EQ(store->Get(put[1000]->TraceID), put[1000]);
  std::vector<TracePtr> all = store->List(2000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), put[1000]);
  EXPECT_EQ(all.back(), put[1]);
}

// An empty store lists nothing, and its JSON form is []. Out of five puts, `List(3)` gives the
// last three, newest first. An unknown id gives null.
TEST(Store, ListNewestFirstUpToLimit) {
  auto store = NewStore(10);
  EXPECT_TRUE(store->List(5).empty());
  EXPECT_EQ(core::Dump(ToJSON(store->List(5))), "[]");
  std::vector<TracePtr> put;
  for (int i = 0; i < 5; ++i) {
    put.push_back(NewTrace("a", "t", "", "invoke", i));
    store->Put(put.back());
  }
  EXPECT_EQ(IDs(store->List(3)), (std::vector<std::string>{put[4]->TraceID, put[3]->TraceID, put[2]->TraceID}));
  EXPECT_EQ(store->Get("nope"), nullptr);
}

// Putting a trace whose id is already stored keeps one entry and moves it to the newest place.
// After a, b, a the list is a, b. Adding c then drops b, which is now the oldest.
TEST(Store, SameIDPutTwiceKeepsOneEntry) {
  auto store = NewStore(2);
  TracePtr a = NewTrace("a", "t", "", "invoke", 0), b = NewTrace("b", "t", "", "invoke", 0);
  store->Put(a);
  store->Put(b);
  store->Put(a);
  EXPECT_EQ(IDs(store->List(10)), (std::vector<std::string>{a->TraceID, b->TraceID}));
  TracePtr c = NewTrace("c", "t", "", "invoke", 0);
  store->Put(c);  // evicts b, the oldest now
  EXPECT_EQ(IDs(store->List(10)), (std::vector<std::string>{c->TraceID, a->TraceID}));
}

// Four threads each put 200 traces into a store of size 50. No list taken during the run may
// exceed 50, and the store ends full.
TEST(Store, ConcurrentPutAndList) {
  auto store = NewStore(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        store->Put(NewTrace("a", "t", "", "invoke", j));
        EXPECT_LE(store->List(100).size(), 50u);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->List(100).size(), 50u);
}

}  // namespace
}  // namespace tracing
