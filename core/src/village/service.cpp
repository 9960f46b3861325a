/*
 * Sends one JSON request to the cloud service and turns the answer into a status and a body.
 * Control runs from call to exchange, which does the sending; call then throws the refusal's text
 * for a status outside 2xx, while users of exchange judge the status themselves. The path is used
 * as given, so callers run check_friend before they put a friend id into it.
 */
#include "village/service.hpp"

#include "base/error.hpp"
#include "cloud/service.hpp"
#include "net/http_client.hpp"

#include <algorithm>

namespace tolvet::friends {

Error Reply::refusal() const {
  if (body.is_object())
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return Error(it->get<std::string>());
  return Error("the Wendle service refused");
}

Json call(Tolvet t, std::string_view method, std::string_view path, const Json& body) {
  Reply r = exchange(std::move(t), method, path, body);
  if (!r.ok()) throw r.refusal();
  return std::move(r.body);
}

Reply exchange(Tolvet t, std::string_view method, std::string_view path, const Json& body) {
  const Secret secret = cloud::secret(t);
  http::Request req;
  req.method = std::string(method);
  // Refuses an address that would carry the secret in the clear.
  req.url = cloud::url(t.settings(), path);
  req.headers.push_back({"content-type", "application/json"});
  req.secret_headers.emplace_back("authorization", http::bearer(secret));
  // A null body is sent as the text null, so GET calls carry a body too.
  req.body = body.dump();
  req.timeout = kCallTimeout;
  const http::Response r = cloud::send(t, req);
  return Reply{r.status, cloud::body_json(r)};
}

bool friend_id_ok(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range. With "/", "." and "%"
  // refused, an id stays a single segment of the path.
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
