#pragma once

// Reading a command before it runs: its words as the shell reads them (`read_words`), followed
// through each `cd` and wildcard, against the places outside the workspace the pre-check guards (the
// home folders, the machine's other folders, administrator rights, the bridge's own port, the
// network). The first reason found is what the human decides, unless a standing rule covers it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::sandbox {

struct Output;

// The bridge's port once it is bound, else 0. Written by the bridge alone; the pre-check reads it
// so that agents' commands never reach it.
inline std::atomic<std::uint16_t> WENDLE_PORT{0};

// The path an agent gave, folded ("." dropped, ".." taking off the previous part) and made
// absolute against the workspace, when it stays inside the workspace; else the error text
// "{path} is outside the workspace". The file system is not consulted.
struct Resolved {
  std::optional<std::filesystem::path> path;
  std::string error;
};
Resolved resolve_in(const std::filesystem::path& workspace, std::string_view given);

// Lexical folding of a path: "." dropped, ".." removes the previous component.
std::filesystem::path fold(const std::filesystem::path& p);
// Whether `p` begins with `folder`, component by component.
bool within(const std::filesystem::path& p, const std::filesystem::path& folder);
// Whether `p` is any of `folders`, or lies in one (`within`).
bool in_any(const std::filesystem::path& p, const std::vector<std::filesystem::path>& folders);

// Reads a command before it runs and names the first reason the human should decide, or nothing.
std::optional<std::string> precheck(std::string_view command, const std::filesystem::path& folder, bool net);

// What the run adds to a command's standard error after a path it found missing that the machine
// has but the sandbox does not show it: "<path> lies outside what the sandbox shows this command".
inline constexpr std::string_view kOutsideTheView = "outside what the sandbox shows this command";

// Whether a finished command was stopped by the sandbox: the run found a path it kept out of the
// command's view (`Output::unseen`), whatever the exit status, or the command failed and its
// standard error carries one of the refusal texts.
bool looks_blocked(const Output& out);

}  // namespace tolvet::sandbox
