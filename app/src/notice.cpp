/*
 * Asks the service for its notice with one GET and turns failures, thrown or answered, into an
 * empty result, so the caller has one case to handle.
 */
#include "notice.hpp"

#include "net/http_client.hpp"

namespace tolvet::app {

std::optional<Json> fetch_notice(const std::string& base, std::chrono::milliseconds timeout) {
  try {
    http::Client::Options options;
    options.timeout = timeout;
    options.connect_timeout = timeout;
    options.max_body = 1u << 20;
    http::Client client(options);
    http::Request req;
    req.url = base + "/v1/notice";
    http::Response res = client.send(req);
    if (res.status != 200) return std::nullopt;
    auto body = json::try_parse(res.body);
    if (!body || !body->is_object()) return std::nullopt;
    // Only `id` is checked; the other fields pass through as they came.
    auto id = body->find("id");
    if (id == body->end() || !id->is_string()) return std::nullopt;
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tolvet::app
