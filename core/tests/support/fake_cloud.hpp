#pragma once

#include "base/json.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvet::testing {

// One request as the fake service received it.
struct CloudRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  Json json() const;
};

// The maker's cloud service on 127.0.0.1 at a free port, recording every request. By default it
// joins (a new "mac-N" and "secret-N" each time), registers (a phone address and a tunnel token),
// forgets a computer, keeps, sends and deletes backups by id (404 when it has none), accepts
// usage reports and relays every push it is given ({"sent": the number of `to` entries}). `script`
// makes the next request of one route ("POST /v1/join", "PUT /v1/backups", ...) answer a given
// status and body instead. Stops itself when dropped.
class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base_url() const;

  void script(const std::string& route, int status, std::string body = {});
  // Every other "/v1/" route ("GET /v1/friends", "POST /v1/trade/offers/7/done": the method and the
  // whole path) answers its next script, else its standing answer, else 200 with {}.
  void answer(const std::string& route, int status, std::string body);
  // What a handler answers. `cut` sends the status and the body's length, then closes the
  // connection before the body ends: the caller gets no whole answer, as when it came too late.
  struct Answer {
    int status = 200;
    std::string body = "{}";
    bool cut = false;
  };
  using Handler = std::function<std::optional<Answer>(const CloudRequest&)>;
  // Answers the other "/v1/" routes after their scripts and before their standing answers: the
  // handler's answer, or nothing to leave the request to the standing answer. Runs on the server's
  // threads, several at once when requests overlap.
  void handle(Handler handler);
  // Holds every join until `release_joins` (for callers that race to join).
  void hold_joins();
  void release_joins();

  std::vector<CloudRequest> requests() const;
  // The requests of one route ("METHOD /path", a backup route without its id).
  std::vector<CloudRequest> requests(const std::string& route) const;
  // The stored backups by id.
  std::map<std::string, std::string> backups() const;
  void put_backup(const std::string& id, std::string blob);

 private:
  struct Reply {
    int status;
    std::string body;
  };
  std::optional<Reply> scripted(const std::string& route);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  int joins_ = 0;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, Reply> standing_;
  std::mutex handler_mu_;
  Handler handler_;
  std::vector<std::pair<std::string, CloudRequest>> requests_;
  std::map<std::string, std::string> backups_;
};

}  // namespace tolvet::testing
