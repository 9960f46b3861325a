#include "village/service.hpp"

#include "base/error.hpp"
#include "cloud/service.hpp"
#include "net/http_client.hpp"

#include <algorithm>

namespace tolvet::friends {

Json call(Tolvet t, std::string_view method, std::string_view path, const Json& body) {
  const Secret secret = cloud::secret(t);
  http::Request req;
  req.method = std::string(method);
  // Refuses an address that would carry the secret in the clear.
  req.url = cloud::url(t.settings(), path);
  req.headers.push_back({"content-type", "application/json"});
  req.secret_headers.emplace_back("authorization", http::bearer(secret));
  req.body = body.dump();
  req.timeout = kCallTimeout;
  const http::Response r = cloud::send(t, req);
  if (!r.ok()) throw cloud::refusal(r, "the Wendle service refused");
  return cloud::body_json(r);
}

bool friend_id_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void check_friend(std::string_view id) {
  if (!friend_id_ok(id)) throw Error("no such friend");
}

std::string settlement_name(const Tolvet& t, std::int64_t tolvet_id) {
  for (const TolvetRow& row : t.db()->tolvets())
    if (row.id == tolvet_id) return row.name;
  return {};
}

}  // namespace tolvet::friends
