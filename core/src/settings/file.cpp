// Loading "settings.toml", moving plain secrets into the vault, and the in-place saves.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "settings/settings.hpp"
#include "settings/detail.hpp"
#include "settings/toml_edit.hpp"
#include "settings/vault.hpp"

namespace fs = std::filesystem;

namespace tolvet {

namespace {

// Settings files are small; anything larger is refused rather than read whole.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Every read-modify-write of a settings file runs under this lock, so two saves (or a save and the
// move of secrets at load) never overwrite each other's change.
std::mutex file_mutex;

// Text that may hold secrets: wiped when dropped.
struct WipedText {
  std::string bytes;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Error file_error(int err) { return Error(std::generic_category().message(err), {}, err); }

// Reads the whole file into `out`; answers 0 or the errno of the failure.
int read_whole(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return err;
}

// The vault is keyed by the folder that holds the settings file.
fs::path home_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

void make_private(const fs::path& path) noexcept { ::chmod(path.c_str(), 0600); }

// The file a save replaces: a settings file that is a link (kept in another folder) is written
// where the link points, so the link stays and its target gets the change.
fs::path save_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return path;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

// Writes the whole file through a private temporary file (beside the real file) renamed over it.
void write_file(const fs::path& path, std::string_view text) {
  const fs::path target = save_target(path);
  vault::write_private(target, text);
  make_private(target);
}

// One secret of the file: where it stands, its vault name, and whether moving it removes the key
// (API keys) or leaves an empty string (cloud credentials).
struct SecretKey {
  std::string_view table;
  std::string_view key;
  std::string_view vault_name;
  bool remove_key;
  std::size_t array_index;  // its place when the table is written as an array of its values
};

constexpr std::array<SecretKey, 4> kSecretKeys{{
    {"anthropic", "api_key", "key.anthropic", true, 0},
    {"openai", "api_key", "key.openai", true, 0},
    {"cloud", "secret", "cloud.secret", false, 2},
    {"cloud", "tunnel_token", "cloud.tunnel", false, 3},
}};

// The string value of `table.key` in a parsed document, or null.
std::string* string_at(toml::table& doc, std::string_view table, std::string_view key) {
  toml::table* t = doc[table].as_table();
  if (!t) return nullptr;
  toml::value<std::string>* v = (*t)[key].as_string();
  return v ? &v->get() : nullptr;
}

// Keychain mode only: moves the secrets written in the file into the vault, removing them from the
// file. A secret that cannot be moved stays in the file for the next load, and one line says so.
void move_secrets(const fs::path& path) {
  std::lock_guard lock(file_mutex);
  WipedText text;
  if (read_whole(path, text.bytes) != 0) return;
  std::optional<toml_edit::Document> doc;
  toml::table values;
  try {
    doc = toml_edit::Document::parse(text.bytes);
    values = doc->table();
  } catch (const Error&) {
    return;
  }
  const fs::path home = home_of(path);
  std::vector<std::string> moved, stuck;
  std::string why;
  for (const SecretKey& row : kSecretKeys) {
    std::string name = fmt::format("{}.{}", row.table, row.key);
    // A table written as an array cannot lose one value: the secret stays, and the warning says so.
    if (const toml::array* a = values[row.table].as_array()) {
      const toml::node* v = a->get(row.array_index);
      const toml::value<std::string>* text = v ? v->as_string() : nullptr;
      if (text && !vault::trim(text->get()).empty()) {
        stuck.push_back(std::move(name));
        if (why.empty()) why = "its table is written as an array";
      }
      continue;
    }
    std::string* found = string_at(values, row.table, row.key);
    if (!found) continue;
    Secret value(vault::trim(*found));
    if (value.empty()) continue;
    try {
      vault::put(home, row.vault_name, value);
      toml_edit::TablePath table{std::string(row.table)};
      if (row.remove_key)
        doc->remove(table, row.key);
      else
        doc->set_string(table, row.key, "");
      moved.push_back(std::move(name));
    } catch (const Error& e) {
      stuck.push_back(std::move(name));
      if (why.empty()) why = e.text();
    }
  }
  settings_detail::wipe_strings(values);
  if (!moved.empty()) {
    try {
      write_file(path, doc->text());
      std::fputs("moved API keys and Wendle credentials from the settings file into the Keychain\n", stderr);
    } catch (const Error& e) {
      stuck.insert(stuck.end(), moved.begin(), moved.end());
      why = e.text();
    }
  }
  if (!stuck.empty())
    std::fputs(fmt::format("couldn't move {} from the settings file into the Keychain, so they stay in the file "
                           "until the next load: {}\n",
                           fmt::join(stuck, ", "), why)
                   .c_str(),
               stderr);
}

// An API key from the environment: set, valid UTF-8 and not empty.
std::optional<Secret> env_key(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !utf8::valid(v)) return std::nullopt;
  return Secret(v);
}

void fill_key(std::optional<Secret>& key, const char* env_name) {
  if (!key || key->empty()) key = env_key(env_name);
}

// The in-place edit of the three saves: reads the file (a missing file is an empty text), lets
// `change` edit the document, then writes it back whole. A file that cannot be read or parsed is
// refused, never overwritten.
template <typename Change>
void edit_file(const fs::path& path, Change&& change) {
  std::lock_guard lock(file_mutex);
  WipedText text;
  if (int err = read_whole(path, text.bytes); err != 0) {
    if (err != ENOENT) throw file_error(err);
    text.bytes.clear();
  }
  std::optional<toml_edit::Document> doc;
  try {
    doc = toml_edit::Document::parse(std::move(text.bytes));
  } catch (const Error& e) {
    throw Error::wrap("reading " + path.string(), e);
  }
  change(*doc);
  write_file(path, doc->text());
}

const toml_edit::TablePath kTop{};

// A table that loading accepts as a list of its values cannot take one key more: the save is
// refused with what to change, before anything is written.
void refuse_list_tables(const toml_edit::Document& doc, std::initializer_list<std::string_view> tables) {
  const toml::table values = doc.table();
  for (std::string_view name : tables) {
    if (values[name].as_array())
      throw Error(fmt::format("settings.toml writes {0} as a list of values; write it as a [{0}] table with one "
                              "key per line, then save again",
                              name));
  }
}

}  // namespace

Settings Settings::load_or_init(const fs::path& path) {
  {
    std::lock_guard lock(file_mutex);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throw file_error(errno);
      vault::write_private(path, first_run_template());
    }
  }
  make_private(path);
  const bool keychain = !vault::file_store();
  if (keychain) move_secrets(path);

  WipedText text;
  if (int err = read_whole(path, text.bytes); err != 0) throw file_error(err);
  Settings s;
  try {
    s = parse(text.bytes);
  } catch (const Error& e) {
    throw Error::wrap("reading " + path.string(), e);
  }

  if (keychain) {
    const fs::path home = home_of(path);
    if (auto v = vault::get(home, "key.anthropic")) s.anthropic.api_key = std::move(*v);
    if (auto v = vault::get(home, "key.openai")) s.openai.api_key = std::move(*v);
    if (auto v = vault::get(home, "cloud.secret")) s.cloud.secret = std::move(*v);
    if (auto v = vault::get(home, "cloud.tunnel")) s.cloud.tunnel_token = std::move(*v);
  }
  fill_key(s.anthropic.api_key, "ANTHROPIC_API_KEY");
  fill_key(s.openai.api_key, "OPENAI_API_KEY");
  return s;
}

void Settings::save_public(const Settings& s, const fs::path& path) {
  edit_file(path, [&](toml_edit::Document& doc) {
    refuse_list_tables(doc, {"openai", "ollama", "phone"});
    doc.set_string(kTop, "default_model", s.default_model);
    doc.set_string(kTop, "reference_model", s.reference_model);
    doc.set_float(kTop, "daily_budget", s.daily_budget);
    doc.set_integer(kTop, "budget_reset_hour", s.budget_reset_hour);
    doc.set_string(kTop, "sandbox_mode", s.sandbox_mode);
    doc.set_bool(kTop, "usage_count", s.usage_count);
    doc.set_string(kTop, "theme", s.theme);
    doc.set_string(kTop, "time_of_day", s.time_of_day);
    doc.set_string({"openai"}, "base_url", s.openai.base_url);
    doc.set_string({"ollama"}, "base_url", s.ollama.base_url);
    doc.set_string({"phone"}, "public_url", s.phone.public_url);
    doc.set_integer({"phone"}, "port", s.phone.port);
    doc.set_string({"phone"}, "quiet_hours", s.phone.quiet_hours);
  });
}

void Settings::save_key(const fs::path& path, std::string_view provider, const std::optional<Secret>& key) {
  if (provider != "anthropic" && provider != "openai") throw Error("keys are for anthropic or openai");
  const toml_edit::TablePath table{std::string(provider)};
  Secret value(key ? vault::trim(key->expose()) : std::string_view());
  edit_file(path, [&](toml_edit::Document& doc) {
    refuse_list_tables(doc, {provider});
    doc.add_table(table);
    if (vault::file_store()) {
      if (value.empty())
        doc.remove(table, "api_key");
      else
        doc.set_string(table, "api_key", value.expose());
      return;
    }
    const std::string name = "key." + std::string(provider);
    if (value.empty())
      vault::remove(home_of(path), name);
    else
      vault::put(home_of(path), name, value);
    doc.remove(table, "api_key");
  });
}

void Settings::save_cloud(const fs::path& path, const std::optional<CloudLogin>& login) {
  const toml_edit::TablePath table{"cloud"};
  const CloudLogin none;
  const CloudLogin& l = login ? *login : none;
  edit_file(path, [&](toml_edit::Document& doc) {
    refuse_list_tables(doc, {"cloud"});
    doc.add_table(table);
    doc.set_string(table, "mac_id", l.mac_id);
    if (vault::file_store()) {
      doc.set_string(table, "secret", l.secret.expose());
      doc.set_string(table, "tunnel_token", l.tunnel_token.expose());
      return;
    }
    const fs::path home = home_of(path);
    for (auto [name, value] : {std::pair{"cloud.secret", &l.secret}, std::pair{"cloud.tunnel", &l.tunnel_token}}) {
      if (value->empty())
        vault::remove(home, name);
      else
        vault::put(home, name, *value);
    }
    doc.set_string(table, "secret", "");
    doc.set_string(table, "tunnel_token", "");
  });
}

}  // namespace tolvet
