/*
 * Decides whether a remote request may run, is refused, or needs a Face ID confirmation first.
 * Both forms of `remote_gate` look the operation up in one constant table; a listed row refuses
 * outright or looks further into the request, and an operation without a row is let through. An
 * "answer" is judged by its action and then by its petition's kind, read from the engine's
 * database. `live_device` reads the phone's record anew and turns failures into a text for the
 * caller.
 */
#include "bridge/gate.hpp"

#include "base/error.hpp"
#include "store/row.hpp"

#include <array>
#include <initializer_list>
#include <limits>

namespace tolvet::bridge {

namespace {

// When a row of the table refuses.
enum class When { always, tools_set, patch_beyond_looks, answer };

// Must stay an aggregate: that ties the life of the array behind `ops` to the static table. A
// constructor taking the list would leave `ops` pointing at an array already gone.
struct Row {
  std::string_view reason;
  When when;
  std::initializer_list<std::string_view> ops;
};

// An operation that must stay on the Mac needs a row here, since one without a row is allowed.
// Each `reason` is the start of a sentence that `refusal` ends; the "answer" row has none because
// `judge_answer` words its own.
const std::array<Row, 16>& table() {
  static const std::array<Row, 16> rows = {{
      {"loading a snapshot is allowed", When::always, {"load"}},
      {"keys and account sign-ins are set up",
       When::always,
       {"set_key", "agent_key", "account_sign_in", "account_connect", "account_connect_code"}},
      {"files open in their app", When::always, {"open_file"}},
      {"saving a picture to the Mac's Downloads is done", When::always, {"save_share"}},
      {"pairing and removing phones is done", When::always, {"pair_start", "revoke_device", "passkey_reset"}},
      {"raising the budget outside a petition is allowed", When::always, {"raise_today"}},
      {"backups are made and restored",
       When::always,
       {"read_backup", "export_backup", "restore_backup", "choose_backup_file", "cloud_backup_enable",
        "cloud_backup_disable", "cloud_backup_restore"}},
      {"this Mac's Wendle address is managed", When::always, {"cloud_leave", "cloud_register"}},
      {"commands are typed into the terminal", When::always, {"terminal_run"}},
      {"agents are merged", When::always, {"merge_agents"}},
      {"service access is granted and copies removed", When::always, {"purge_copies", "grant_service"}},
      {"an agent's tools are changed", When::tools_set, {"create_agent", "update_agent"}},
      {"connectors and their logins are set up",
       When::always,
       {"connector_set", "connector_token", "connector_remove", "connector_sign_in", "connector_sign_out"}},
      {"settings other than theme and time of day can be changed", When::patch_beyond_looks, {"save_settings"}},
      {"the background service is managed", When::always, {"service_install", "service_uninstall"}},
      {"", When::answer, {"answer"}},
  }};
  return rows;
}

const Row* row_of(std::string_view op) {
  for (const Row& r : table())
    for (auto name : r.ops)
      if (name == op) return &r;
  return nullptr;
}

// Joins the reason and the shared ending, so "agents are merged" becomes "agents are merged only
// from the Mac...". The reason for opening files is matched by its exact words: rewording it in
// the table alone would lose the hint about downloading.
Refuse refusal(std::string_view reason) {
  std::string text = std::string(reason) + " " + std::string(kOnlyFromMac);
  if (reason == "files open in their app") text += "; on the phone, download them instead";
  return {std::move(text)};
}

// The petition an approval names, read under the database lock; none when there is no such row.
// Any other failure of the read refuses: an approval is never let through unjudged.
std::variant<std::optional<Petition>, Refuse> read_petition(const Tolvet& engine, std::int64_t id) {
  try {
    return std::optional<Petition>(engine.db()->petition(id));
  } catch (const Error& e) {
    // A petition that isn't there is an answer of its own, not a failure, and the caller treats
    // the two differently.
    if (db::is_no_rows(e)) return std::optional<Petition>();
    return Refuse{e.message()};
  }
}

// The rule for "answer", given its action and petition id (when it is one).
Gate judge_answer(const Tolvet& engine, std::string_view action, std::optional<std::int64_t> petition_id,
                  const passkey::Purpose& purpose) {
  // Comes before the petition is read, so "always" is refused whatever the id is, even when there
  // is none.
  if (action == "always") return refusal("\"always allow\" is set");
  if (action != "approve" || !petition_id) return Allow{};
  auto read = read_petition(engine, *petition_id);
  if (auto* r = std::get_if<Refuse>(&read)) return *r;
  const auto& petition = std::get<std::optional<Petition>>(read);
  // With no such petition there is nothing to approve, so the request passes this gate.
  if (!petition) return Allow{};
  // Merging is kept to the Mac in the table as "merge_agents"; without this check a phone could
  // reach it by approving a petition.
  if (petition->kind == "merge") return refusal("a merge is approved");
  if (needs_step_up(petition->kind)) return StepUp{purpose};
  return Allow{};
}

// An integer that fits a signed 64-bit value (JSON's unsigned integers count as integers too).
std::optional<std::int64_t> as_i64(const Json& v) {
  // Unsigned values are checked first, as `is_number_integer` is true for them too.
  // 9223372036854775807 passes; 9223372036854775808 gives none instead of wrapping to a negative
  // id.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Whether a settings patch changes anything beyond the theme and the time of day: any member set
// other than those two, members added later included.
bool beyond_looks(const rpc::SettingsPatch& p) {
  bool beyond = false;
  std::apply(
      [&](const auto&... m) {
        ((beyond = beyond || (m.name != "theme" && m.name != "time_of_day" && (p.*(m.ptr)).has_value())), ...);
      },
      rpc::fields_of<rpc::SettingsPatch>());
  return beyond;
}

}  // namespace

bool needs_step_up(std::string_view kind) {
  return kind == "budget" || kind == "sandbox" || kind == "web_after_read" || kind == "connector_write";
}

std::optional<passkey::Purpose> answer_purpose(const Json& req) {
  const Json* id = member(req, "petition_id");
  const Json* action = member(req, "action");
  // The id is tested here because it is dereferenced unchecked below.
  if (!id || !as_i64(*id) || !action || !action->is_string()) return std::nullopt;
  const Json* text = member(req, "text");
  return passkey::Purpose::answer_to(*as_i64(*id), action->get<std::string>(),
                                     text && text->is_string() ? text->get<std::string>() : std::string());
}

Gate remote_gate(const Tolvet& engine, const Json& req) {
  const Json* op_value = member(req, "op");
  if (!op_value || !op_value->is_string()) return Allow{};
  const auto& op = op_value->get_ref<const std::string&>();
  // A quick way out before the table is searched: its names run from "load" (4) to
  // "account_connect_code" (20). A row with a shorter or longer name needs these limits changed,
  // or this form would let it through.
  if (op.size() < 4 || op.size() > 20) return Allow{};
  const Row* row = row_of(op);
  if (!row) return Allow{};
  switch (row->when) {
    case When::always:
      return refusal(row->reason);
    case When::tools_set: {
      const Json* tools = member(req, "tools");
      // A null "tools" counts as not set, so an agent can still be created or updated with it.
      return tools && !tools->is_null() ? Gate(refusal(row->reason)) : Gate(Allow{});
    }
    case When::patch_beyond_looks: {
      const Json* patch = member(req, "patch");
      if (!patch || !patch->is_object()) return Allow{};
      // Judged by name alone: {"theme": ..., "budget": null} is refused for its second member,
      // though its value is null.
      for (const auto& [name, value] : patch->items())
        if (name != "theme" && name != "time_of_day") return refusal(row->reason);
      return Allow{};
    }
    case When::answer: {
      const Json* action = member(req, "action");
      const std::string act = action && action->is_string() ? action->get<std::string>() : std::string();
      if (act == "always") return refusal("\"always allow\" is set");
      const Json* id = member(req, "petition_id");
      auto purpose = answer_purpose(req);
      // The registration purpose only fills the argument: a `StepUp` needs "approve" and an
      // integer id, and with both of them `answer_purpose` has given the real one.
      return judge_answer(engine, act, id ? as_i64(*id) : std::nullopt,
                          purpose.value_or(passkey::Purpose::registration()));
    }
  }
  return Allow{};
}

Gate remote_gate(const Tolvet& engine, const rpc::Rpc& req) {
  // Looked up by the wire name of the decoded operation, so both forms meet the same rows.
  const Row* row = row_of(rpc::wire_name(rpc::op_of(req)));
  if (!row) return Allow{};
  switch (row->when) {
    case When::always:
      return refusal(row->reason);
    case When::tools_set: {
      bool set = false;
      if (auto* c = std::get_if<rpc::CreateAgent>(&req)) set = c->tools.has_value();
      if (auto* u = std::get_if<rpc::UpdateAgent>(&req)) set = u->tools.has_value();
      return set ? Gate(refusal(row->reason)) : Gate(Allow{});
    }
    case When::patch_beyond_looks: {
      // `std::get` throws if the request is of another type, so this rule can stand only on the
      // "save_settings" row, as the "answer" rule can only on its own.
      const auto& patch = std::get<rpc::SaveSettings>(req).patch;
      return beyond_looks(patch) ? Gate(refusal(row->reason)) : Gate(Allow{});
    }
    case When::answer: {
      const auto& a = std::get<rpc::Answer>(req);
      return judge_answer(engine, a.action, a.petition_id,
                          passkey::Purpose::answer_to(a.petition_id, a.action, a.text));
    }
  }
  return Allow{};
}

Device live_device(const Tolvet& engine, const Caller& caller) {
  if (!caller.device)
    throw Error("only a paired phone can use Face ID here; sign in by pairing, not the passcode");
  std::optional<Device> d;
  try {
    // `caller.device` is as it was at sign-in; only its id is used, to find the record as it is
    // now.
    d = engine.db()->device(caller.device->id);
  } catch (const std::exception& e) {
    throw Error(s(e));
  }
  if (!d) throw Error("this phone isn't paired any more");
  return *d;
}

std::string s(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

std::int64_t now_secs() { return db::unix_now(); }

}  // namespace tolvet::bridge
