#pragma once

// Workspace file, terminal and account requests.
namespace tolvet::rpc {

struct OpenFile {
  static constexpr bool kPending = true;
};

struct WorkspaceFile {
  static constexpr bool kPending = true;
};

struct WorkspaceFiles {
  static constexpr bool kPending = true;
};

struct TerminalLog {};

struct TerminalRun {
  static constexpr bool kPending = true;
};

struct AccountSignIn {
  static constexpr bool kPending = true;
};

struct AccountConnect {
  static constexpr bool kPending = true;
};

struct AccountConnectCode {
  static constexpr bool kPending = true;
};

struct AccountConnectState {};

}  // namespace tolvet::rpc
