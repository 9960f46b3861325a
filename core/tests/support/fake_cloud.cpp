/*
 * Runs a cpp-httplib server on its own thread and answers the calls a test makes to it. Each
 * handler records the request first, then lets a queued script override the built-in behaviour.
 * Request handlers run on the server's threads while the test calls the public methods, so the
 * shared maps and lists sit behind `mu_`, and the custom handler behind `handler_mu_`. `mu_` is
 * not recursive: the helpers `record` and `scripted` lock it themselves, so a handler must not
 * hold it when it calls them.
 */
#include "fake_cloud.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tolvet::testing {

// Looks the name up exactly as given. `request_of` stores names in lower case, so ask for
// "authorization", not "Authorization".
std::optional<std::string> CloudRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json CloudRequest::json() const { return json::parse(body); }

namespace {

std::string lower(std::string s) {
  // `std::tolower` is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

CloudRequest request_of(const httplib::Request& req) {
  CloudRequest r;
  r.method = req.method;
  r.path = req.path;
  // When a header is repeated, the last value wins, since the map keeps one entry per name.
  for (const auto& [name, value] : req.headers) r.headers[lower(name)] = value;
  r.body = req.body;
  return r;
}

}  // namespace

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
  // The route handlers outlive this constructor, so they capture `record` and `reply` by value
  // through `[=, this]`.
  auto record = [this](const httplib::Request& req, const std::string& route) {
    CloudRequest r = request_of(req);
    std::lock_guard lock(mu_);
    requests_.emplace_back(route, std::move(r));
  };
  auto reply = [](httplib::Response& res, int status, const std::string& body, const char* type) {
    res.status = status;
    if (!body.empty()) res.set_content(body, type);
  };

  server_->Post("/v1/join", [=, this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before the wait, so a test can already see a held join in `requests()` and knows
    // that the caller has arrived.
    record(req, "POST /v1/join");
    {
      // The wait gives up `mu_` while it sleeps, which lets other requests and `release_joins`
      // proceed. The scope ends before `scripted`, which takes the same lock.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !holding_; });
    }
    // The script is taken after the hold, so one added while joins are held still applies. A
    // scripted join does not use up a number.
    if (auto s = scripted("POST /v1/join")) return reply(res, s->status, s->body, "application/json");
    int n;
    {
      std::lock_guard lock(mu_);
      // Numbered under the lock so that racing joins get different identities: the first gets
      // "mac-1" and "secret-1", the second "mac-2" and "secret-2".
      n = ++joins_;
    }
    Json body = {{"mac_id", "mac-" + std::to_string(n)}, {"secret", "secret-" + std::to_string(n)}};
    reply(res, 200, body.dump(), "application/json");
  });
  server_->Post("/v1/register", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "POST /v1/register");
    if (auto s = scripted("POST /v1/register")) return reply(res, s->status, s->body, "application/json");
    Json body = {{"public_url", "https://village-7.wendle.test"},
                 {"mac_id", "mac-registered"},
                 {"secret", "secret-registered"},
                 {"tunnel_token", "tunnel-token-7"}};
    reply(res, 200, body.dump(), "application/json");
  });
  server_->Delete("/v1/mac", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "DELETE /v1/mac");
    if (auto s = scripted("DELETE /v1/mac")) return reply(res, s->status, s->body, "application/json");
    res.status = 204;
  });
  server_->Post("/v1/usage", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "POST /v1/usage");
    if (auto s = scripted("POST /v1/usage")) return reply(res, s->status, s->body, "application/json");
    res.status = 204;
  });
  server_->Post("/v1/push", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "POST /v1/push");
    if (auto s = scripted("POST /v1/push")) return reply(res, s->status, s->body, "application/json");
    auto body = json::try_parse(req.body);
    // A body that isn't a JSON object, or has no array under `to`, counts as 0. With {"to": ["a",
    // "b"]} the answer is {"sent": 2}.
    const std::size_t n = body && body->is_object() && (*body)["to"].is_array() ? (*body)["to"].size() : 0;
    reply(res, 200, Json{{"sent", n}}.dump(), "application/json");
  });
  // The id is one path segment, read from `matches[1]`. The route is recorded and scripted without
  // it, so one script serves whichever id comes next.
  server_->Put(R"(/v1/backups/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "PUT /v1/backups");
    if (auto s = scripted("PUT /v1/backups")) return reply(res, s->status, s->body, "application/json");
    std::lock_guard lock(mu_);
    backups_[req.matches[1]] = req.body;
    res.status = 204;
  });
  server_->Get(R"(/v1/backups/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "GET /v1/backups");
    if (auto s = scripted("GET /v1/backups")) return reply(res, s->status, s->body, "application/octet-stream");
    std::lock_guard lock(mu_);
    auto it = backups_.find(req.matches[1]);
    if (it == backups_.end()) {
      res.status = 404;
      return;
    }
    reply(res, 200, it->second, "application/octet-stream");
  });
  server_->Delete(R"(/v1/backups/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req, "DELETE /v1/backups");
    if (auto s = scripted("DELETE /v1/backups")) return reply(res, s->status, s->body, "application/json");
    std::lock_guard lock(mu_);
    res.status = backups_.erase(req.matches[1]) ? 204 : 404;
  });
  // Tries the script, then the handler, then the standing answer, then {}. httplib matches in
  // order of registration, so this catch-all has to be registered after the specific routes or it
  // would swallow them.
  auto any = [=, this](const httplib::Request& req, httplib::Response& res) {
    const std::string route = req.method + " " + req.path;
    record(req, route);
    if (auto s = scripted(route)) return reply(res, s->status, s->body, "application/json");
    Handler handler;
    {
      // The handler is copied out and called without a lock, so it may use this object's public
      // methods, and overlapping requests can run it at the same time.
      std::lock_guard lock(handler_mu_);
      handler = handler_;
    }
    std::optional<Answer> handled;
    if (handler) handled = handler(request_of(req));
    if (handled && handled->cut) {
      // The length promises more than is ever sent.
      res.status = handled->status;
      // httplib calls the content provider after this function has returned, so the body is kept
      // alive by the shared pointer that the provider holds.
      auto body = std::make_shared<std::string>(std::move(handled->body));
      // A body of 2 bytes is announced as 66. The provider writes the real bytes once, at offset
      // 0, and returns false, which makes httplib give up the connection.
      res.set_content_provider(body->size() + 64, "application/json",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                                 return false;
                               });
      return;
    }
    if (handled) return reply(res, handled->status, handled->body, "application/json");
    std::optional<Reply> standing;
    {
      std::lock_guard lock(mu_);
      if (auto it = standing_.find(route); it != standing_.end()) standing = it->second;
    }
    if (standing) return reply(res, standing->status, standing->body, "application/json");
    reply(res, 200, "{}", "application/json");
  };
  server_->Get(R"(/v1/.*)", any);
  server_->Post(R"(/v1/.*)", any);
  server_->Delete(R"(/v1/.*)", any);
  server_->set_payload_max_length(64u << 20);
  // One request per connection, so that stopping never waits out an idle keep-alive.
  server_->set_keep_alive_max_count(1);
  // Binding happens here and not on the thread, so `port_` is set before the constructor returns
  // and `base_url` is valid at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeCloud::~FakeCloud() {
  // A join still waiting on `cv_` would keep its server thread busy, and the shutdown below would
  // never finish.
  release_joins();
  while (!server_->is_running()) std::this_thread::yield();
  // `stop` has no effect on a server that isn't running yet, and `join` would then hang. That is
  // why the loop above waits for the listener first.
  server_->stop();
  thread_.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::script(const std::string& route, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Scripts for one route queue up and are used once each, oldest first.
  scripts_[route].push_back({status, std::move(body)});
}

void FakeCloud::answer(const std::string& route, int status, std::string body) {
  std::lock_guard lock(mu_);
  // A later call replaces the earlier answer, which is used any number of times. Only the
  // catch-all handler reads it, so routes with a handler of their own ignore it.
  standing_[route] = Reply{status, std::move(body)};
}

std::optional<FakeCloud::Reply> FakeCloud::scripted(const std::string& route) {
  std::lock_guard lock(mu_);
  // Looking up an unknown route creates an empty queue, which simply reads as nothing scripted.
  auto& queue = scripts_[route];
  if (queue.empty()) return std::nullopt;
  Reply r = std::move(queue.front());
  queue.pop_front();
  return r;
}

void FakeCloud::handle(Handler handler) {
  // A request that has already copied the old handler still finishes with that one.
  std::lock_guard lock(handler_mu_);
  handler_ = std::move(handler);
}

void FakeCloud::hold_joins() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeCloud::release_joins() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(mu_);
  std::vector<CloudRequest> out;
  for (const auto& [route, r] : requests_) out.push_back(r);
  return out;
}

std::vector<CloudRequest> FakeCloud::requests(const std::string& route) const {
  std::lock_guard lock(mu_);
  std::vector<CloudRequest> out;
  for (const auto& [r, req] : requests_)
    if (r == route) out.push_back(req);
  return out;
}

std::map<std::string, std::string> FakeCloud::backups() const {
  std::lock_guard lock(mu_);
  return backups_;
}

void FakeCloud::put_backup(const std::string& id, std::string blob) {
  std::lock_guard lock(mu_);
  backups_[id] = std::move(blob);
}

}  // namespace tolvet::testing
