#pragma once

#include "base/json.hpp"
#include "base/secret.hpp"
#include "connectors/providers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The two calls of sign-ins and refreshes: a form post to a provider's token address, and the
// sealed call to the maker's broker.
namespace tolvet::oauth {

// Posts the pairs as a form (20 seconds at most) and gives the answer body as JSON, whatever the
// status. Throws `Error` "couldn't reach the sign-in service" or "the sign-in service answered oddly".
Json post_form(const std::string& url, const std::vector<std::pair<std::string, Secret>>& pairs);

// Seals `members` with "reply_key" and "at" added to the build's broker key, posts them to
// "{broker}/v1/oauth/{action}" (25 seconds at most) and gives the opened answer. Wipes the string
// members it was given. Throws `Error` with the sentence of each failure.
Json broker_call(Json members, std::string_view provider_id, std::string_view action,
                 const std::optional<Broker>& broker);

// Appends `s` as application/x-www-form-urlencoded: ASCII letters, digits, "*", "-", ".", "_" as
// they are, blanks as "+", every other byte as %XX.
void append_form(std::string& out, std::string_view s);

// The provider's token address. Tests may point it elsewhere.
std::string token_url(const Provider& provider);
// Points a direct provider's token address at `url` for the rest of the process (empty: back to
// the table's). Tests only.
void set_token_url(std::string_view provider_id, std::string url);

}  // namespace tolvet::oauth
