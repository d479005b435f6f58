// The run stores, memory, SQLite and PostgreSQL alike, by one table of cases: a record
// comes back whole and a put replaces it; lists are newest first, filtered and limited;
// events come back in order from a number on; of several claims on a paused run exactly
// one wins (on PostgreSQL from two processes); the paused run of a thread is found; the
// newest ended runs are kept with their events while runs going on or waiting always
// are. The databases also keep runs across a restart, bring a version 3 database up to
// date, and (SQLite, one process per file) end as errors the runs an earlier process
// left running, which PostgreSQL leaves alone, as another process may be running them.

#include <sqlite3.h>

#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/database.h"
#include "storage/sqlite_runs.h"
#include "support/temp_dir.h"
#include "scratch_postgres.h"

namespace {

using core::Context;
using Kind = storage::Location::Kind;

// Where a case runs: one kind of store, opened (and opened again) as a server would.
class Place {
 public:
  // The temp dir exists for every kind but only SQLite uses it. Only PostgreSQL gets a scratch
  // database.
  explicit Place(Kind kind) : kind_(kind) {
    if (kind == Kind::Postgres) pg_.emplace();
  }

  Kind kind() const { return kind_; }

  // The stores of a server process; retention 0 for the default.
  storage::Stores open(int64_t retention = 0) {
    // Each call builds a new location from the same kind, path or URL. A second open therefore
    // stands for a restarted server or, on PostgreSQL, another process on the same data.
    storage::Location where;
    where.Type = kind_;
    if (kind_ == Kind::SQLite) where.Path = sqlitePath();
    if (kind_ == Kind::Postgres) where.URL = pg_->URL();
    auto stores = storage::OpenStores(where, retention);
    EXPECT_TRUE(stores) << (stores ? "" : stores.error().Text());
    // On failure it returns a default Stores instead of dereferencing the failed result, and the
    // failed expectation above reports why.
    return stores ? std::move(*stores) : storage::Stores{};
  }

  // The file name is fixed, so open and backToVersion3 both reach the same file for the whole life
  // of the Place.
  std::string sqlitePath() const { return (dir_.Path() / "state.db").string(); }
  // pg_ is only set for PostgreSQL places, so this may only be called on one of those.
  const testsupport::ScratchPostgres& pg() const { return *pg_; }

 private:
  Kind kind_;
  testsupport::TempDir dir_;
  std::optional<testsupport::ScratchPostgres> pg_;
};

// Records are compared through their stored JSON dump. Every persisted field takes part, and a
// field a store drops or changes shows up as a text difference.
std::string stored(const runs::Record& r) { return core::Dump(runs::ToStoredJSON(r)); }

// CreatedNs is what the list and retention cases sort by, so each call gives it a distinct value
// to fix the order.
runs::Record run(const std::string& agent, const std::string& user, const std::string& thread,
                 std::string_view status, int64_t createdNs) {
  auto r = runs::NewRecord(agent, user, thread);
  r.Status = std::string(status);
  r.CreatedNs = createdNs;
  return r;
}

// A paused run with something in every field.
runs::Record full() {
  auto r = run("agent-a", "bob", "thread-1", runs::kInterrupted, 1000);
  r.TraceIDs = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  // Quotes, a UTF-8 arrow and HTML characters make every store escape and restore the text
  // exactly.
  r.Response = "partial \"answer\" \xE2\x86\x92 <b>&</b>";
  r.Pending = {{"call-1", "delete_file", core::JSON{{"path", "/x"}, {"force", true}}},
               {"call-2", "send_mail", core::JSON{{"to", {"a@example.com"}}}}};
  r.Webhook = "http://hooks.example/run";
  r.WebhookError = "connection refused";
  r.Resumable = true;
  r.Paused = core::JSON{{"messages", 3}, {"calls", {"call-1", "call-2"}}};
  return r;
}

// Both bounds are inclusive: events(1, 3) gives seqs 1, 2 and 3. Odd seqs are named "message" and
// even ones "tool", and the data holds a quote, an arrow and a newline.
std::vector<runs::Event> events(int64_t from, int64_t to) {
  std::vector<runs::Event> out;
  for (int64_t seq = from; seq <= to; ++seq)
    out.push_back({seq, seq % 2 ? "message" : "tool", core::Dump(core::JSON{{"n", seq}, {"text", "\"q\" \xE2\x86\x92\n"}})});
  return out;
}

std::vector<int64_t> seqs(const std::vector<runs::Event>& got) {
  std::vector<int64_t> out;
  for (const auto& e : got) out.push_back(e.Seq);
  return out;
}

// A store error fails the expectation and comes back as nullopt, the same as a record that is not
// there.
std::optional<runs::Record> get(runs::Store& store, const std::string& id) {
  auto got = store.Get(Context::Background(), id);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : std::nullopt;
}

void putAll(runs::Store& store, const std::vector<runs::Record>& records) {
  // A failed ASSERT here only leaves this helper, so the calling case goes on to its own checks.
  for (const auto& r : records) ASSERT_TRUE(store.Put(Context::Background(), r));
}

void PutGetReplace(Place& place) {
  auto stores = place.open();
  auto& store = *stores.Runs;
  auto r = full();
  ASSERT_TRUE(store.Put(Context::Background(), r));
  auto got = get(store, r.RunID);
  ASSERT_TRUE(got);
  EXPECT_EQ(stored(*got), stored(r));

  // The replacement clears Pending and nulls Paused. The stored result must match exactly, so a
  // put has to overwrite the whole record rather than merge into it.
  r.Status = runs::kDone;
  r.Pending.clear();
  r.Paused = nullptr;
  r.Response = "all done";
  r.FinishedAt = runs::Now();
  ASSERT_TRUE(store.Put(Context::Background(), r));
  got = get(store, r.RunID);
  ASSERT_TRUE(got);
  EXPECT_EQ(stored(*got), stored(r));
  // A fresh id that was never put yields no record, and get has already checked that this is not
  // an error.
  EXPECT_FALSE(get(store, runs::NewRunID()));
}

void ListNewestFirstFilteredAndLimited(Place& place) {
  auto stores = place.open();
  auto& store = *stores.Runs;
  // Labelled by position; created in this order.
  std::vector<runs::Record> all = {
      run("a", "u1", "t1", runs::kDone, 100),        run("a", "u2", "t1", runs::kRunning, 200),
      run("b", "u1", "t1", runs::kDone, 300),        run("a", "u1", "t2", runs::kInterrupted, 400),
      run("a", "u1", "t1", runs::kError, 500),
  };
  putAll(store, all);
  struct Case {
    runs::ListQuery query;
    std::vector<int> want;
  } cases[] = {
      {{"a", "", "", 20}, {4, 3, 1, 0}},
      {{"a", "u1", "", 20}, {4, 3, 0}},
      {{"a", "u1", "t1", 20}, {4, 0}},
      {{"a", "", "t1", 20}, {4, 1, 0}},
      {{"a", "", "", 2}, {4, 3}},
      {{"b", "", "", 20}, {2}},
      {{"b", "u2", "", 20}, {}},
      {{"c", "", "", 20}, {}},
  };
  // Agent "a" owns indexes 0, 1, 3 and 4. Newest first by CreatedNs gives 4 (500), 3 (400), 1
  // (200), 0 (100), and an empty user or thread filters nothing. So {"a","u1","t1"} keeps 4 and 0,
  // and limit 2 keeps 4 and 3.
  for (const auto& c : cases) {
    auto got = store.List(Context::Background(), c.query);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> want, ids;
    for (int i : c.want) want.push_back(all[i].RunID);
    for (const auto& r : *got) ids.push_back(r.RunID);
    EXPECT_EQ(ids, want) << c.query.AgentID << "/" << c.query.User << "/" << c.query.ThreadID << " limit "
                         << c.query.Limit;
  }
  // Listed records must also carry every field, checked on index 2, the only run of agent "b".
  auto whole = store.List(Context::Background(), {"b", "", "", 20});
  ASSERT_TRUE(whole && whole->size() == 1);
  EXPECT_EQ(stored(whole->front()), stored(all[2]));
}

void EventsComeBackInOrderAfterANumber(Place& place) {
  auto stores = place.open();
  auto& store = *stores.Runs;
  auto r = run("a", "u", "t", runs::kRunning, 1);
  ASSERT_TRUE(store.Put(Context::Background(), r));
  ASSERT_TRUE(store.AppendEvents(Context::Background(), r.RunID, events(1, 3)));
  ASSERT_TRUE(store.AppendEvents(Context::Background(), r.RunID, events(4, 5)));
  // An empty batch must succeed and add nothing, since the full read below expects exactly 1 to 5.
  ASSERT_TRUE(store.AppendEvents(Context::Background(), r.RunID, {}));

  auto every = store.Events(Context::Background(), r.RunID, 0);
  ASSERT_TRUE(every);
  ASSERT_EQ(seqs(*every), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  const auto want = events(1, 5);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*every)[i].Name, want[i].Name);
    EXPECT_EQ((*every)[i].Data, want[i].Data);
  }
  // The number passed is exclusive: after 3 come 4 and 5, and after 5, the last, comes nothing.
  EXPECT_EQ(seqs(*store.Events(Context::Background(), r.RunID, 3)), (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(store.Events(Context::Background(), r.RunID, 5)->empty());

  // A run that is not there (dropped meanwhile) takes no events and has none.
  const std::string gone = runs::NewRunID();
  // Appending to a run id that was never put still succeeds, but nothing is kept for it.
  EXPECT_TRUE(store.AppendEvents(Context::Background(), gone, events(1, 2)));
  EXPECT_TRUE(store.Events(Context::Background(), gone, 0)->empty());
}

void OneOfConcurrentClaimsWins(Place& place) {
  // Two processes on PostgreSQL; one store taken from several threads otherwise.
  auto first = place.open();
  auto second = place.kind() == Kind::Postgres ? place.open() : first;
  auto r = full();
  ASSERT_TRUE(first.Runs->Put(Context::Background(), r));

  constexpr int kClaimers = 8;
  // Each claimer waits until all eight have arrived, so the claims overlap as closely as the
  // threads allow.
  std::latch start(kClaimers);
  // Each thread writes only its own slot, so the results need no lock.
  std::vector<core::Result<std::optional<runs::Record>>> got(kClaimers, std::optional<runs::Record>());
  std::vector<std::thread> claimers;
  for (int i = 0; i < kClaimers; ++i)
    claimers.emplace_back([&, i] {
      // Odd claimers use the second stores and even ones the first, four each. On PostgreSQL the
      // two sets race from separate opens.
      auto& store = i % 2 ? *second.Runs : *first.Runs;
      start.arrive_and_wait();
      got[i] = store.Claim(Context::Background(), r.RunID);
    });
  for (auto& t : claimers) t.join();

  int won = 0;
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    // An empty optional means this claimer lost.
    if (!*g) continue;
    ++won;
    EXPECT_EQ(stored(**g), stored(r));  // as it was before
  }
  EXPECT_EQ(won, 1);

  auto now = get(*second.Runs, r.RunID);
  ASSERT_TRUE(now);
  // Claiming turns the run to running and clears Pending. Every other field, Paused included, must
  // stay as it was put.
  auto want = r;
  want.Status = runs::kRunning;
  want.Pending.clear();
  EXPECT_EQ(stored(*now), stored(want));
  // Nothing waits any more, and nothing else can be claimed.
  EXPECT_FALSE(*first.Runs->Claim(Context::Background(), r.RunID));
  // A claim on a run that is already running, on an unknown id, or on an ended run yields no
  // record, and the ended run keeps its status.
  EXPECT_FALSE(*first.Runs->Claim(Context::Background(), runs::NewRunID()));
  auto done = run("a", "u", "t", runs::kDone, 1);
  ASSERT_TRUE(first.Runs->Put(Context::Background(), done));
  EXPECT_FALSE(*first.Runs->Claim(Context::Background(), done.RunID));
  EXPECT_EQ(get(*first.Runs, done.RunID)->Status, runs::kDone);
}

void ThePausedRunOfAThreadIsFound(Place& place) {
  auto stores = place.open();
  auto& store = *stores.Runs;
  auto paused = run("a", "bob", "t1", runs::kInterrupted, 300);
  putAll(store, {run("a", "bob", "t1", runs::kDone, 100), run("a", "bob", "t2", runs::kRunning, 200), paused,
                 run("a", "carol", "t1", runs::kError, 400)});
  struct Case {
    const char* user;
    const char* thread;
    bool found;
  } cases[] = {{"bob", "t1", true}, {"bob", "t2", false}, {"carol", "t1", false}, {"bob", "t3", false}};
  for (const auto& c : cases) {
    auto got = store.PausedOn(Context::Background(), c.user, c.thread);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.found ? std::optional(paused.RunID) : std::nullopt) << c.user << "/" << c.thread;
  }
  // The claim makes the run running, so the thread no longer has a paused run.
  ASSERT_TRUE(*store.Claim(Context::Background(), paused.RunID));
  EXPECT_FALSE(*store.PausedOn(Context::Background(), "bob", "t1"));
  // Paused again (the run asks for approval once more), and ended.
  paused.Status = runs::kInterrupted;
  ASSERT_TRUE(store.Put(Context::Background(), paused));
  EXPECT_EQ(*store.PausedOn(Context::Background(), "bob", "t1"), paused.RunID);
  // Cancelled counts as ended, so the thread again has no paused run.
  paused.Status = runs::kCancelled;
  ASSERT_TRUE(store.Put(Context::Background(), paused));
  EXPECT_FALSE(*store.PausedOn(Context::Background(), "bob", "t1"));
}

void TheNewestEndedRunsAreKeptWithTheirEvents(Place& place) {
  constexpr int64_t kRetention = 3;
  auto stores = place.open(kRetention);
  auto& store = *stores.Runs;
  // The oldest runs of all, but going on and waiting.
  auto going = run("a", "u", "t1", runs::kRunning, 1), waiting = run("a", "u", "t2", runs::kInterrupted, 2);
  putAll(store, {going, waiting});
  std::vector<runs::Record> ended;
  for (int i = 0; i < 6; ++i) {
    // Odd i are done and even i are errors, created at 10 to 15, so ended[0] is the oldest. With
    // retention 3, ended[3] to ended[5] stay, ended[0] and ended[1] go, and ended[2] may still
    // wait for the next batch, so it is not checked.
    ended.push_back(run("a", "u", "t", i % 2 ? runs::kDone : runs::kError, 10 + i));
    ASSERT_TRUE(store.Put(Context::Background(), ended.back()));
    ASSERT_TRUE(store.AppendEvents(Context::Background(), ended.back().RunID, events(1, 2)));
  }
  auto listed = store.List(Context::Background(), {"a", "", "", 100});
  ASSERT_TRUE(listed);
  // A database prunes in batches: at most one run beyond the limit waits for the next.
  EXPECT_GE(listed->size(), 2 + kRetention);
  // Two live runs plus three kept gives 5, or 6 if ended[2] has not been pruned yet.
  EXPECT_LE(listed->size(), 2 + kRetention + 1);
  for (int i : {0, 1}) {
    EXPECT_FALSE(get(store, ended[i].RunID)) << i;
    // Pruning a run also removes its events.
    EXPECT_TRUE(store.Events(Context::Background(), ended[i].RunID, 0)->empty()) << i;
  }
  for (int i : {3, 4, 5}) {
    EXPECT_TRUE(get(store, ended[i].RunID)) << i;
    EXPECT_EQ(seqs(*store.Events(Context::Background(), ended[i].RunID, 0)), (std::vector<int64_t>{1, 2})) << i;
  }
  EXPECT_TRUE(get(store, going.RunID));
  EXPECT_TRUE(get(store, waiting.RunID));
  // The waiting run is older than every ended one, yet it survives and is still found as the
  // thread's paused run.
  EXPECT_EQ(*store.PausedOn(Context::Background(), "u", "t2"), waiting.RunID);
}

void RecordsSurviveARestart(Place& place) {
  auto paused = full();
  auto done = run("agent-a", "bob", "thread-2", runs::kDone, 2000);
  done.Response = "fine";
  {
    auto stores = place.open();
    putAll(*stores.Runs, {paused, done});
    ASSERT_TRUE(stores.Runs->AppendEvents(Context::Background(), done.RunID, events(1, 4)));
  }
  auto stores = place.open();
  EXPECT_EQ(stored(*get(*stores.Runs, paused.RunID)), stored(paused));
  EXPECT_EQ(stored(*get(*stores.Runs, done.RunID)), stored(done));
  // Events 1 to 4 were stored before the restart, so those after 1 are 2, 3 and 4.
  EXPECT_EQ(seqs(*stores.Runs->Events(Context::Background(), done.RunID, 1)), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(*stores.Runs->PausedOn(Context::Background(), "bob", "thread-1"), paused.RunID);
  // The reopened paused run can still be claimed, so its waiting state was persisted, not held in
  // memory.
  EXPECT_TRUE(*stores.Runs->Claim(Context::Background(), paused.RunID));
}

void ARunLeftRunningByAnEarlierProcess(Place& place) {
  auto left = run("a", "bob", "t", runs::kRunning, 1);
  left.TraceIDs = {"0123456789abcdef0123456789abcdef"};
  {
    auto stores = place.open();
    ASSERT_TRUE(stores.Runs->Put(Context::Background(), left));
    ASSERT_TRUE(stores.Runs->AppendEvents(Context::Background(), left.RunID, events(1, 1)));
  }
  auto stores = place.open();
  auto got = get(*stores.Runs, left.RunID);
  ASSERT_TRUE(got);
  if (place.kind() == Kind::Postgres) {
    // Another process may still be running it.
    EXPECT_EQ(stored(*got), stored(left));
  } else {
    // On reopen, SQLite marks the run as an error with kStoppedDuringRun and a finish time.
    // Copying those three fields onto want proves that nothing else changed.
    EXPECT_EQ(got->Status, runs::kError);
    EXPECT_EQ(got->Error, storage::kStoppedDuringRun);
    EXPECT_FALSE(got->FinishedAt.empty());
    auto want = left;
    want.Status = got->Status;
    want.Error = got->Error;
    want.FinishedAt = got->FinishedAt;
    EXPECT_EQ(stored(*got), stored(want));
    // It now counts as ended wherever it is looked up by status.
    EXPECT_EQ(stores.Runs->List(Context::Background(), {"a", "", "", 10})->front().Status, runs::kError);
  }
  // The run's events are kept either way.
  EXPECT_EQ(seqs(*stores.Runs->Events(Context::Background(), left.RunID, 0)), (std::vector<int64_t>{1}));
}

// Takes the database back to version 3: what it was before runs were kept.
void backToVersion3(Place& place) {
  const char* drop = "DROP TABLE run_events; DROP TABLE runs;";
  if (place.kind() == Kind::Postgres) {
    // drop ends with ';', so the UPDATE that follows runs as a statement of its own.
    place.pg().Here(std::string(drop) + "UPDATE schema_version SET version = 3");
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(place.sqlitePath().c_str(), &db), SQLITE_OK);
  const std::string sql = std::string(drop) + "PRAGMA user_version = 3";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void AVersion3DatabaseGainsRuns(Place& place) {
  const agent::ThreadKey key{"bob", "t"};
  {
    auto stores = place.open();
    auto s = agent::NewThreadState(key);
    s->Messages.Human("kept across the upgrade");
    ASSERT_TRUE(stores.Threads->Save(Context::Background(), key, s));
  }
  backToVersion3(place);
  auto stores = place.open();
  // Opening the version 3 database must recreate the run tables, while the thread saved before the
  // downgrade is still there.
  ASSERT_TRUE(stores.Runs);
  auto thread = stores.Threads->LoadOrCreate(Context::Background(), key);
  ASSERT_TRUE(thread);
  ASSERT_EQ((*thread)->Messages.size(), 1u);
  EXPECT_EQ((*thread)->Messages[0].Content, "kept across the upgrade");
  auto r = full();
  ASSERT_TRUE(stores.Runs->Put(Context::Background(), r));
  ASSERT_TRUE(stores.Runs->AppendEvents(Context::Background(), r.RunID, events(1, 2)));
  EXPECT_EQ(stored(*get(*stores.Runs, r.RunID)), stored(r));
  EXPECT_EQ(seqs(*stores.Runs->Events(Context::Background(), r.RunID, 0)), (std::vector<int64_t>{1, 2}));
}

struct Case {
  const char* name;
  std::function<void(Place&)> body;
  // Memory stores keep nothing across opens, so these cases run only on SQLite and PostgreSQL.
  bool durableOnly = false;  // about what a database keeps across processes
};

const Case kCases[] = {
    {"PutGetReplace", PutGetReplace},
    {"ListNewestFirstFilteredAndLimited", ListNewestFirstFilteredAndLimited},
    {"EventsComeBackInOrderAfterANumber", EventsComeBackInOrderAfterANumber},
    {"OneOfConcurrentClaimsWins", OneOfConcurrentClaimsWins},
    {"ThePausedRunOfAThreadIsFound", ThePausedRunOfAThreadIsFound},
    {"TheNewestEndedRunsAreKeptWithTheirEvents", TheNewestEndedRunsAreKeptWithTheirEvents},
    {"RecordsSurviveARestart", RecordsSurviveARestart, true},
    {"ARunLeftRunningByAnEarlierProcess", ARunLeftRunningByAnEarlierProcess, true},
    {"AVersion3DatabaseGainsRuns", AVersion3DatabaseGainsRuns, true},
};

struct Param {
  Kind kind;
  const Case* c;
};

// Memory skips the three durable cases, which gives 6 Memory, 9 SQLite and 9 PostgreSQL params, 24
// in all.
std::vector<Param> params() {
  std::vector<Param> out;
  for (Kind kind : {Kind::Memory, Kind::SQLite, Kind::Postgres})
    for (const auto& c : kCases)
      if (kind != Kind::Memory || !c.durableOnly) out.push_back({kind, &c});
  return out;
}

class RunStores : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (GetParam().kind == Kind::Postgres) VARND_NEED_POSTGRES();
  }
};

// Each param builds a new Place, so no case sees files or databases left by another.
TEST_P(RunStores, Case) {
  Place place(GetParam().kind);
  GetParam().c->body(place);
}

INSTANTIATE_TEST_SUITE_P(Each, RunStores, ::testing::ValuesIn(params()), [](const auto& info) {
  // Names come out as kind_case, for example "SQLite_PutGetReplace", which keeps every param's
  // name unique.
  const char* kind = info.param.kind == Kind::SQLite ? "SQLite" : info.param.kind == Kind::Postgres ? "Postgres" : "Memory";
  return std::string(kind) + "_" + info.param.c->name;
});

}  // namespace
