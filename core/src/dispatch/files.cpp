#include "dispatch/files.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"
#include "chats/attachments.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/listing.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tolvet::dispatch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostFetched = 26214400;  // 25 MiB

fs::path canonical_or_throw(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  return c;
}

// The real path of `rel` inside the agent's workspace. A path that names nothing is "no file called
// ... in its workspace"; one that resolves outside the workspace (through "..", an absolute path or
// a link) is refused with `refusal`.
fs::path in_workspace(Tolvet& t, std::int64_t agent_id, const std::string& rel, const char* refusal) {
  AgentRow agent = t.db()->agent(agent_id);
  const fs::path root = canonical_or_throw(t.workspace(agent));
  std::error_code ec;
  fs::path real = fs::canonical(root / rel, ec);
  if (ec) throw Error("no file called " + rel + " in its workspace");
  if (!lies_below(real, root)) throw Error(refusal);
  return real;
}

// The stored file of an attachment; only files that really lie in the data home's attachments
// folder count.
fs::path attachment_path(Tolvet& t, std::int64_t id) {
  std::optional<std::string> stored;
  try {
    stored = t.db()->one<std::string>("SELECT path FROM attachments WHERE id=?", id);
  } catch (const std::exception&) {
  }
  if (!stored) throw Error("no such attachment");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(t.paths().home / "attachments", ec);
  fs::path real = fs::canonical(fs::path(*stored), ec);
  if (ec) throw Error("that file is no longer on this Mac");
  if (!lies_below(real, folder)) throw Error("no such attachment");
  return real;
}

// Files that start a program when handed to the default application: anything with an execute bit,
// desktop launchers, and the archive and installer kinds that Java or Wine run.
bool runs_when_opened(const fs::path& file, const fs::file_status& st) {
  using fs::perms;
  if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) return true;
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::array<const char*, 5> launchers{".desktop", ".jar", ".exe", ".msi", ".appimage"};
  return std::find(launchers.begin(), launchers.end(), ext) != launchers.end();
}

}  // namespace


Json arm(Tolvet& t, rpc::Attach&& r) { return Json(chats::attach(t, r.agent_id, r.name, r.data)); }
Json arm(Tolvet& t, rpc::Attachments&& r) { return Json(chats::chat_attachments(t, r.agent_id)); }
Json arm(Tolvet& t, rpc::AttachmentFile&& r) {
  auto [name, data] = chats::attachment_data(t, r.id);
  return Json{{"name", std::move(name)}, {"data", std::move(data)}};
}
// Opens an attachment, or a file of an agent's workspace, with the desktop's default application.
// Only plain documents are opened: a program (execute bit) or a launcher file is shown in the file
// manager instead, so opening a file an agent wrote never runs it.
Json arm(Tolvet& t, rpc::OpenFile&& r) {
  fs::path file;
  if (r.attachment_id) {
    file = attachment_path(t, *r.attachment_id);
  } else if (r.path && r.agent_id) {
    file = in_workspace(t, *r.agent_id, *r.path, "only files inside the agent's workspace can be opened");
  } else {
    throw Error("say which file to open");
  }
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec || !fs::is_regular_file(st)) throw Error("that file is no longer on this Mac");
  const bool reveal = runs_when_opened(file, st);
  try {
    t.hooks().open_file(file, reveal);
  } catch (const std::system_error& e) {
    throw Error(e.code().message(), {}, e.code().value());
  }
  if (!file.has_filename()) return Json{{"opened", nullptr}};
  return Json{{"opened", utf8::lossy(file.filename().string())}};
}
Json arm(Tolvet& t, rpc::WorkspaceFile&& r) {
  const char* refusal = "only files inside the agent's workspace can be fetched";
  fs::path file = in_workspace(t, r.agent_id, r.path, refusal);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) throw Error(refusal);
  std::string bytes = read_bounded(file, kMostFetched, "that file is too big to fetch here", false);
  const std::string raw = file.filename().string();
  const std::string name = utf8::lossy(raw) == raw ? raw : "file";
  return Json{{"name", name}, {"data", crypto::base64_encode(bytes)}};
}
Json arm(Tolvet& t, rpc::WorkspaceFiles&& r) {
  AgentRow agent = t.db()->agent(r.agent_id);
  return workspace_files(t.workspace(agent), 300);
}

}  // namespace tolvet::dispatch
