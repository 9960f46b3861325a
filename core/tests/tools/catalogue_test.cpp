#include "tools/catalogue.hpp"

#include <gtest/gtest.h>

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
