// The agents file: sections, defaults merging, and the errors of a bad file.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/agents_file.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentsFile : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent runs and separate
  // tests never share a file. The constructor creates it and the destructor deletes it with
  // everything inside.
  AgentsFile() {
    dir_ = std::filesystem::temp_directory_path() / ("varnd-agents-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~AgentsFile() override { std::filesystem::remove_all(dir_); }
  // The text goes into a fresh agents.yaml in the test directory. The temporary ofstream is
  // destroyed, and so flushed and closed, at the end of its statement, before LoadAgentsYAML reads
  // the file.
  core::Result<std::map<std::string, agent::AgentConfig>> Load(const std::string& text) {
    auto p = dir_ / "agents.yaml";
    std::ofstream(p) << text;
    return config::LoadAgentsYAML(p.string());
  }
  std::filesystem::path dir_;
};

TEST_F(AgentsFile, MissingFileIsAReadingError) {
  auto r = config::LoadAgentsYAML((dir_ / "none.yaml").string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("reading agents.yaml: "));
}

TEST_F(AgentsFile, EmptyFileAndFileWithoutAgentsGiveNoTemplates) {
  // The four cases are an empty file, defaults only, an unrelated key, and agents with a null
  // value. Each must load without error and give an empty map.
  for (const char* text : {"", "defaults:\n  debug: true\n", "other: 1\n", "agents:\n"}) {
    auto r = Load(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(AgentsFile, FullEntryIsRead) {
  auto r = Load(R"(
agents:
  researcher:
    name: Researcher
    model: "ollama:llama3.1:8b"
    system_prompt: |
      You research.
    tools: [internet_search, calculate]
    middleware: [a]
    subagents:
      - name: helper
        description: helps
    backend:
      type: docker
      image: python:3.12
      timeout: 30
      max_output_bytes: 5000
    skills: {paths: [./skills]}
    memory: {paths: [AGENTS.md]}
    debug: true
    unknown_key: ignored
)");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& c = r->at("researcher");
  EXPECT_EQ(c.Name, "Researcher");
  EXPECT_EQ(c.Model, "ollama:llama3.1:8b");
  // The "|" block scalar keeps the final newline of the prompt.
  EXPECT_EQ(c.SystemPrompt, "You research.\n");
  EXPECT_EQ(c.Tools, (std::vector<std::string>{"internet_search", "calculate"}));
  EXPECT_EQ(c.Middleware, (std::vector<std::string>{"a"}));
  ASSERT_EQ(c.Subagents.size(), 1u);
  EXPECT_EQ(c.Subagents[0].Description, "helps");
  ASSERT_TRUE(c.Backend);
  EXPECT_EQ(c.Backend->Type, "docker");
  EXPECT_EQ(c.Backend->Image, "python:3.12");
  // Numbers under backend are read as integers.
  EXPECT_EQ(c.Backend->Timeout, 30);
  EXPECT_EQ(c.Backend->MaxOutputBytes, 5000);
  ASSERT_TRUE(c.Skills && c.Skills->Paths);
  EXPECT_EQ(*c.Skills->Paths, (std::vector<std::string>{"./skills"}));
  ASSERT_TRUE(c.Memory && c.Memory->Paths);
  EXPECT_TRUE(c.Debug);
}

TEST_F(AgentsFile, DefaultsAreMergedOneLevelDeepAndTheAgentWins) {
  auto r = Load(R"(
defaults:
  debug: true
  tools: [a, b]
  backend: {type: docker, image: X, workdir: /default}
  model: {provider: openai, base_url: "http://gw"}
agents:
  plain: {}
  quiet: {debug: false, tools: [c]}
  box:
    backend: {workdir: /own}
    model: {model: gpt-4o}
  nulled: ~
  nomodel: {model: null}
)");
  ASSERT_TRUE(r) << r.error().Text();
  // plain gives no values of its own, so it takes debug and tools from the defaults.
  EXPECT_TRUE(r->at("plain").Debug);
  EXPECT_EQ(r->at("plain").Tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->at("quiet").Debug);
  // quiet's own list replaces the default list rather than being appended to it: [c], not [a, b,
  // c].
  EXPECT_EQ(r->at("quiet").Tools, (std::vector<std::string>{"c"}));
  const auto& box = r->at("box");
  EXPECT_EQ(box.Backend->Type, "docker");
  EXPECT_EQ(box.Backend->Image, "X");
  // backend is merged key by key: type and image come from the defaults, while workdir is box's
  // own.
  EXPECT_EQ(box.Backend->Workdir, "/own");
  EXPECT_EQ(box.Model, core::JSON({{"provider", "openai"}, {"base_url", "http://gw"}, {"model", "gpt-4o"}}));
  // provider and model are joined with a colon: "openai" and "gpt-4o" give "openai:gpt-4o".
  EXPECT_EQ(box.ModelStr(), "openai:gpt-4o");
  EXPECT_TRUE(r->at("nulled").Debug) << "a null entry takes every default";
  // An explicit null model stays null instead of taking the default mapping, unlike a null entry
  // as a whole.
  EXPECT_TRUE(r->at("nomodel").Model.is_null());
}

TEST_F(AgentsFile, ModelRecordKeepsItsValueTypes) {
  auto r = Load("agents:\n  m:\n    model: {provider: ollama, model: llama3, temperature: 0.2, max_tokens: 100, stream: false}\n");
  ASSERT_TRUE(r) << r.error().Text();
  // Scalars in the model mapping keep their number and boolean types in the JSON instead of
  // becoming text.
  EXPECT_EQ(r->at("m").Model["temperature"], 0.2);
  EXPECT_EQ(r->at("m").Model["max_tokens"], 100);
  EXPECT_EQ(r->at("m").Model["stream"], false);
}

TEST_F(AgentsFile, PricesAreReadAndMergedFromTheDefaults) {
  auto r = Load(R"(
defaults:
  pricing: {gpt-4o: {input_per_mtok: 2.5, output_per_mtok: 10}}
agents:
  a: {}
  b:
    pricing: {mini: {input_per_mtok: 0.15, output_per_mtok: 0.6}}
)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("a").Prices.at("gpt-4o").OutputPerMTok, 10);
  // Price maps merge by key: b has its own "mini" plus the default "gpt-4o", so two entries.
  EXPECT_EQ(r->at("b").Prices.size(), 2u);
  EXPECT_EQ(r->at("b").Prices.at("mini").InputPerMTok, 0.15);
  // The output price was read as a number of type double, so it is written back as 10.0.
  EXPECT_THAT(agent::ToJSON(r->at("a")).dump(), HasSubstr(R"("pricing":{"gpt-4o":{"input_per_mtok":2.5,"output_per_mtok":10.0}})"));
  // A price that is not a number makes the whole load fail.
  EXPECT_FALSE(Load(R"(
agents:
  c:
    pricing: {m: {input_per_mtok: cheap}}
)"));
}

TEST_F(AgentsFile, TextFieldsTakeScalarsAsWritten) {
  // Numbers and booleans in text fields are kept as they were written: 123, 1 and true become
  // "123", "1" and "true".
  auto r = Load("agents:\n  n:\n    name: 123\n    tools: [1, true]\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("n").Name, "123");
  EXPECT_EQ(r->at("n").Tools, (std::vector<std::string>{"1", "true"}));
}

TEST_F(AgentsFile, ApplyDefaultsChangesNeitherInput) {
  YAML::Node defaults = YAML::Load("{backend: {type: docker, image: X}, debug: true}");
  YAML::Node entry = YAML::Load("{backend: {workdir: /w}}");
  // Copies of yaml-cpp nodes share their data, so merging in place would change the caller's
  // nodes. The checks below show that only the result gains keys.
  YAML::Node merged = config::applyDefaults(entry, defaults);
  EXPECT_EQ(merged["backend"]["image"].as<std::string>(), "X");
  EXPECT_EQ(merged["backend"]["workdir"].as<std::string>(), "/w");
  EXPECT_FALSE(defaults["backend"]["workdir"]);
  EXPECT_FALSE(entry["backend"]["image"]);
  EXPECT_FALSE(entry["debug"]);
}

// Nine levels of ten aliases each: 10^9 values once expanded.
constexpr const char* kAliasBomb = R"(agents:
  a:
    model:
      - &a [x, x, x, x, x, x, x, x, x, x]
      - &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]
      - &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]
      - &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]
      - &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]
      - &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]
      - &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]
      - &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]
      - &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]
)";

// Each case has a name, which becomes the test instance's suffix, the file text, and the prefix
// its error must start with.
struct BadFile {
  const char* name;
  const char* text;
  const char* prefix;
};

class AgentsFileErrors : public AgentsFile, public ::testing::WithParamInterface<BadFile> {};

// A bad file gives an error and no map. The prefix shows where loading failed: "parsing
// agents.yaml" for the file's structure, and agent "name" for a single entry.
TEST_P(AgentsFileErrors, FailTheWholeLoad) {
  auto r = Load(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith(GetParam().prefix));
}

// The last argument names each instance by its name field, so a failure reads e.g.
// Cases/AgentsFileErrors.FailTheWholeLoad/ToolsAText.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentsFileErrors,
    ::testing::Values(BadFile{"NotYAML", "agents: [unclosed\n", "parsing agents.yaml: "},
                      BadFile{"TopLevelList", "- a\n- b\n", "parsing agents.yaml: "},
                      BadFile{"AgentsAList", "agents: [a, b]\n", "parsing agents.yaml: "},
                      BadFile{"EntryAText", "agents:\n  a: just text\n", "parsing agents.yaml: "},
                      BadFile{"ToolsAText", "agents:\n  good: {}\n  bad:\n    tools: calculate\n", "agent \"bad\": "},
                      BadFile{"DebugAList", "agents:\n  bad:\n    debug: [1]\n", "agent \"bad\": "},
                      BadFile{"BackendAText", "agents:\n  bad:\n    backend: docker\n", "agent \"bad\": "},
                      // Aliases: a node inside itself, and a few lines that expand to 10^9 values
                      // (alone, each would overflow the stack or run for minutes).
                      BadFile{"AliasInsideItself", "agents:\n  a: &x\n    model: *x\n", "parsing agents.yaml: line 2: values nest deeper"},
                      BadFile{"AliasInsideItsDefaults", "defaults: &d\n  tools: [*d]\nagents:\n  a: {}\n", "parsing agents.yaml: "},
                      BadFile{"AliasExpansion", kAliasBomb, "parsing agents.yaml: line "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
