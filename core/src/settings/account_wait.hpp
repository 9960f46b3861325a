#pragma once

#include "pricing/account.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tolvet::settings {

// A status check of the coding-agent accounts that never holds its caller longer than a time limit.
// Each check runs on a thread of its own. A caller waits for it up to the limit; when the check
// takes longer the caller gets the last status that provider answered (or "not installed" before
// any answer), and the check goes on in the background: a later caller waits for the same check
// (and only while it is within its limit) instead of starting another, and its answer becomes the
// last status once it comes.
class AccountWait {
 public:
  using Check = std::function<accounts::Account(std::string_view provider)>;

  AccountWait(Check check, std::chrono::milliseconds limit);
  accounts::Account operator()(std::string_view provider) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};


}  // namespace tolvet::settings
