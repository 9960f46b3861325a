// No socket the HTTP client makes, its own or libcurl's (the wake-up pair of a multi handle), reaches
// a process started while a request runs, even one started by a plain fork and exec that closes
// nothing, as a web engine starts its processes.
#include "net/close_on_exec.hpp"
#include "net/http_client.hpp"
#include "net/perform.hpp"
#include "net/socket_check.hpp"

#include "fake_provider.hpp"
#include "plain_child.hpp"
#include "shared_descriptors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <sys/socket.h>

using namespace tolvet;
using tolvet::testing::FakeProvider;
using tolvet::testing::ScriptedReply;

namespace {

struct Way {
  const char* name;
  // Sends one GET to `url` and returns when it has ended, in whatever way.
  std::function<void(const std::string& url)> send;
};

const Way kWays[] = {
    {"the shared client",
     [](const std::string& url) {
       static http::Client client;
       http::Request req;
       req.url = url;
       try {
         client.send(req);
       } catch (const Error&) {
       }
     }},
    {"one easy handle run to its end",
     [](const std::string& url) {
       std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
       curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
       curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
       // Its connection's socket, as every caller's, from the close-on-exec opener.
       curl_opensocket_callback open = [](void*, curlsocktype, curl_sockaddr* addr) { return http::open_socket(*addr); };
       curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, open);
       http::perform(easy.get());
     }},
};

class WhileARequestRuns : public ::testing::TestWithParam<Way> {};

TEST_P(WhileARequestRuns, AStartedProcessHoldsNoDescriptorOfThisOne) {
  const auto before = tolvet::testing::descriptors_of("self");
  auto server = std::make_unique<FakeProvider>();
  server->push(ScriptedReply::events({"data: part\n"}, ScriptedReply::End::hold));
  std::thread request([url = server->base_url(), send = GetParam().send] { send(url); });
  server->wait_held();
  {
    tolvet::testing::PlainChild child;
    ASSERT_TRUE(child.alive());
    EXPECT_EQ(tolvet::testing::shared_with_child(child.pid(), before), std::vector<std::string>{});
  }
  server.reset();  // the held answer ends with the server
  request.join();
}

INSTANTIATE_TEST_SUITE_P(Ways, WhileARequestRuns, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// What a library makes meanwhile is marked; what was there before, and what already has the mark, is
// left as it was.
TEST(MakingCloseOnExec, MarksOnlyTheSocketsMadeMeanwhile) {
  int old_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, old_pair), 0);
  int made[2] = {-1, -1};
  const int answer = http::making_close_on_exec([&] { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, made); });
  ASSERT_EQ(answer, 0);
  auto marked = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  EXPECT_TRUE(marked(made[0]));
  EXPECT_TRUE(marked(made[1]));
  EXPECT_FALSE(marked(old_pair[0]));
  EXPECT_FALSE(marked(old_pair[1]));
  for (int fd : {old_pair[0], old_pair[1], made[0], made[1]}) ::close(fd);
}

}  // namespace
