#pragma once

// The web interface's files. Routes of the interface are paths without a dot and are answered with
// "index.html"; built files under "assets/" carry a content hash in their names and are cached
// for a year, everything else is revalidated at every load.

#include "bridge/server.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::bridge {

// One HTTP answer of the bridge.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The MIME type of a folder file, by the text after the last "." of its path (case kept).
std::string_view mime_type(std::string_view path);

// The file at `key` (relative to the interface's root, no leading "/"). A folder file is read
// whole and must lie inside the folder once links are resolved; anything unreadable is none.
std::optional<Asset> find_asset(const Assets& assets, std::string_view key);

// The content security policy of the interface's pages: scripts, styles, fonts and workers from
// the page's own origin only, no inline script, no frames, plugins or form posts, and no page of
// any site may show it in a frame; connections to the own origin plus `connect_sources`
// (blank-separated sources, each after a blank).
std::string page_policy(std::string_view connect_sources = {});

// The policy of a page served to the browser that asked for it as `host` (the request's Host):
// connections also to the WebSocket of that host, plain and over TLS. A host that is not a plain
// name or address with an optional port adds nothing.
std::string page_policy_for_host(std::string_view host);

// Answers any request that is neither the socket nor the widget document. `target` is the request
// target as sent (only its path counts, percent escapes are not decoded); `accept_encoding` is the
// request's Accept-Encoding, which decides whether a Brotli-compressed stored file is sent as it is;
// `host` is the request's Host, for the connections the page's policy allows. Every file found is
// sent with the page policy, and every answer with "X-Frame-Options: DENY".
Reply static_file(const Assets& assets, std::string_view target, std::string_view accept_encoding = {},
                  std::string_view host = {});

// The interface folder to serve when none is given: TOLVET_UI_DIR when set (even empty), else
// "../share/tolvet/ui" beside the program when it holds "index.html", else the source tree's
// "ui/dist".
std::filesystem::path default_ui_dir();

}  // namespace tolvet::bridge
