/*
 * Picks the login for a connector, puts it on the outgoing request, and can later blank that login
 * out of text that comes back. Reads and writes share one path, with writes first checked for
 * write access. A token stored under the connector's own key wins; without one, a provider sign-in
 * that covers the connector is used. The result carries both the request and the login, because
 * scrubbing needs the exact text that was attached.
 */
#include "connectors/authorize.hpp"

#include "base/error.hpp"
#include "connectors/access.hpp"
#include "connectors/grants.hpp"
#include "connectors/logins.hpp"
#include "connectors/presets.hpp"
#include "crypto/crypto.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>

#include <vector>

namespace tolvet::connectors {

namespace {

constexpr std::string_view kHidden = "[login hidden]";
// Shorter pieces are too likely to be ordinary text.
constexpr std::size_t kShortest = 8;

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" percent-encoded.
std::string percent_encoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 positive, so both hex indexes stay within 0 to 15; ":"
  // becomes "%3A".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view piece) {
  // This also drops the empty pieces a login such as "name:" yields; an empty search text would
  // match at every position and the loop would not end.
  if (piece.size() < kShortest) return;
  std::size_t at = 0;
  while ((at = text.find(piece, at)) != std::string::npos) {
    text.replace(at, piece.size(), kHidden);
    // Continues after the inserted marker, since a piece that occurs inside the marker itself
    // would otherwise be replaced forever.
    at += kHidden.size();
  }
}

void attach_bearer(http::Request& request, const Secret& token) {
  request.secret_headers.emplace_back("authorization", http::bearer(token));
}

}  // namespace

std::string Authorized::scrub(std::string_view text) const {
  std::string out(text);
  const std::string& whole = login.expose();
  // The whole login and the forms it takes encoded (percent-encoded in an address, base64 in a
  // Basic header), then each piece between its ":" signs, plain and percent-encoded. A login
  // without ":" is its own one piece.
  std::vector<Secret> forms;
  forms.emplace_back(whole);
  forms.emplace_back(percent_encoded(whole));
  forms.emplace_back(crypto::base64_encode(whole));
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = whole.find(':', start);
    // For the last piece the length is npos, which takes the rest of the text.
    const std::string_view piece =
        std::string_view(whole).substr(start, colon == std::string::npos ? colon : colon - start);
    forms.emplace_back(piece);
    forms.emplace_back(percent_encoded(piece));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const Secret& f : forms) replace_all(out, f.expose());
  return out;
}

Authorized authorize_with(http::Request request, const std::filesystem::path& home, std::string_view name, bool write,
                          const std::optional<oauth::Broker>& broker) {
  Authorized out;
  const Preset* p = preset(name);
  const std::string key = write ? write_token_name(name) : std::string(name);
  if (std::optional<Secret> stored = vault::get(home, key)) {
    // The value's form decides: one that parses as a grant goes through the token refresh under
    // the same key, and anything else is sent as stored, in the way the preset asks for.
    if (oauth::Grant::parse(stored->expose())) {
      out.login = oauth::access(home, key, broker);
      attach_bearer(request, out.login);
    } else {
      out.login = *stored;
      // A connector without a preset gets the bearer form.
      const Auth::Kind kind = p ? p->auth.kind : Auth::Kind::bearer;
      switch (kind) {
        case Auth::Kind::bearer:
        case Auth::Kind::sign_in:
          attach_bearer(request, out.login);
          break;
        case Auth::Kind::raw:
          request.secret_headers.emplace_back("authorization", out.login);
          break;
        case Auth::Kind::basic: {
          // User name before the first ":", the password after it: the pair Basic encodes is the
          // value itself.
          if (out.login.expose().find(':') == std::string::npos)
            throw Error(fmt::format("{}'s token should be saved as email:token", name));
          request.secret_headers.emplace_back("authorization",
                                              Secret("Basic " + crypto::base64_encode(out.login.expose())));
          break;
        }
      }
    }
  } else {
    const oauth::Provider* provider = oauth::provider_for(name);
    // Stays empty when no sign-in covers the connector; otherwise it says which of the provider's
    // two logins to use. A read may fall back to the write login, but a write never falls back to
    // the read one.
    std::optional<bool> use_write;
    if (signed_in_for(home, name, write))
      use_write = write;
    else if (!write && write_login_reads(home, name))
      use_write = true;
    // Tells two cases apart for the human: the provider's sign-in exists but leaves this connector
    // out, or there is no login to use at all.
    if (!use_write) {
      if (provider && vault::has(home, oauth::login_name(provider->id, write)))
        throw Error(fmt::format("the sign-in doesn't include {}; the human signs in again and leaves it ticked", name));
      throw Error(fmt::format("{} has no token yet; the human adds it in Settings → Connectors", name));
    }
    out.login = oauth::access(home, oauth::login_name(provider->id, *use_write), broker);
    attach_bearer(request, out.login);
  }
  // Runs after either branch, so a connector using a provider sign-in gets its preset's headers
  // too.
  if (p)
    for (const auto& [header, value] : p->headers) request.headers.push_back({header, value});
  out.request = std::move(request);
  return out;
}

Authorized authorize(http::Request request, const std::filesystem::path& home, std::string_view name,
                     const std::optional<oauth::Broker>& broker) {
  return authorize_with(std::move(request), home, name, false, broker);
}

Authorized authorize_write(http::Request request, const std::filesystem::path& home, std::string_view name,
                           const std::optional<oauth::Broker>& broker) {
  // Checked before the vault is read for the token, so a connector without write access gets a
  // message about writing instead of the general one about a missing token.
  if (!can_write(home, name))
    throw Error(fmt::format("{} has no write access yet; the human adds it in Settings → Connectors", name));
  return authorize_with(std::move(request), home, name, true, broker);
}

}  // namespace tolvet::connectors
