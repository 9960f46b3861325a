#include "dispatch/files.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"
#include "chats/attachments.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/listing.hpp"
#include "dispatch/workspace_open.hpp"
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

// The file `rel` of the agent's workspace, opened (`open_in_workspace`).
WorkspaceOpen in_workspace(Tolvet& t, std::int64_t agent_id, const std::string& rel, const char* refusal) {
  AgentRow agent = t.db()->agent(agent_id);
  return open_in_workspace(canonical_or_throw(t.workspace(agent)), rel, refusal);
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
bool runs_when_opened(const fs::path& file, mode_t mode) {
  if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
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
// A file of the workspace is opened as a private copy made from the file checked, so what runs
// it cannot be swapped for something else afterwards; a program is shown where it lies. The answer
// names the file opened, and a private copy's path as `copy`.
Json arm(Tolvet& t, rpc::OpenFile&& r) {
  fs::path file;
  bool reveal = false, copied = false;
  if (r.attachment_id) {
    file = attachment_path(t, *r.attachment_id);
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) throw Error("that file is no longer on this Mac");
    reveal = runs_when_opened(file, static_cast<mode_t>(st.permissions()));
  } else if (r.path && r.agent_id) {
    const WorkspaceOpen opened =
        in_workspace(t, *r.agent_id, *r.path, "only files inside the agent's workspace can be opened");
    if (!S_ISREG(opened.st.st_mode)) throw Error("that file is no longer on this Mac");
    reveal = runs_when_opened(opened.path, opened.st.st_mode);
    file = reveal ? opened.path : private_copy(t.paths().home / "opened", opened);
    copied = !reveal;
  } else {
    throw Error("say which file to open");
  }
  try {
    t.hooks().open_file(file, reveal);
  } catch (const std::system_error& e) {
    throw Error(e.code().message(), {}, e.code().value());
  }
  if (!file.has_filename()) return Json{{"opened", nullptr}};
  Json out{{"opened", utf8::lossy(file.filename().string())}};
  // Where the private copy lies, so the window can say that what the person saves stays there.
  if (copied) out["copy"] = utf8::lossy(file.string());
  return out;
}
Json arm(Tolvet& t, rpc::WorkspaceFile&& r) {
  const char* refusal = "only files inside the agent's workspace can be fetched";
  const WorkspaceOpen file = in_workspace(t, r.agent_id, r.path, refusal);
  if (!S_ISREG(file.st.st_mode)) throw Error(refusal);
  std::string bytes = read_bounded(file.fd.get(), kMostFetched, "that file is too big to fetch here");
  const std::string raw = file.path.filename().string();
  const std::string name = utf8::lossy(raw) == raw ? raw : "file";
  return Json{{"name", name}, {"data", crypto::base64_encode(bytes)}};
}
Json arm(Tolvet& t, rpc::WorkspaceFiles&& r) {
  AgentRow agent = t.db()->agent(r.agent_id);
  return workspace_files(t.workspace(agent), 300);
}

}  // namespace tolvet::dispatch
