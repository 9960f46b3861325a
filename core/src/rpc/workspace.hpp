#pragma once

#include "rpc/member.hpp"
#include "base/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Workspace file, terminal and account requests.
namespace tolvet::rpc {

// Either `attachment_id` alone, or `agent_id` with `path`; which is usable is the dispatch's call.
struct OpenFile {
  std::optional<std::int64_t> attachment_id;
  std::optional<std::int64_t> agent_id;
  std::optional<std::string> path;
  static constexpr auto fields() {
    return std::tuple{member("attachment_id", &OpenFile::attachment_id), member("agent_id", &OpenFile::agent_id),
                      member("path", &OpenFile::path)};
  }
};

struct WorkspaceFile {
  std::int64_t agent_id = 0;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &WorkspaceFile::agent_id), member("path", &WorkspaceFile::path)};
  }
};

struct WorkspaceFiles {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &WorkspaceFiles::agent_id)}; }
};

struct TerminalLog {};

struct TerminalRun {
  std::int64_t agent_id = 0;
  std::string command;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &TerminalRun::agent_id), member("command", &TerminalRun::command)};
  }
};

struct AccountSignIn {
  std::string provider;  // "claude", "chatgpt" or "gemini"
  static constexpr auto fields() { return std::tuple{member("provider", &AccountSignIn::provider)}; }
};

struct AccountConnect {
  std::string provider;
  static constexpr auto fields() { return std::tuple{member("provider", &AccountConnect::provider)}; }
};

struct AccountConnectCode {
  std::string provider;
  Secret code;  // copied from the sign-in page
  static constexpr auto fields() {
    return std::tuple{member("provider", &AccountConnectCode::provider), member("code", &AccountConnectCode::code)};
  }
};

struct AccountConnectState {};

}  // namespace tolvet::rpc
