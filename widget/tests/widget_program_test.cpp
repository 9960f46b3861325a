// The widget program itself: PNG renders of every size, the fetch from a loopback server, and the
// fall-backs when nothing answers.
#include "fetch.hpp"
#include "layout.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace wendle;
namespace fs = std::filesystem;

namespace {

// A fresh directory that lasts as long as the object; the destructor removes it with everything
// the test and the widget wrote there.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/wendle-widget-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream closes at the end of the statement, so the text is on disk before the
// widget starts. An existing file is replaced, which lets a test rewrite running.json case by
// case.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A listening socket on 127.0.0.1 and a free port. With `answer`, one thread answers each
// connection with it (after reading the request) and keeps the requests; without, nobody ever
// reads or answers.
class Loopback {
 public:
  explicit Loopback(std::optional<std::string> answer = std::nullopt) {
    // Close-on-exec keeps the widget started by run_widget from inheriting the listening socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (answer) {
      // The thread uses this object through its pointer, so the object must stay where it is until
      // the destructor has joined the thread. The reply is the thread's own copy.
      thread_ = std::thread([this, reply = *answer] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          // The destructor's wake-up connection ends here, closed without being answered or
          // recorded.
          if (c < 0 || stopping_) {
            if (c >= 0) ::close(c);
            return;
          }
          std::string req;
          char buf[4096];
          // A request may arrive in pieces, so reading goes on until the blank line that ends the
          // headers. A client that hangs up early ends the loop too, with whatever came so far.
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (got <= 0) break;
            req.append(buf, static_cast<std::size_t>(got));
          }
          // Recorded before the reply goes out, so a client that holds the answer already has its
          // request in the list.
          requests_.push_back(req);
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
        }
      });
    }
  }
  ~Loopback() {
    // Set before the thread is woken, so that it sees the flag and returns instead of waiting for
    // another connection.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      // Wakes the accepting thread.
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(c);
      // Joined before the descriptor is closed, so the thread cannot call accept on a closed or
      // reused number.
      thread_.join();
    }
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Requests answered so far (read after the exchanges are over).
  const std::vector<std::string>& requests() const { return requests_; }
  // Connections waiting unaccepted in the backlog.
  int waiting() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The socket is non-blocking by now, so accept fails once the backlog is empty and ends the
    // count. Counted connections are taken off and closed, so a second call sees just newer ones.
    // This suits an object without an answer, since otherwise the thread takes the connections
    // first.
    int n = 0;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return n;
      ++n;
      ::close(c);
    }
  }

 private:
  int fd_ = -1;
  // In host byte order, ready to be printed into running.json or a URL.
  std::uint16_t port_ = 0;
  // Started in the constructor's body, when the members declared after it already exist. Without
  // an answer it stays empty and not joinable.
  std::thread thread_;
  // Written by the destructor and read by the answering thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::vector<std::string> requests_;
};

// The length counts the body's bytes, so an empty body gives Content-Length: 0 and is still a
// complete answer.
std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The village differs from the sample's Orvane, so fetched data cannot be mistaken for it. One of
// three left fills a third of the bar, which is above the amber limit and so green.
const std::string kDocument =
    R"({"agents":[],"at":"2026-01-01T00:00:00+00:00","budget":3,"first_petition":null,"left":1,"petitions":0,)"
    R"("spent":2,"village":"Hollow","working":0})";

// Runs the widget program with the data home `home`; its exit status.
int run_widget(const fs::path& home, std::vector<std::string> args) {
  // The child changes its own environment, so TOLVET_HOME in the test process stays as it was.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TOLVET_HOME", home.c_str(), 1);
    // execv takes pointers to non-const characters and a closing null pointer. They point into
    // program and args, which stay alive until the call.
    std::vector<char*> argv;
    std::string program = WENDLE_WIDGET;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status lies between 0 and 255, so -1 marks a program ended by a signal, and 127 one
  // that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One pixel of a PNG as "#RRGGBB".
std::string pixel(const fs::path& png, double x, double y) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Rows are stride bytes apart and pixels four bytes; fractional coordinates are cut down to
  // whole pixels. Cairo stores a pixel as one native-endian 32-bit number, so it is read whole and
  // split by shifts. The value is copied out before the surface that owns the data is destroyed.
  const auto v = *reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y) * stride + static_cast<int>(x) * 4);
  cairo_surface_destroy(s);
  // Room for the hash, six digits and the closing zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return buf;
}

std::pair<int, int> png_size(const fs::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  std::pair<int, int> out{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  cairo_surface_destroy(s);
  return out;
}

TEST(WidgetProgram, RendersTheSampleAtEverySizeWithoutFetching) {
  TempDir dir;
  // Its port goes into running.json, so a fetch despite --sample would wait in the backlog and be
  // counted at the end.
  Loopback nobody;  // counts any connection the program makes
  write(dir.path() / "running.json", R"({"pid":1,"port":)" + std::to_string(nobody.port()) + "}");
  for (const char* name : {"small", "medium", "large"}) {
    SCOPED_TRACE(name);
    const Size size = *size_named(name);
    const fs::path png = dir.path() / (std::string(name) + ".png");
    ASSERT_EQ(run_widget(dir.path(), {"--render", name, "--sample", "--out", png.string()}), 0);
    EXPECT_EQ(png_size(png), (std::pair<int, int>{width_of(size), height_of(size)}));
    EXPECT_EQ(pixel(png, 2, 2), ledger::paper.hex());
    EXPECT_EQ(pixel(png, width_of(size) - 3, height_of(size) - 3), ledger::paper.hex());

    // The bar: green over its filled part, the rule colour beyond it.
    const Scene scene = layout(Status::sample(), size);
    // The same layout is computed here to learn where the bar must be; the image has one pixel per
    // layout unit, so its coordinates serve directly as pixel positions.
    std::vector<Fill> capsules;
    for (const auto& f : scene.fills())
      if (f.shape == Fill::Shape::capsule) capsules.push_back(f);
    ASSERT_EQ(capsules.size(), 2u);
    const Fill& track = capsules[0];
    const Fill& filled = capsules[1];
    const double mid = filled.y + filled.h / 2;
    EXPECT_EQ(pixel(png, filled.x + filled.w / 2, mid), ledger::green.hex());
    // Halfway between the right end of the filled part and that of the track, where the track
    // alone shows.
    EXPECT_EQ(pixel(png, (filled.x + filled.w + track.x + track.w) / 2, mid), ledger::rule.hex());
    EXPECT_EQ(pixel(png, filled.x + filled.w / 2, filled.y - 1.5), ledger::paper.hex());
  }
  EXPECT_EQ(nobody.waiting(), 0);
}

TEST(WidgetProgram, ShowsTheSleepingVillageWhenNothingAnswers) {
  TempDir dir;
  int port;
  {
    // Lends a port that was just free. Leaving the block closes the socket, so the widget finds
    // nobody listening there.
    Loopback closed;
    port = closed.port();
  }
  write(dir.path() / "running.json", R"({"pid":1,"port":)" + std::to_string(port) + "}");
  const fs::path png = dir.path() / "asleep.png";
  ASSERT_EQ(run_widget(dir.path(), {"--render", "small", "--out", png.string()}), 0);
  // No bar where the sample's bar would be.
  const Fill bar = layout(Status::sample(), Size::small).fills().at(1);
  // The sleeping scene has no fills, so the spot that is green in the sample must be plain
  // background. The zero exit status above shows that a missing server is no error.
  EXPECT_EQ(pixel(png, bar.x + bar.w / 2, bar.y + bar.h / 2), ledger::paper.hex());
}

TEST(WidgetProgram, RendersWhatTheBridgeAnswers) {
  TempDir dir;
  Loopback bridge(http_answer(200, kDocument));
  write(dir.path() / "running.json", R"({"pid":1,"port":)" + std::to_string(bridge.port()) + "}");
  const fs::path png = dir.path() / "fetched.png";
  ASSERT_EQ(run_widget(dir.path(), {"--render", "small", "--out", png.string()}), 0);
  // A third of the budget left: green over the bar's first third.
  const Scene scene = layout(decode(kDocument), Size::small);
  // Fill 0 is the track and fill 1 the part on top of it.
  const Fill filled = scene.fills().at(1);
  EXPECT_NEAR(filled.w, (170 - 2 * kPadding) / 3.0, 0.01);
  EXPECT_EQ(pixel(png, filled.x + filled.w / 2, filled.y + filled.h / 2), ledger::green.hex());
  // One request exactly, so there was no retry, and index 0 below exists.
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_NE(bridge.requests()[0].find("GET /widget.json HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(bridge.requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n"),
            std::string::npos)
      << bridge.requests()[0];
}

TEST(WidgetProgram, RefusesUnknownArguments) {
  TempDir dir;
  // An unknown size, a missing --out and an unknown flag each give status 2, which differs from
  // the 127 of a program that did not start.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--render", "huge", "--out", "x.png"}, {"--render", "small"}, {"--bogus"}})
    EXPECT_EQ(run_widget(dir.path(), args), 2);
}

TEST(WidgetFetch, ABodyIsDecodedWhateverTheStatus) {
  Loopback ok(http_answer(200, kDocument));
  auto s = fetch_status(ok.port());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->village, "Hollow");

  Loopback refused(http_answer(404, ""));
  // An empty body is still a body: the result holds an empty string, unlike the missing one after
  // a timeout. It fails in decoding, so fetch_status gives nothing.
  EXPECT_EQ(fetch_body(refused.port()), "");
  EXPECT_FALSE(fetch_status(refused.port()));
  Loopback failing(http_answer(500, "database is locked"));
  EXPECT_FALSE(fetch_status(failing.port()));
  // The status code plays no part: a readable document counts even with a 500.
  Loopback valid_but_500(http_answer(500, kDocument));
  EXPECT_TRUE(fetch_status(valid_but_500.port()));
}

TEST(WidgetFetch, GivesUpOnAServerThatNeverAnswers) {
  Loopback silent;
  EXPECT_FALSE(fetch_body(silent.port(), std::chrono::milliseconds(200)));
  // The system completes the connection though nobody accepts it. One waiting shows that the fetch
  // connected and then ran out of its 200 ms, rather than being refused or trying again.
  EXPECT_EQ(silent.waiting(), 1);
}

TEST(WidgetFetch, ThePortComesFromRunningJson) {
  TempDir dir;
  EXPECT_EQ(bridge_port(dir.path()), 7777);
  struct Case {
    std::string text;
    int port;
  };
  // Anything but an object with a whole-number port in range falls back to 7777; 0, 70000 and -5
  // are out of range. The last text is valid JSON, but at 5013 bytes it is too long to be
  // accepted.
  const std::vector<Case> cases = {
      {R"({"pid":12,"port":8123})", 8123}, {R"({"port":0})", 7777},     {R"({"port":70000})", 7777},
      {R"({"port":"8123"})", 7777},        {"not json", 7777},          {R"([8123])", 7777},
      {R"({"port":-5})", 7777},            {std::string(5000, ' ') + R"({"port":8123})", 7777},
  };
  for (const auto& c : cases) {
    write(dir.path() / "running.json", c.text);
    EXPECT_EQ(bridge_port(dir.path()), c.port) << c.text;
  }
  EXPECT_EQ(status_url(8123), "http://127.0.0.1:8123/widget.json");
}

TEST(WidgetFetch, TheDataHomeFollowsTheEnvironment) {
  const char* saved_home = std::getenv("TOLVET_HOME");
  const char* saved_user = std::getenv("HOME");
  // Copied before the environment changes, because setenv may invalidate what getenv returned. The
  // pointers are afterwards just tested for null, to tell unset from empty.
  const std::string keep = saved_home ? saved_home : "", keep_user = saved_user ? saved_user : "";
  ::setenv("TOLVET_HOME", "/tmp/wendle-home", 1);
  EXPECT_EQ(data_home(), fs::path("/tmp/wendle-home"));
  ::unsetenv("TOLVET_HOME");
  ::setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  // TOLVET_HOME is used as it is and wins over the rest; XDG_DATA_HOME comes next with Tolvet
  // appended, and HOME last. Each variable is removed before the next is tried.
  EXPECT_EQ(data_home(), fs::path("/tmp/xdg/Tolvet"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(data_home(), fs::path("/home/ada/.local/share/Tolvet"));
  if (saved_home) ::setenv("TOLVET_HOME", keep.c_str(), 1);
  if (saved_user) ::setenv("HOME", keep_user.c_str(), 1);
}

}  // namespace
