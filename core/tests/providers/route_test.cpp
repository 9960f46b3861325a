/*
 * Checks how a model's name decides which provider serves it and what that provider's client is
 * handed. Tables of names go through the naming functions, then through chat with fake clients
 * that write their arguments into a Seen. Similar names are put to configured, whose program and
 * sign-in lookups are replaced by lambdas. The Ollama tests at the end do send HTTP, either to a
 * fake server loaded with its reply before the call or to a port such a server has left.
 */
#include "providers/route.hpp"

#include "fake_provider.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::providers;

namespace {

// Matching respects case, and a name that fits no rule falls to anthropic: "rehearsal-2",
// "GPT-5-MINI" and the empty name all end there. A prefix needs its colon, so "claude-code" is an
// ordinary name while "claude-code:sonnet" is an account model. "openai:" counts even with nothing
// after the colon.
TEST(ProviderOf, RoutingTable) {
  struct Case {
    std::string model, provider;
    bool account;
  };
  const std::vector<Case> cases = {
      {"rehearsal", "rehearsal", false},
      {"rehearsal-2", "anthropic", false},
      {"Rehearsal", "anthropic", false},
      {"claude-code:sonnet", "claude-code", true},
      {"claude-code", "anthropic", false},
      {"chatgpt:default", "chatgpt", true},
      {"gemini:default", "gemini", true},
      {"ollama:qwen3.6:35b-a3b", "ollama", false},
      {"openai:gpt-5", "openai", false},
      {"openai:", "openai", false},
      {"gpt-5-mini", "openai", false},
      {"GPT-5-MINI", "anthropic", false},
      {"claude-haiku-5-5", "anthropic", false},
      {"", "anthropic", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pricing::provider_of(c.model), c.provider) << c.model;
    EXPECT_EQ(is_account(c.model), c.account) << c.model;
  }
}

// What each fake client was handed.
struct Seen {
  // An empty client means that no fake was called, which the refusal test relies on.
  std::string client, base_url, model;
  bool keyed = false, pictures = false;
};

// The lambdas keep a reference to the caller's Seen, so it must outlive the returned Clients. Each
// call replaces the whole record, so no field is left over from an earlier call.
Clients recording(Seen& seen) {
  Clients c;
  // This client takes no pictures flag, so the field is recorded as false.
  c.anthropic = [&seen](const http::Client&, const AnthropicCfg& cfg, const ChatRequest& req) {
    seen = {"anthropic", cfg.base_url, req.model, cfg.api_key.has_value(), false};
    return ChatResponse{};
  };
  // The model is taken from its own parameter and not from the request, because the prefix has
  // been cut from it by then. The views are copied into strings so that the record does not depend
  // on the caller's buffers.
  c.openai = [&seen](const http::Client&, std::string_view base, const std::optional<Secret>& key,
                     std::string_view model, const ChatRequest&, bool pictures) {
    seen = {"openai", std::string(base), std::string(model), key.has_value(), pictures};
    return ChatResponse{};
  };
  c.rehearsal = [&seen](const ChatRequest& req) {
    seen = {"rehearsal", "", req.model, false, false};
    return ChatResponse{};
  };
  return c;
}

TEST(Chat, RoutesEachProviderWithItsSettings) {
  Settings s;
  s.anthropic.base_url = "https://anthropic.test";
  s.anthropic.api_key = Secret("sk-ant");
  s.openai.base_url = "https://openai.test/v1";
  s.openai.api_key = Secret("sk-oa");
  s.ollama.base_url = "http://127.0.0.1:11434//";
  struct Case {
    std::string model;
    Seen want;
  };
  // A repeated "openai:" is cut each time, so "openai:openai:gpt-5" is sent as "gpt-5", and
  // "openai:" alone sends an empty model. An Ollama name loses its prefix but keeps its tag's
  // colon. Ollama goes through the OpenAI client, yet it must be handed neither the OpenAI key set
  // above nor the pictures flag.
  const std::vector<Case> cases = {
      {"claude-haiku-5-5", {"anthropic", "https://anthropic.test", "claude-haiku-5-5", true, false}},
      {"gpt-5", {"openai", "https://openai.test/v1", "gpt-5", true, true}},
      {"openai:openai:gpt-5", {"openai", "https://openai.test/v1", "gpt-5", true, true}},
      {"openai:", {"openai", "https://openai.test/v1", "", true, true}},
      {"ollama:qwen3.6:35b-a3b", {"openai", "http://127.0.0.1:11434/v1", "qwen3.6:35b-a3b", false, false}},
      {"rehearsal", {"rehearsal", "", "rehearsal", false, false}},
  };
  http::Client client;
  for (const auto& c : cases) {
    // A fresh record for each row, so a row that calls no client cannot pass on the values of the
    // row before.
    Seen seen;
    ChatRequest req;
    req.model = c.model;
    chat(client, s, req, recording(seen));
    EXPECT_EQ(seen.client, c.want.client) << c.model;
    EXPECT_EQ(seen.base_url, c.want.base_url) << c.model;
    EXPECT_EQ(seen.model, c.want.model) << c.model;
    EXPECT_EQ(seen.keyed, c.want.keyed) << c.model;
    EXPECT_EQ(seen.pictures, c.want.pictures) << c.model;
  }
}

// Default settings hold no key. The client is still called, with an empty optional, and chat does
// not refuse the request itself.
TEST(Chat, OpenAiWithoutKeyStillGoes) {
  Settings s;
  Seen seen;
  ChatRequest req;
  req.model = "gpt-5";
  http::Client client;
  chat(client, s, req, recording(seen));
  EXPECT_EQ(seen.client, "openai");
  EXPECT_FALSE(seen.keyed);
}

TEST(Chat, CodingAgentModelsAreRefusedBeforeAnyClient) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-code:sonnet", "claude-code:sonnet runs only as an agent, through Claude Code"},
      {"chatgpt:default", "chatgpt:default runs only as an agent, through the Codex CLI"},
      {"gemini:pro", "gemini:pro runs only as an agent, through the Gemini CLI"},
  };
  http::Client client;
  for (const auto& [model, text] : cases) {
    Seen seen;
    ChatRequest req;
    req.model = model;
    try {
      chat(client, Settings{}, req, recording(seen));
      // Reached when chat returns normally; without it the text check in the handler would be
      // skipped unnoticed.
      ADD_FAILURE() << model << " was not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), text);
    }
    // Still empty, so the refusal was thrown before any of the fakes ran.
    EXPECT_EQ(seen.client, "") << model;
    // refusal gives the same text as a value, which lets a caller ask beforehand without catching
    // an error; an ordinary model gives nullopt.
    EXPECT_EQ(refusal(model), text);
  }
  EXPECT_EQ(refusal("claude-haiku-5-5"), std::nullopt);
}

TEST(Configured, ByProvider) {
  Settings keyed;
  keyed.anthropic.api_key = Secret("a");
  keyed.openai.api_key = Secret("o");
  Settings bare;

  std::vector<std::string> asked;
  AccountChecks all;
  // Finds every program and notes each request as one line: the program, the environment variable,
  // then each extra directory, parted by spaces.
  all.find_cli = [&](std::string_view program, std::string_view env, const std::vector<std::filesystem::path>& dirs) {
    std::string line = std::string(program) + " " + std::string(env);
    for (const auto& d : dirs) line += " " + d.string();
    asked.push_back(line);
    return std::optional<std::filesystem::path>("/usr/bin/" + std::string(program));
  };
  all.codex_signed_in = [] { return true; };
  all.gemini_signed_in = [] { return true; };
  // Copied once all three checks are set, so it keeps the same find_cli and differs just in its
  // sign-in answers. Both copies write to the same list.
  AccountChecks signed_out = all;
  signed_out.codex_signed_in = [] { return false; };
  signed_out.gemini_signed_in = [] { return false; };

  struct Case {
    std::string model;
    bool with_keys, without_keys, programs, programs_signed_out;
  };
  // Keys decide for the hosted models, while ollama and rehearsal need nothing. Without checks the
  // account models count as not configured, even with both keys present. When signed out,
  // claude-code stays configured because its found program is enough here; chatgpt and gemini need
  // their sign-in as well.
  const std::vector<Case> cases = {
      {"claude-haiku-5-5", true, false, false, false},
      {"gpt-5", true, false, false, false},
      {"openai:gpt-5", true, false, false, false},
      {"ollama:llama", true, true, true, true},
      {"rehearsal", true, true, true, true},
      {"claude-code:sonnet", false, false, true, true},
      {"chatgpt:default", false, false, true, false},
      {"gemini:default", false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configured(keyed, c.model), c.with_keys) << c.model;
    EXPECT_EQ(configured(bare, c.model), c.without_keys) << c.model;
    EXPECT_EQ(configured(bare, c.model, all), c.programs) << c.model;
    EXPECT_EQ(configured(bare, c.model, signed_out), c.programs_signed_out) << c.model;
  }
  // The loop above has already filled the list through the same lambda.
  asked.clear();
  configured(bare, "claude-code:opus", all);
  configured(bare, "chatgpt:x", all);
  configured(bare, "gemini:x", all);
  // Just claude is looked for in an extra directory; the other two lines end after the variable's
  // name.
  EXPECT_EQ(asked, (std::vector<std::string>{"claude TOLVET_CLAUDE .claude/local", "codex TOLVET_CODEX",
                                             "gemini TOLVET_GEMINI"}));
}

TEST(OllamaReachable, StatusDecides) {
  http::Client client;
  {
    tolvet::testing::FakeProvider server;
    server.push(tolvet::testing::ScriptedReply::json(200, Json{{"models", Json::array()}}));
    // The two added slashes must not reach the request, whose target is checked as "/api/tags"
    // below.
    EXPECT_TRUE(ollama_reachable(client, server.base_url() + "//"));
    auto reqs = server.requests();
    // An assertion that stops the test, because reqs[0] must not be read from an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/tags");
  }
  {
    tolvet::testing::FakeProvider server;
    server.push(tolvet::testing::ScriptedReply::text(404, "no"));
    EXPECT_FALSE(ollama_reachable(client, server.base_url()));
  }
  // The port outlives the fake that held it, so the call below goes to an address its server has
  // left and must answer false, not throw.
  std::uint16_t closed;
  {
    tolvet::testing::FakeProvider gone;
    closed = gone.port();
  }
  EXPECT_FALSE(ollama_reachable(client, "http://127.0.0.1:" + std::to_string(closed)));
}

// What the model list must hold: the name as Ollama lists it, a name without a tag standing for its
// ":latest", in the entry's name or its model member; an answer of another shape, another status or
// past the bound has no model.
TEST(OllamaLists, TheAnswerDecides) {
  using tolvet::testing::ScriptedReply;
  auto listing = [](std::vector<Json> entries) {
    return ScriptedReply::json(200, Json{{"models", Json(std::move(entries))}});
  };
  // Fills both members alike; the rows that need just one of them build their entry by hand.
  auto named = [](const char* name) { return Json{{"name", name}, {"model", name}, {"size", 1}}; };
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* wanted;
    bool lists;
  };
  // Several refused rows do contain the wanted name, so a plain search of the body would wrongly
  // find it: the cut-off JSON, the 404 answer and the bare string entries. In the last row the
  // padding alone is kOllamaListMax bytes, so the rest of the document pushes the body past the
  // bound.
  const std::vector<Case> cases = {
      {"exact", listing({named("llama3:latest"), named("qwen3.6:35b-a3b")}), "qwen3.6:35b-a3b", true},
      {"model member only", listing({Json{{"model", "qwen3.6:35b-a3b"}}}), "qwen3.6:35b-a3b", true},
      {"other tags", listing({named("qwen3.6:latest"), named("qwen3.6:35b"), named("qwen3:35b-a3b")}), "qwen3.6:35b-a3b", false},
      {"latest stands for no tag", listing({named("llama3:latest")}), "llama3", true},
      {"no tag stands for latest", listing({named("llama3")}), "llama3:latest", true},
      {"another tag is not latest", listing({named("llama3:8b")}), "llama3", false},
      {"a path's last part carries the tag", listing({named("hf.co/me/small:latest")}), "hf.co/me/small", true},
      {"empty list", listing({}), "qwen3.6:35b-a3b", false},
      {"not JSON", ScriptedReply::text(200, R"({"models":[{"name":"qwen3.6:35b-a3b")"), "qwen3.6:35b-a3b", false},
      {"models not a list", ScriptedReply::json(200, Json{{"models", named("qwen3.6:35b-a3b")}}), "qwen3.6:35b-a3b", false},
      {"entries as bare names", ScriptedReply::json(200, Json{{"models", Json::array({"qwen3.6:35b-a3b"})}}), "qwen3.6:35b-a3b", false},
      {"name not a text", listing({Json{{"name", Json{{"qwen3.6:35b-a3b", 1}}}}}), "qwen3.6:35b-a3b", false},
      {"refused", ScriptedReply::json(404, Json{{"models", Json::array({named("qwen3.6:35b-a3b")})}}), "qwen3.6:35b-a3b", false},
      {"past the bound", ScriptedReply::json(200, Json{{"models", Json::array({named("qwen3.6:35b-a3b")})},
                                                      {"padding", std::string(kOllamaListMax, ' ')}}),
       "qwen3.6:35b-a3b", false},
  };
  http::Client client;
  for (const Case& c : cases) {
    tolvet::testing::FakeProvider server;
    server.push(c.reply);
    EXPECT_EQ(ollama_lists(client, server.base_url() + "/", c.wanted), c.lists) << c.name;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/tags");
  }
  std::uint16_t closed;
  {
    tolvet::testing::FakeProvider gone;
    closed = gone.port();
  }
  EXPECT_FALSE(ollama_lists(client, "http://127.0.0.1:" + std::to_string(closed), "qwen3.6:35b-a3b"));
}

}  // namespace
