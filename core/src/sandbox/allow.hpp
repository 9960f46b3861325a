#pragma once

#include "base/json.hpp"
#include "rpc/payloads.hpp"
#include "sandbox/words.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {
class Tolvet;
}

// Standing allow rules: programs a project's agents may run although the pre-check objects, and
// folders outside the workspace they may work in. Rules last until the engine next starts.
namespace tolvet::allow {

using Rule = rpc::Rule;

// The rules of a project for the engine's current run; a store error gives none.
std::vector<Rule> rules(const Tolvet& t, std::int64_t project_id);
// The rules of the project the agent works for now (its open task's, else its conversation's);
// none when that project cannot be found.
std::vector<Rule> rules_for_agent(const Tolvet& t, std::int64_t agent_id);
// Every rule of every open project of the settlement, as {"kind", "value", "project",
// "project_name"}, project by project. Store errors pass up.
OJson listed(const Tolvet& t, std::int64_t tolvet_id);
// Deletes the rule (of every run) from the project, or from every open project of the settlement
// when none is named. The first store error ends it.
void remove(const Tolvet& t, std::int64_t tolvet_id, std::optional<std::int64_t> project_id, const Rule& rule);
// Stores the rules a suggestion describes in the project; how many were new. Never-allowed
// programs and refused folders are skipped (a program off the list is kept, and never honoured). The first store error ends it.
std::size_t add_suggested(const Tolvet& t, std::int64_t project_id, const Json& suggestion);

// Whether a folder rule covers the path (component by component) with a folder `folder_ok` accepts.
bool allows_path(const std::vector<Rule>& rules, const std::filesystem::path& path);
// Whether program rules let the command run despite the pre-check's `reason`: every program of the
// command (as the shell reads it, `sandbox::read_words`) has a rule, is named without a slash and is
// on the list of those a rule may stand for (`listed`: the shell's own harmless commands and a few
// plain file and text tools found where the system keeps its programs, `system_program`), each with
// only the options it may take (curl only a download), and no assignment changes what runs. A rule
// for any other program, kept from before, is never honoured. A rule waives the network, paths
// outside the workspace and climbing out; administrator rights and the bridge never. (What the
// sandbox refused goes to the human: the shell tool does not ask the rules about it. Where the
// command's paths lead is judged by `sandbox::open_to_rules`.)
bool allows_command(const std::vector<Rule>& rules, std::string_view command, std::string_view reason);
// What a command rules could stand for writes and goes into, as its words give them: the targets of
// its redirections and the files and folders its programs write (cp's destination, mkdir's, touch's
// and tee's operands, sort's and curl's outputs), the folders it copies or searches through to any
// depth (and whether any program does), and whether it changes its folder (`cd`). None when no rule
// could stand for it.
struct Reach {
  std::vector<sandbox::Token> written;
  std::vector<sandbox::Token> descended;
  // What a program copies into what it writes (cp's sources), whose names it makes there.
  std::vector<sandbox::Token> copied;
  // Whether a program goes into folders to any depth (with no folder given, the one it works in).
  bool descends = false;
  bool changes_folder = false;
};
std::optional<Reach> reach(std::string_view command);

// The folder the human could allow for good for a tool's path: the path itself for "list_files",
// else its parent. {"kind": "folder", "value", "label": "Always allow {}"}, with "note" where the
// folder's repository keeps in its history entries a run there is not shown (`history_note`), or none.
std::optional<Json> suggest_for_path(std::string_view tool, const std::filesystem::path& path);
// The programs the human could allow for good for the command: {"kind": "programs", "value":
// [names], "label": "Always allow {names}"}, or none when a rule could not or would not waive it
// (as `allows_command` judges).
std::optional<Json> suggest_for_command(std::string_view command, std::string_view reason);

// A path an agent gave, made absolute: "~" is the home folder, a relative path lies in the
// workspace; folded lexically. Never fails.
std::filesystem::path absolute(const std::filesystem::path& workspace, std::string_view given);
// Whether a folder may hold a rule: absolute, inside the home folder but not the home folder
// itself, nowhere near secrets (keychains, keys, the data home), and none of the home's own
// machinery: no hidden entry on the way (a name starting with a dot) nor a launcher ("*.desktop").
bool folder_ok(const std::filesystem::path& folder);
// Programs no rule ever allows.
bool never_allowed(std::string_view program);
// Where the approved run's search path (`sandbox::plain_env`) finds the program `name` first, at
// its real place, when that is a folder of the system's programs (/usr/bin, /usr/local/bin, ...)
// that only the administrator can change, outside the home folders and the data home; else none,
// also when an empty or relative entry comes first, when a folder before it holds a program of that
// name, or when a folder before it could be filled by the run: neither the administrator's alone
// (nor, for one that does not exist, the nearest folder above it) nor in a home folder, which the
// run sees read-only or not at all.
std::optional<std::filesystem::path> system_program(std::string_view name);

}  // namespace tolvet::allow
