#include "tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet;

namespace {

AgentRow with(std::vector<std::string> families, bool mayor = false) {
  AgentRow a;
  a.slug = "someone";
  a.tools = std::move(families);
  a.is_mayor = mayor;
  return a;
}

std::vector<std::string> names(const std::vector<providers::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

const providers::ToolSpec& find(const std::vector<providers::ToolSpec>& specs, const std::string& name) {
  for (const auto& s : specs)
    if (s.name == name) return s;
  throw std::runtime_error("no " + name);
}

TEST(Catalogue, FamiliesInFixedOrder) {
  struct Case {
    std::vector<std::string> families;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"web", "mail"}, {"ask", "send", "web_search", "web_fetch", "connector_read", "connector_write"}},
      {{"mail", "mail"}, {"ask", "send"}},
      {{"Mail", "mail ", "net", "other"}, {}},
      {{"found", "petition", "files", "shell", "notes", "library"},
       {"library_file", "library_search", "library_read", "bookkeeper", "notes_write", "shell", "read_file",
        "write_file", "edit_file", "list_files", "petition", "hire_agent", "plan_construction", "suggest_merge",
        "build"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(tools::specs_for(with(c.families))), c.tools);
  auto all = tools::specs_for(with({"mail", "library", "notes", "shell", "files", "web", "petition", "found"}));
  EXPECT_EQ(all.size(), 21u);
  EXPECT_EQ(names(tools::specs_for(with({"found"}, true))), names(tools::specs_for(with({"found"}))));
}

TEST(Catalogue, MayorsMailTakesAModel) {
  auto mayor = tools::specs_for(with({"mail"}, true));
  auto other = tools::specs_for(with({"mail"}));
  for (const std::string tool : {"ask", "send"}) {
    const Json& m = find(mayor, tool).input_schema;
    const Json& o = find(other, tool).input_schema;
    EXPECT_EQ(m["properties"].size(), 3u);
    EXPECT_EQ(o["properties"].size(), 2u);
    EXPECT_EQ(m["required"], o["required"]);
    EXPECT_FALSE(o["properties"].contains("model"));
  }
  EXPECT_EQ(find(mayor, "ask").input_schema["properties"]["model"],
            find(mayor, "send").input_schema["properties"]["model"]);
}

TEST(Catalogue, SchemasAreExactAndSorted) {
  auto all = tools::specs_for(with({"mail", "library", "notes", "shell", "files", "web", "petition", "found"}));
  for (const auto& s : all) {
    EXPECT_EQ(s.input_schema.size(), 3u) << s.name;
    EXPECT_EQ(s.input_schema["type"], "object") << s.name;
    EXPECT_TRUE(s.input_schema["required"].is_array()) << s.name;
    EXPECT_TRUE(s.input_schema["properties"].is_object()) << s.name;
  }
  EXPECT_EQ(json::dump(find(all, "list_files").input_schema),
            "{\"properties\":{\"path\":{\"description\":\"relative directory in your workspace (default .), or an "
            "absolute or ~/ path\",\"type\":\"string\"}},\"required\":[],\"type\":\"object\"}");
  EXPECT_EQ(json::dump(find(all, "notes_write").input_schema),
            "{\"properties\":{\"body\":{\"description\":\"text\",\"type\":\"string\"},\"mode\":{\"enum\":[\"replace\","
            "\"append\"],\"type\":\"string\"}},\"required\":[\"body\"],\"type\":\"object\"}");
  EXPECT_EQ(json::dump(find(all, "library_read").input_schema),
            "{\"properties\":{\"id\":{\"type\":\"integer\"}},\"required\":[\"id\"],\"type\":\"object\"}");
  for (auto [tool, param] : std::vector<std::pair<std::string, std::string>>{
           {"library_read", "id"}, {"notes_write", "mode"}, {"petition", "kind"}, {"plan_construction", "kind"},
           {"build", "kind"}})
    EXPECT_FALSE(find(all, tool).input_schema["properties"][param].contains("description")) << tool;
  EXPECT_EQ(find(all, "edit_file").input_schema["properties"]["all"],
            (Json{{"type", "boolean"}, {"description", "replace every occurrence"}}));
  EXPECT_EQ(find(all, "connector_write").input_schema["properties"]["params"],
            (Json{{"type", "object"}, {"description", "the action's parameters"}}));
  EXPECT_EQ(find(all, "petition").description,
            "Bring something to the human: a question only they can answer, or an objection to an instruction. Their "
            "answer arrives later as a new message; end your turn after petitioning.");
  EXPECT_TRUE(find(all, "build").description.ends_with("it fails if the era, workshop or stores aren't ready."));
  EXPECT_EQ(tools::obj(Json::object(), {}), (Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}));
}

}  // namespace

namespace {

// Every set of families, Mayor or not, named in order, reversed, with repeats and unknown names.
std::vector<AgentRow> every_agent() {
  const std::vector<std::string> families = {"mail", "library", "notes", "shell", "files", "web", "petition", "found"};
  std::vector<AgentRow> out;
  for (unsigned set = 0; set < (1u << families.size()); ++set) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < families.size(); ++i)
      if (set & (1u << i)) named.push_back(families[i]);
    for (bool mayor : {false, true}) {
      out.push_back(with(named, mayor));
      std::vector<std::string> odd(named.rbegin(), named.rend());
      odd.push_back("Mail");
      odd.insert(odd.begin(), "other");
      if (!named.empty()) odd.push_back(named.front());
      out.push_back(with(odd, mayor));
    }
  }
  return out;
}

TEST(Catalogue, KeptListsEqualFreshlyBuiltOnesForEverySetOfFamilies) {
  // Twice over: the first round makes the kept lists, the second reads them back.
  for (int round = 0; round < 2; ++round) {
    for (const AgentRow& agent : every_agent()) {
      const auto fresh = tools::build_specs(agent);
      const auto kept = tools::shared_specs(agent);
      ASSERT_NE(kept, nullptr);
      ASSERT_EQ(*kept, fresh) << ::testing::PrintToString(agent.tools) << agent.is_mayor;
      for (std::size_t i = 0; i < fresh.size(); ++i)
        EXPECT_EQ((*kept)[i].input_schema.dump(), fresh[i].input_schema.dump()) << fresh[i].name;
      EXPECT_EQ(tools::specs_for(agent), fresh);
    }
  }
  // One list per set: the same set in another order shares it, another set does not.
  EXPECT_EQ(tools::shared_specs(with({"web", "mail"})), tools::shared_specs(with({"mail", "web", "web", "x"})));
  EXPECT_NE(tools::shared_specs(with({"mail"})), tools::shared_specs(with({"mail"}, true)));
  EXPECT_NE(tools::shared_specs(with({"web"})), tools::shared_specs(with({"found"})));
  // A copy handed out is the caller's own.
  auto copy = tools::specs_for(with({"notes"}));
  copy.front().description = "changed";
  copy.front().input_schema["type"] = "array";
  EXPECT_EQ(tools::specs_for(with({"notes"})), tools::build_specs(with({"notes"})));
}

TEST(Catalogue, KeptListsAreSharedSafelyBetweenThreads) {
  const auto agents = every_agent();
  std::vector<std::vector<std::shared_ptr<const std::vector<providers::ToolSpec>>>> seen(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < agents.size(); ++i)
          seen[t].push_back(tools::shared_specs(agents[(i + t * 97) % agents.size()]));
      });
    for (auto& th : threads) th.join();
  }
  for (std::size_t t = 0; t < seen.size(); ++t)
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const AgentRow& agent = agents[(i + t * 97) % agents.size()];
      ASSERT_EQ(seen[t][i], tools::shared_specs(agent));
      ASSERT_EQ(*seen[t][i], tools::build_specs(agent));
    }
}

}  // namespace
