/*
 * Fetches the notice over real HTTP from a small server on the loopback address and checks which
 * answers count as one. Each test sets the server's status and body, calls fetch_notice with its
 * base address, and looks at the result and at what the server recorded.
 */
#include "notice.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace tolvet::app {
namespace {

// A loopback stand-in for the maker's service that answers "/v1/notice" with a set status and body.
class FakeService {
 public:
  FakeService() {
    server_.Get("/v1/notice", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      saw_authorization_ = req.has_header("Authorization");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts means that the port is known, and base() usable, once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // A stop before the server loop runs would be lost.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    // The thread uses server_, so it must end before the members are destroyed.
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Call this between requests: the server thread reads both values while it answers.
  void answer(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  int hits() const { return hits_; }
  bool saw_authorization() const { return saw_authorization_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string body_;
  std::atomic<int> hits_{0};
  std::atomic<bool> saw_authorization_{false};
};

TEST(Notice, AnswersTheWholeBodyWhenItsIdIsText) {
  FakeService svc;
  svc.answer(200, R"({"id":"spring-1","title":"Spring fair","body":"Come","link":"https://x","link_text":"Go"})");
  auto n = fetch_notice(svc.base());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)["id"], "spring-1");
  EXPECT_EQ((*n)["link_text"], "Go");
  EXPECT_EQ(svc.hits(), 1);
  EXPECT_FALSE(svc.saw_authorization());
}

TEST(Notice, NullForAnyAnswerThatIsNotANotice) {
  struct Case {
    int status;
    std::string body;
  };
  // Only status 200 with an object whose "id" is text counts; 201 with a good id gives nothing,
  // and so does the number 7 as id.
  const Case cases[] = {
      {200, R"({"id":7,"title":"numbered"})"},
      {200, R"({"title":"no id"})"},
      {200, "not json at all"},
      {200, R"(["id"])"},
      {204, ""},
      {404, R"({"id":"x"})"},
      {500, R"({"id":"x"})"},
      {201, R"({"id":"x"})"},
  };
  FakeService svc;
  for (const auto& c : cases) {
    svc.answer(c.status, c.body);
    EXPECT_FALSE(fetch_notice(svc.base()).has_value()) << c.status << " " << c.body;
  }
}

TEST(Notice, NullWhenTheServiceCannotBeReached) {
  std::string base;
  {
    // Taking a port and giving it up again yields an address where nothing should be listening any
    // more.
    FakeService gone;
    base = gone.base();
  }
  EXPECT_FALSE(fetch_notice(base, std::chrono::milliseconds(2000)).has_value());
}

}  // namespace
}  // namespace tolvet::app
