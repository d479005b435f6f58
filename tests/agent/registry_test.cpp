/*
 * Checks how agent definitions are read from JSON and how the registry turns templates into
 * per-user instances. A first GetOrClone copies the template's config, later calls for that user
 * return the same instance, and ListAgents merges a user's instances with the templates. An
 * instance caches an assembled agent with a generation count: SetAgentIfCurrent stores a build
 * only if no invalidation happened since AgentAndGeneration handed out that count. Further tests
 * cover info records, default hook names, concurrent use, and keys built from names containing
 * colons.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/hook_catalogue.h"
#include "agent/registry.h"
#include "support/fake_model.h"

using agent::AgentConfig;
using agent::JSON;

namespace {

// Dereferences the read result directly, so every definition passed here must read without error.
AgentConfig configFrom(const char* json) { return *agent::AgentConfigFromJSON(JSON::parse(json)); }

std::string infoJSON(const agent::AgentInfo& info) { return core::Dump(agent::ToJSON(info)); }

}  // namespace

// A string model is returned as is. An object joins provider and model with a colon, uses
// whichever one is present, and drops a non-string model. Any other JSON gives an empty string.
TEST(AgentConfig, ModelStrTable) {
  struct Case {
    const char* model;
    std::string want;
  } cases[] = {
      {R"("ollama:llama3.1:8b")", "ollama:llama3.1:8b"},
      {R"({"provider":"proxy","model":"m1"})", "proxy:m1"},
      {R"({"model":"m1"})", "m1"},
      {R"({"provider":"anthropic"})", "anthropic"},
      {R"({"provider":"p","model":7})", "p"},
      {"7", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.Model = JSON::parse(c.model);
    EXPECT_EQ(cfg.ModelStr(), c.want) << c.model;
  }
}

TEST(AgentConfig, ReadingADefinition) {
  // The unknown key is skipped rather than failing the read.
  auto cfg = agent::AgentConfigFromJSON(JSON::parse(R"({
    "name": "Researcher", "model": {"provider": "openai", "model": "gpt"}, "unknown": 1,
    "backend": {"type": "docker", "timeout": 2.5, "max_output_bytes": 100, "docker_host": "unix:///d.sock"},
    "memory": {"paths": ["/AGENTS.md"], "initial_content": {"a": "b"}},
    "subagents": [{"name": "helper"}]})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Backend->Timeout, 2.5);
  EXPECT_EQ(cfg->Backend->MaxOutputBytes, 100);
  // Sections absent from the definition stay null, as the second read confirms for backend, skills
  // and memory.
  EXPECT_FALSE(cfg->Skills);
  EXPECT_EQ(cfg->Memory->InitialContent.at("a"), "b");

  auto none = agent::AgentConfigFromJSON(JSON::parse(R"({"name":"x"})"));
  EXPECT_FALSE(none->Backend);
  EXPECT_FALSE(none->Skills);
  EXPECT_FALSE(none->Memory);

  auto bad = agent::AgentConfigFromJSON(JSON::parse(R"({"tools":"notalist"})"));
  ASSERT_FALSE(bad);
  // A field of the wrong type fails the whole read, with a message naming the field and the
  // expected element type.
  EXPECT_EQ(bad.error().Text(), R"(json: cannot read string into field "tools" of type array of string)");
}

TEST(Registry, CloningAndListingPerUser) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"name":"A","model":"m"})"));
  reg->RegisterTemplate("b", configFrom(R"({"model":"m"})"));

  auto missing = reg->GetOrClone("zzz", "alice");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(agent template "zzz" not found)");

  auto alice = reg->GetOrClone("a", "alice");
  auto bob = reg->GetOrClone("a", "bob");
  ASSERT_TRUE(alice && bob);
  // Each user gets a separate clone, and a repeat call for alice returns her existing one.
  EXPECT_NE(alice->get(), bob->get());
  EXPECT_EQ(reg->GetOrClone("a", "alice")->get(), alice->get());

  // A user with no instances still sees both templates. Alice also sees two entries, with her
  // clone of a listed before template b.
  EXPECT_EQ(reg->ListAgents("carol").size(), 2u);
  auto aliceList = reg->ListAgents("alice");
  ASSERT_EQ(aliceList.size(), 2u);
  EXPECT_EQ(aliceList[0].AgentID, "a");  // the user's instances come first
  EXPECT_EQ(aliceList[1].AgentID, "b");

  // Deleting works on instances only, so template b, never cloned for alice, gives an error.
  auto del = reg->DeleteInstance("b", "alice");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), R"(agent "b" not found for user "alice")");
  ASSERT_TRUE(reg->DeleteInstance("a", "alice"));
  EXPECT_NE(reg->GetOrClone("a", "alice")->get(), alice->get());
  EXPECT_EQ(reg->TemplateCount(), 2u);
}

TEST(Registry, ReregisteringChangesOnlyNewClones) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"name":"old"})"));
  auto alice = *reg->GetOrClone("a", "alice");
  reg->RegisterTemplate("a", configFrom(R"({"name":"new"})"));
  // A clone keeps the config it copied, so re-registering under the same ID affects only users
  // cloned afterwards.
  EXPECT_EQ(alice->Config()->Name, "old");
  EXPECT_EQ((*reg->GetOrClone("a", "bob"))->Config()->Name, "new");
}

TEST(Registry, AgentInfoForms) {
  std::string prompt120(120, 'p');
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("plain", configFrom((R"({"model":"m","system_prompt":")" + prompt120 + R"("})").c_str()));
  EXPECT_EQ(infoJSON(reg->ListAgents("u")[0]),
            R"({"agent_id":"plain","name":null,"model":"m","system_prompt":")" + prompt120 +
                R"(","tools":[],"subagents":[],"middleware":[],"hooks":["tracing","todolist","summarization"],"backend_type":"state","sandbox_url":null,"has_interrupt_on":false,"skills":[],"loaded_skills":[],"memory":[],"has_response_format":false,"cache_enabled":false,"debug":false,"container_status":null,"container_error":null})");

  // 121 bytes of a two-byte character: the cut falls inside it.
  std::string accented;
  // 61 two-byte sequences give 122 bytes. The 121-byte prompt is cut to 120 bytes plus three dots,
  // which here ends on a whole sequence.
  for (int i = 0; i < 61; ++i) accented += "\xc3\xa9";
  AgentConfig c;
  c.SystemPrompt = accented.substr(0, 121);
  reg->RegisterTemplate("long", c);
  auto info = agent::Registry::templateToInfo(agent::Template{"long", std::make_shared<AgentConfig>(c)});
  EXPECT_EQ(*info.SystemPrompt, accented.substr(0, 120) + "...");

  auto withBackend = configFrom(R"({"backend":{"type":"local"},"skills":{"paths":["/skills"]},"memory":{}})");
  EXPECT_EQ(agent::defaultHookNames(withBackend, true),
            (std::vector<std::string>{"tracing", "todolist", "filesystem", "skills", "summarization"}));
  auto skillsOnly = configFrom(R"({"skills":{"paths":["/skills"]}})");
  EXPECT_EQ(agent::defaultHookNames(skillsOnly, false), (std::vector<std::string>{"tracing", "todolist", "summarization"}));

  reg->RegisterTemplate("sk", skillsOnly);
  reg->RegisterTemplate("mem", withBackend);
  auto inst = *reg->GetOrClone("sk", "u");
  EXPECT_EQ(*agent::Registry::instanceToInfo(*inst).Skills, std::vector<std::string>{"/skills"});
  // A memory sub-record without a list shows null; the template form always shows [].
  auto memInst = *reg->GetOrClone("mem", "u");
  auto memInfo = agent::Registry::instanceToInfo(*memInst);
  EXPECT_FALSE(memInfo.Memory);
  // The backend type comes from the configured backend: local here, instead of the state type
  // shown for a template without one.
  EXPECT_EQ(memInfo.BackendType, "local");
}

TEST(Registry, AssembledAgentDrivesHookNamesAndIsDroppedByUpdates) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"model":"m"})"));
  auto inst = *reg->GetOrClone("a", "alice");
  class Named : public agent::BaseHook {
   public:
    std::string Name() const override { return "custom"; }
  };
  // An agent built with one custom hook. Once it is stored, the listing reports that hook's name
  // in place of the defaults.
  auto built = agent::NewAgent("a", inst->Config(), std::make_shared<testsupport::FakeModel>(std::vector{testsupport::Text({"x"})}),
                               {}, {std::make_shared<Named>()});
  // AgentAndGeneration returns the cached agent, here none, and the generation a build must
  // present to SetAgentIfCurrent.
  auto [none, gen] = inst->AgentAndGeneration();
  ASSERT_EQ(inst->SetAgentIfCurrent(built, gen), built);
  EXPECT_EQ(reg->ListAgents("alice")[0].Hooks, std::vector<std::string>{"custom"});

  // Updating overrides drops the cached agent and stores the removal list. Bob has no instance of
  // a, so his update fails.
  ASSERT_TRUE(reg->UpdateHookOverrides("a", "alice", agent::HookOverrides{{"tracing"}, {}, JSON()}));
  EXPECT_FALSE(inst->Agent());
  EXPECT_EQ(inst->GetHookOverrides()->Remove, std::vector<std::string>{"tracing"});
  EXPECT_FALSE(reg->UpdateHookOverrides("a", "bob", {}));

  auto [none2, gen2] = inst->AgentAndGeneration();
  ASSERT_EQ(inst->SetAgentIfCurrent(built, gen2), built);
  // InvalidateAllAgents clears this instance's stored agent as well.
  reg->InvalidateAllAgents();
  EXPECT_FALSE(inst->Agent());
}

TEST(Registry, AnAssemblyThatRacedAClearIsNotStored) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"model":"m"})"));
  auto inst = *reg->GetOrClone("a", "alice");
  auto model = std::make_shared<testsupport::FakeModel>(std::vector{testsupport::Text({"x"})});
  auto first = agent::NewAgent("a", inst->Config(), model, {}, {});
  auto second = agent::NewAgent("a", inst->Config(), model, {}, {});

  auto [none, started] = inst->AgentAndGeneration();
  reg->InvalidateAllAgents();  // e.g. a tool registered while the build ran
  // Invalidation moved the generation on, so a build started before it is refused with nullptr and
  // nothing is stored.
  EXPECT_EQ(inst->SetAgentIfCurrent(first, started), nullptr);
  EXPECT_FALSE(inst->Agent());

  auto [none2, now] = inst->AgentAndGeneration();
  EXPECT_EQ(inst->SetAgentIfCurrent(first, now), first);
  // With the current generation the first store wins, and a later build for the same generation
  // gets the stored agent back.
  EXPECT_EQ(inst->SetAgentIfCurrent(second, now), first) << "the first completed build stays";
}

TEST(Registry, ConcurrentFirstUseGivesOneInstanceAndReadersSeeWholeValues) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"model":"m","backend":{"type":"local"}})"));
  std::vector<std::thread> threads;
  std::vector<agent::Instance*> seen(8);
  for (int i = 0; i < 8; ++i) {
    // Eight threads race the first GetOrClone. Odd ones keep swapping the backend while even ones
    // read it and list agents, so every read must see one of the two whole types.
    threads.emplace_back([&, i] {
      auto inst = *reg->GetOrClone("a", "alice");
      seen[i] = inst.get();
      for (int k = 0; k < 200; ++k) {
        if (i % 2) {
          auto b = std::make_shared<agent::BackendCfg>();
          b->Type = k % 2 ? "docker" : "local";
          inst->ReplaceBackend(b);
        } else {
          auto type = inst->Config()->Backend->Type;
          EXPECT_TRUE(type == "local" || type == "docker");
          (void)reg->ListAgents("alice");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Registry, ColonsInIdsOrNamesNeverShareAnInstance) {
  auto reg = agent::NewRegistry();
  reg->RegisterTemplate("a", configFrom(R"({"name":"A"})"));
  reg->RegisterTemplate("a:b", configFrom(R"({"name":"AB"})"));
  auto first = *reg->GetOrClone("a:b", "c");
  auto second = *reg->GetOrClone("a", "b:c");
  // Joining with a colon makes these two keys equal, yet the registry keeps the instances apart,
  // and the second one is cloned from template a.
  EXPECT_EQ(agent::scopedKey("a:b", "c"), agent::scopedKey("a", "b:c"));
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->Config()->Name, "A");
}
