/*
 * Keeps the standing allow rules in the store and turns its rows into typed rules for the callers
 * that decide what may run. Each rule is stored under a project and stamped with the engine's boot
 * id, and reading asks for the current boot id only. The reads that feed a decision turn a store
 * error into no rules, while adding and removing let it pass up. Folder rules also have a mount
 * outside the store, so adding and removing them must update both.
 */
#include "sandbox/allow.hpp"

#include "engine/engine.hpp"
#include "desktop/data_home.hpp"
#include "sandbox/prepare.hpp"

namespace tolvet::allow {

std::vector<Rule> rules(const Tolvet& t, std::int64_t project_id) {
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    rows = t.db()->grants(project_id, t.boot_id());
  } catch (const std::exception&) {
    return {};  // nothing is allowed without asking
  }
  std::vector<Rule> out;
  // A row of any other kind is dropped, so it grants nothing.
  for (auto& [kind, value] : rows) {
    if (kind == "program") out.push_back(Rule{Rule::Kind::program, std::move(value)});
    else if (kind == "folder") out.push_back(Rule{Rule::Kind::folder, std::move(value)});
  }
  return out;
}

std::vector<Rule> rules_for_agent(const Tolvet& t, std::int64_t agent_id) {
  std::int64_t project = 0;
  try {
    project = t.agent_project(agent_id);
  } catch (const std::exception&) {
    return {};
  }
  return rules(t, project);
}

OJson listed(const Tolvet& t, std::int64_t tolvet_id) {
  auto projects = t.db()->projects(tolvet_id);
  OJson out = OJson::array();
  const std::optional<std::filesystem::path> home = platform::user_home();
  for (const auto& p : projects)
    for (const auto& r : rules(t, p.id)) {
      OJson rule{{"kind", rpc::to_string(r.kind)}, {"value", r.value}, {"project", p.id}, {"project_name", p.name}};
      // A folder of the home as the person names it: "~/proj".
      if (r.kind == Rule::Kind::folder && home && !home->empty()) {
        const std::filesystem::path rel = std::filesystem::path(r.value).lexically_relative(*home);
        // With the home at /home/ann, /home/ann/proj gives "proj" and is shown as "~/proj", while
        // /srv/data gives "../../srv/data", starts with ".." and gets no "shown".
        if (!rel.empty() && *rel.begin() != "..") rule["shown"] = rel == "." ? "~" : "~/" + rel.native();
      }
      out.push_back(std::move(rule));
    }
  return out;
}

void remove(const Tolvet& t, std::int64_t tolvet_id, std::optional<std::int64_t> project_id, const Rule& rule) {
  std::vector<std::int64_t> ids;
  if (project_id) {
    ids.push_back(*project_id);
  } else {
    for (const auto& p : t.db()->projects(tolvet_id)) ids.push_back(p.id);
  }
  for (std::int64_t id : ids) t.db()->grant_remove(id, rpc::to_string(rule.kind), rule.value);
  // The folder's mount is kept no longer than its rules.
  if (rule.kind != Rule::Kind::folder) return;
  // This looks only after the rows are deleted, or the removed rule would find itself. It searches
  // every open project even when one was named, since another project's rule for the same folder
  // still needs the mount.
  for (const auto& p : t.db()->projects(tolvet_id))
    for (const Rule& r : rules(t, p.id))
      if (r.kind == Rule::Kind::folder && r.value == rule.value) return;
  sandbox::allowed_folder_kept(rule.value, false);
}

std::size_t add_suggested(const Tolvet& t, std::int64_t project_id, const Json& suggestion) {
  std::vector<Rule> add;
  auto kind = suggestion.is_object() ? suggestion.find("kind") : suggestion.end();
  auto value = suggestion.is_object() ? suggestion.find("value") : suggestion.end();
  if (kind == suggestion.end() || !kind->is_string() || value == suggestion.end()) return 0;
  if (*kind == "programs" && value->is_array()) {
    // Names are filtered one by one, so a refused program does not keep the others in the
    // suggestion from being stored.
    for (const auto& v : *value)
      if (v.is_string() && !never_allowed(v.get<std::string>()) && !v.get<std::string>().empty())
        add.push_back(Rule{Rule::Kind::program, v.get<std::string>()});
  } else if (*kind == "folder" && value->is_string() && folder_ok(value->get<std::string>())) {
    add.push_back(Rule{Rule::Kind::folder, value->get<std::string>()});
  }
  std::size_t added = 0;
  for (const auto& r : add) {
    // Only the count depends on the rule being new: a folder already stored is still kept and
    // prepared again below.
    if (t.db()->grant_add(project_id, rpc::to_string(r.kind), r.value, t.boot_id())) ++added;
    // The folder's first run finds its mount made and its entries held, and its later runs the same
    // for as long as the rule stands.
    if (r.kind == Rule::Kind::folder) {
      sandbox::allowed_folder_kept(r.value, true);
      sandbox::prepare_allowed(r.value);
    }
  }
  return added;
}

}  // namespace tolvet::allow
