// The human's message is stored before it is answered as accepted: it reaches its agent also when
// the program stops right after the answer, a sender's waiting messages are bounded, and a full
// disk refuses a message with the reason instead of losing it.
#include "agents_home.hpp"
#include "engine/engine.hpp"
#include "engine/envelope.hpp"
#include "engine/paused.hpp"
#include "full_disk.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

const std::string kWait =
    "too much of what you sent is still waiting for the agents; wait until they catch up, then send this again";
const std::string kNotKept =
    "the wendle is paused and keeps no more paused work from this sender; this message was not kept: send it again "
    "after the reset";
const std::string kDiskFull = "the disk is full, so this message was not kept; free some space and send it again";

// Turns that wait while the gate is shut, until it opens or the turn is stopped.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = true;
  void set(bool o) {
    {
      std::lock_guard lock(mu);
      open = o;
    }
    cv.notify_all();
  }
  TurnResult pass(const std::string& text, std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return open; })) return TurnResult::failed(Error("the turn was stopped"));
    return TurnResult::answered("re: " + text);
  }
};

class SayTest : public AgentsHomeTest {
 protected:
  SayTest() { use(runs); }
  ~SayTest() override { shut_down(); }

  // The next engine's turns are recorded in `into`, behind the gate.
  void use(Inbox& into) {
    into.answer = [this](const Tolvet&, const Inbox::Item& i, std::stop_token stop) { return gate.pass(i.text, stop); };
    options.hooks.turn_runner = into.runner();
  }
  std::int64_t mayor_id() {
    if (mayor_ == 0) {
      mayor_ = mayor().id;
      engine().db()->run("UPDATE agents SET placed=1 WHERE id=?", mayor_);
    }
    engine();
    return mayor_;
  }
  // Nothing when the message was accepted, else the refusal.
  std::optional<std::string> say(const std::string& text) {
    try {
      engine().say_with(mayor_id(), text, {});
      return std::nullopt;
    } catch (const Error& e) {
      return e.message();
    }
  }
  static std::vector<std::string> texts(const std::vector<Inbox::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.text);
    return out;
  }
  // The paused work another connection reads in the file: only what was committed.
  std::vector<std::string> paused_in_file() {
    Db reader = Db::open_reader(engine().paths().database);
    std::vector<std::string> out;
    auto s = reader.prepare("SELECT text FROM paused_work ORDER BY id");
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

  std::int64_t mayor_ = 0;
  FullDisk disk;  // made before the engine's connections, so that they write through it
  Gate gate;
  Inbox runs;
};

}  // namespace

TEST_F(SayTest, AcceptedMessagesReachTheirAgentAfterAStopRightAfterTheAnswer) {
  gate.set(false);
  const std::vector<std::string> sent{"one", "two", "three", "four"};
  for (const auto& m : sent) ASSERT_EQ(say(m), std::nullopt);
  // The first is in a turn; the program closes with the others still waiting.
  ASSERT_EQ(runs.wait_for(1).size(), 1u);
  shut_down();

  Inbox after;
  use(after);
  gate.set(true);
  wait_drained(mayor_id());
  EXPECT_EQ(texts(runs.wait_for(1)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(texts(after.wait_for(4)), (std::vector<std::string>{"two", "three", "four", "marker"}));

  // Each was delivered once: a later start delivers nothing again.
  shut_down();
  Inbox third;
  use(third);
  wait_drained(mayor_id());
  EXPECT_EQ(texts(third.wait_for(1)), (std::vector<std::string>{"marker"}));
}

TEST_F(SayTest, ASendersWaitingMessagesAreBoundedAndTheNextIsAcceptedOnceTheyDrain) {
  gate.set(false);
  const std::size_t quarter = static_cast<std::size_t>(kWaitingPerSender / 4) + 1;
  for (char c : std::string("abc")) ASSERT_EQ(say(std::string(quarter, c)), std::nullopt) << c;
  // A fourth quarter passes the bound; a short one still fits.
  EXPECT_EQ(say(std::string(quarter, 'd')), kWait);
  EXPECT_EQ(say("short"), std::nullopt);
  EXPECT_EQ(say(std::string(static_cast<std::size_t>(kWaitingPerSender) + 1, 'e')), kWait);

  gate.set(true);
  wait_drained(mayor_id());
  EXPECT_EQ(say(std::string(quarter, 'f')), std::nullopt);
  const auto items = runs.wait_for(6);
  ASSERT_EQ(items.size(), 6u);
  std::string firsts;
  for (const auto& i : items) firsts += i.text.substr(0, 1);
  EXPECT_EQ(firsts, "abcsmf");
}

TEST_F(SayTest, WhileHaltedAMessageIsPausedBeforeTheAnswerOrRefused) {
  const std::int64_t mayor = mayor_id();
  engine().halt();
  const std::string half = std::string(static_cast<std::size_t>(kPausedPerSender / 2) + 1, 'a');
  EXPECT_EQ(say(half), std::nullopt);
  EXPECT_EQ(paused_in_file(), (std::vector<std::string>{half}));
  EXPECT_EQ(say(half), kNotKept);
  EXPECT_EQ(say("short"), std::nullopt);
  EXPECT_EQ(paused_in_file(), (std::vector<std::string>{half, "short"}));
  // The chat shows the kept ones with the paused note; the refused one is not in it.
  const auto messages = stored(mayor);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[1].text.starts_with("Paused: today's allowance is spent."));
  EXPECT_EQ(messages[2].text, "short");

  engine().unhalt();
  const auto items = runs.wait_for(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "short");
}

TEST_F(SayTest, AFullDiskRefusesTheMessageAndStoringResumesWithoutARestart) {
  struct Case {
    const char* name;
    bool halted;
  };
  mayor_id();
  std::size_t ran = 0;
  for (const Case c : {Case{"running", false}, Case{"halted", true}}) {
    SCOPED_TRACE(c.name);
    if (c.halted) engine().halt();
    disk.set_full(true);
    EXPECT_EQ(say(std::string("lost while ") + c.name), kDiskFull);
    disk.set_full(false);
    const std::string kept = std::string("kept while ") + c.name;
    EXPECT_EQ(say(kept), std::nullopt);
    if (c.halted) {
      EXPECT_EQ(paused_in_file(), (std::vector<std::string>{kept}));
      engine().unhalt();
    }
    // Taken up before the next case changes the engine's state.
    EXPECT_EQ(runs.wait_for(++ran).back().text, kept);
  }
  wait_drained(mayor_id());
  EXPECT_EQ(texts(runs.wait_for(3)), (std::vector<std::string>{"kept while running", "kept while halted", "marker"}));
}

// The data home on a small file system of its own that the test fills: only as root, which may
// mount one.
class SayOnASmallDisk : public SayTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=48m,mode=0700") != 0)
      GTEST_SKIP() << "mounting a small file system needs root";
    mounted_ = true;
  }
  void TearDown() override {
    shut_down();
    if (mounted_) ::umount2(home().c_str(), MNT_DETACH);
  }
  // Fills the disk to its last byte.
  void fill() {
    std::ofstream out(home() / "filler", std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
  }
  bool mounted_ = false;
};

TEST_F(SayOnASmallDisk, AMessageIsStoredOrRefusedWhileTheDiskIsFullAndStoredAgainOnceThereIsRoom) {
  const std::int64_t mayor = mayor_id();
  engine().halt();
  fill();
  // Whatever room the store's files still had is used up; every message answered is stored.
  const std::string mib(1 << 20, 'm');
  std::vector<std::string> accepted;
  std::optional<std::string> refusal;
  for (int i = 0; i < 40 && !refusal; ++i) {
    const std::string text = std::to_string(i) + mib;
    refusal = say(text);
    if (!refusal) accepted.push_back(text);
  }
  EXPECT_EQ(refusal, kDiskFull);
  EXPECT_EQ(paused_in_file(), accepted);

  std::filesystem::remove(home() / "filler");
  EXPECT_EQ(say("room again"), std::nullopt);
  accepted.push_back("room again");
  EXPECT_EQ(paused_in_file(), accepted);
  EXPECT_EQ(stored(mayor).back().text.substr(0, 6), "Paused");
}
