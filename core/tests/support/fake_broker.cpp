/*
 * Runs an HTTP server on its own thread whose handler opens a call's box, records the call, then
 * takes the next scripted reply. Tests script replies and read calls from their own thread, so
 * both sides share Impl under its mutex. A call is recorded even when its box does not open, and
 * it still uses up a reply.
 */
#include "fake_broker.hpp"

#include "seal.hpp"

#include <httplib.h>

namespace tolvet::testing {

struct FakeBroker::Impl {
  seal::Key key = seal::Key::generate();
  // Guards everything below; key is set once and read without it.
  mutable std::mutex mu;
  std::condition_variable arrived;
  struct Reply {
    bool sealed;
    Json answer;
    int status;
    std::string body;
  };
  std::deque<Reply> replies;
  std::vector<BrokerCall> calls;
  std::size_t gather = 0;
  std::chrono::milliseconds patience{0};
};

FakeBroker::FakeBroker() : impl_(std::make_unique<Impl>()), server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/v1/oauth/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    BrokerCall call;
    call.action = req.matches[1];
    call.authorization = req.get_header_value("Authorization");
    std::string reply_key;
    try {
      Json body = Json::parse(req.body);
      call.provider = body.at("provider").get<std::string>();
      call.opened =
          Json::parse(impl_->key.open(body.at("sealed").get<std::string>(), call.provider + ":" + call.action));
      reply_key = call.opened.at("reply_key").get<std::string>();
    } catch (const std::exception&) {
      call.opened = nullptr;
    }
    std::optional<Impl::Reply> reply;
    {
      std::unique_lock lock(impl_->mu);
      impl_->calls.push_back(call);
      impl_->arrived.notify_all();
      // Waiting releases the lock, so other handlers can record their calls: with gather at 2, the
      // first call waits and the second wakes it. The count covers every call since construction,
      // not since gather() was set.
      if (impl_->gather > 0)
        impl_->arrived.wait_for(lock, impl_->patience, [&] { return impl_->calls.size() >= impl_->gather; });
      if (!impl_->replies.empty()) {
        reply = std::move(impl_->replies.front());
        impl_->replies.pop_front();
      }
    }
    if (!reply) {
      res.status = 500;
      return;
    }
    if (!reply->sealed) {
      res.status = reply->status;
      if (!reply->body.empty()) res.set_content(reply->body, "application/json");
      return;
    }
    res.status = 200;
    const std::string box = seal::seal(reply_key, reply->answer.dump(), call.provider + ":answer");
    res.set_content(Json{{"sealed", box}}.dump(), "application/json");
  });
  // One request per connection, so stopping never waits for an idle kept-alive connection.
  server_->set_keep_alive_max_count(1);
  // Binding here rather than in the thread means the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeBroker::~FakeBroker() {
  {
    // A zero gather makes the wait's condition true, so held handlers go on at once and do not
    // delay the join.
    std::lock_guard lock(impl_->mu);
    impl_->gather = 0;
    impl_->arrived.notify_all();
  }
  while (!server_->is_running()) std::this_thread::yield();
  // stop() does nothing on a server that is not yet running, and join would then wait forever;
  // hence the wait above.
  server_->stop();
  thread_.join();
}

std::string FakeBroker::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeBroker::public_key() const { return impl_->key.public_key(); }

void FakeBroker::answer(Json token_answer) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back({true, std::move(token_answer), 200, {}});
}

void FakeBroker::answer_plain(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back({false, nullptr, status, std::move(body)});
}

void FakeBroker::gather(std::size_t calls, std::chrono::milliseconds patience) {
  std::lock_guard lock(impl_->mu);
  impl_->gather = calls;
  impl_->patience = patience;
}

std::vector<BrokerCall> FakeBroker::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace tolvet::testing
