#pragma once

#include <optional>
#include <string>

namespace tolvet::accounts {

// The sign-in state of one coding-agent provider ("claude", "chatgpt" or "gemini").
struct Account {
  bool installed = false;            // the provider's program was found
  bool signed_in = false;            // it has a usable sign-in
  std::optional<std::string> note;   // a text for the user
  bool operator==(const Account&) const = default;
};

// JSON form, members in this order: installed, signed_in, note (null when absent).
template <typename J>
void to_json(J& j, const Account& a) {
  j = J::object();
  j["installed"] = a.installed;
  j["signed_in"] = a.signed_in;
  j["note"] = a.note ? J(*a.note) : J(nullptr);
}

}  // namespace tolvet::accounts
