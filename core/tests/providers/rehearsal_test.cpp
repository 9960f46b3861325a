#include "providers/rehearsal.hpp"

#include "pricing/model.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::providers;
namespace rh = tolvet::providers::rehearsal;

namespace {

// Two kinds of wrapping come off: a bracketed header at the start and lines that open with
// "(wendle:". The header ends at the first closing bracket, so a later "]" stays in the text, and
// an opening bracket that is never closed is ordinary text. A budget line in the middle goes
// together with its line break, which leaves "first\nlast" and no blank line between.
TEST(RehearsalText, BodyOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[from the human] Write a post\n(wendle: $4.99 left of $5.00 today; you have spent $0.010)", "Write a post"},
      {"  plain words  ", "plain words"},
      {"[no closing bracket", "[no closing bracket"},
      {"(wendle: only a budget line)", ""},
      {"first\n(wendle: x)\nlast", "first\nlast"},
      {"[from @news-watcher] facts ] here", "facts ] here"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rh::body_of(in), want) << in;
}

// Phrases match in any letter case, and closing marks such as "!", "?!" and "." are dropped. The
// article stays ("the Harvest Day"), unlike in topic_of. With no phrase the whole trimmed text is
// the subject. "announcement for ..." does match, but nothing is left once the dots are gone, so
// it ends at "the news" just as empty input does.
TEST(RehearsalText, SubjectOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Please write an announcement for Lantern Fair!", "Lantern Fair"},
      {"An ANNOUNCEMENT FOR the Harvest Day?!", "the Harvest Day"},
      {"make a short announcement about the mill.", "the mill"},
      // The first phrase of the list wins, even when a later one comes earlier in the text.
      {"news about boats: announcement of Spring Market", "Spring Market"},
      {"a note for everyone", "everyone"},
      {"  nothing to match here  ", "nothing to match here"},
      {"", "the news"},
      {"announcement for ...", "the news"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rh::subject_of(in), want) << in;
}

// The topic starts after "about" and stops at a comma, at " for ", at " and " or at the line's
// end, with leading articles removed, even a doubled "the the". "about" has to stand between
// spaces: at the very start of the text, or right before a line break, it does not count. Then the
// text itself is cut by the same stops, which is how "about cats and dogs" gives "about cats". If
// nothing remains the topic is "this".
TEST(RehearsalText, TopicOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Write a 200-word post about the Bevy engine, with examples", "Bevy engine"},
      {"Write a post ABOUT The Bevy engine", "Bevy engine"},
      {"tell me about the the kiln for tomorrow", "kiln"},
      {"about cats and dogs", "about cats"},
      {"  just some words  ", "just some words"},
      {".", "this"},
      {"first line\nsecond about later", "later"},
      {"no about\nhere", "no about"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rh::topic_of(in), want) << in;
}

// The first number in range wins and the others are passed over: in "5 tips in 3000 words, or 150"
// both 5 and 3000 are out of range, so 150 is taken. 20 is still accepted and 2001 no longer is;
// with no usable number the result is 200. Leading zeros must not make a number look too long, and
// one too large for 64 bits has to be skipped without ending the search, so that the 30 after it
// is found.
TEST(RehearsalText, WordsWanted) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"a 300-word post", 300},
      {"a post of 300 words", 300},
      {"5 tips in 3000 words, or 150", 150},
      {"first 40 then 50", 40},
      {"no number", 200},
      {"20-WORD blurb", 20},
      {"2001 words", 200},
      {"v2 of 99", 99},
      {"a 0000300-word post", 300},
      {"00000000000000000000000250 words", 250},
      {"99999999999999999999999 or 30", 30},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rh::words_wanted(in), want) << in;
}

TEST(RehearsalText, CapitaliseAndFacts) {
  EXPECT_EQ(rh::capitalise(""), "");
  EXPECT_EQ(rh::capitalise("bevy engine"), "Bevy engine");
  EXPECT_EQ(rh::capitalise("\xC3\x9F" "ig"), "SSig");  // sharp s upper-cases to two letters
  // The first letter takes two bytes here, so it must be raised as a character and not as a byte;
  // the same letter at the end stays small.
  EXPECT_EQ(rh::capitalise("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");

  // Bevy is recognised in any letter case and inside a longer topic.
  auto bevy = rh::facts_for("the BEVY engine");
  // Asserted, not merely expected, because the lines below index up to 6 and operator[] does no
  // bounds check.
  ASSERT_EQ(bevy.size(), 7u);
  EXPECT_EQ(bevy[2], "Bevy schedules systems to run in parallel automatically when their data access does not overlap.");
  EXPECT_EQ(bevy[6], "It is still pre-1.0 and has no official visual editor yet, so APIs still move between releases.");
  // Any other topic gets three general sentences, the first built from the topic as it was passed
  // in.
  EXPECT_EQ(rh::facts_for("Kilns"),
            (std::vector<std::string>{
                "Kilns is the subject the human asked about.",
                "The rehearsal model has no real knowledge; connect a provider for real research.",
                "News-watcher would normally fetch pages you give it and summarise them here."}));
}

// A message marked as coming from the human is preferred over a newer user message from another
// agent. This matters once agents have answered each other: the scripts still need the original
// request for its topic and word count.
TEST(RehearsalText, LastHumanRequest) {
  std::vector<ChatMsg> msgs = {
      {"user", {rh::text("[from the human] Write about kilns\n(wendle: x)")}},
      {"assistant", {rh::text("ok")}},
      {"user", {rh::text("[from @typewriter] done")}},
  };
  EXPECT_EQ(rh::last_human_request(msgs), "Write about kilns");
  // With the human's message gone, the search falls back to the remaining user message, whose
  // header is stripped in the same way.
  msgs.erase(msgs.begin());
  EXPECT_EQ(rh::last_human_request(msgs), "done");
  EXPECT_EQ(rh::last_human_request({}), "");
}

// A pace that records the waits and draws fixed numbers.
struct Recorded {
  // Milliseconds, in the order in which the pauses were asked for.
  std::vector<long> waits;
  // The returned Pace keeps a pointer to this object, so the Recorded must outlive it and must not
  // be moved in the meantime. The pause returns at once and ignores the stop token; each draw
  // gives n.
  rh::Pace pace(std::uint32_t n) {
    return rh::Pace{[this](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d.count()); },
                    [n] { return n; }};
  }
};

// The agent name picks the script. System text, stream and stop token stay at their defaults until
// a test sets them.
ChatRequest to(std::string agent, std::vector<ChatMsg> messages) {
  ChatRequest r;
  r.model = "rehearsal";
  r.agent = std::move(agent);
  r.messages = std::move(messages);
  return r;
}

// Input tokens are the bytes of system text and messages divided by 4, plus 600; output tokens are
// the answer's bytes divided by 4, plus 40. An empty request therefore counts exactly 600. The
// wait is 900 ms plus the drawn number modulo 900: 1234 % 900 is 334, which makes 1234 ms again,
// in a single pause because nothing is streamed.
TEST(RehearsalChat, TokenCountsAndOneWaitWithoutStream) {
  Recorded rec;
  ChatRequest req = to("someone", {});
  ChatResponse r = rh::chat(req, rec.pace(1234));
  EXPECT_EQ(r.input_tokens, 600u);
  std::uint64_t out = 0;
  // Each block is turned into text on its own, so the separators of a joint list do not enter the
  // sum.
  for (const auto& b : r.blocks) out += blocks_to_text({b}).size() - 2;  // without the list's brackets
  EXPECT_EQ(r.output_tokens, out / 4 + 40);
  EXPECT_EQ(r.stop_reason, "end_turn");
  EXPECT_EQ(rec.waits, (std::vector<long>{900 + 1234 % 900}));

  // System text and message blocks are added up before the division. Dividing each part by itself
  // could lose a token to rounding.
  req.system = std::string(400, 's');
  req.messages = {{"user", {rh::text("hello")}}};
  const std::uint64_t block_bytes = blocks_to_text({rh::text("hello")}).size() - 2;
  r = rh::chat(req, rec.pace(0));
  EXPECT_EQ(r.input_tokens, (400 + block_bytes) / 4 + 600);
}

// Pieces keep the space that follows their third word, so joining them gives back the answer byte
// for byte. The total wait is split evenly into one pause more than there are groups.
TEST(RehearsalChat, StreamsGroupsOfThreeWords) {
  // The typewriter's answer when asked nothing it can write: a known text.
  Recorded rec;
  std::vector<std::string> sent;
  ChatRequest req = to("typewriter", {{"user", {rh::text("hi")}}});
  req.stream = [&](std::string piece) { sent.push_back(std::move(piece)); };
  ChatResponse r = rh::chat(req, rec.pace(99));
  // The next line dereferences the first block, so the test has to end here if there is none.
  ASSERT_EQ(r.blocks.size(), 1u);
  const std::string all = r.blocks[0].as<Block::Text>()->text;
  std::string joined;
  for (const auto& s : sent) joined += s;
  EXPECT_EQ(joined, all);
  // Words are told apart by spaces alone, so there is one more word than spaces. Adding 2 before
  // dividing by 3 rounds up: 7 words give 9 / 3 = 3 groups.
  std::size_t spaces = std::count(all.begin(), all.end(), ' ');
  const std::size_t groups = (spaces + 1 + 2) / 3;
  EXPECT_EQ(sent.size(), groups);
  // The last piece is left out: it may hold fewer than three words and has no space after its
  // final one.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(std::count(sent[i].begin(), sent[i].end(), ' '), 3);
  // The drawn 99 is below 900, so the modulo leaves it as it is and 999 ms are shared out.
  const long base = 900 + 99;
  ASSERT_EQ(rec.waits.size(), groups + 1);
  for (long w : rec.waits) EXPECT_EQ(w, base / static_cast<long>(groups + 1));
}

TEST(RehearsalChat, SevenWordsMakeThreeGroups) {
  // The fallback echoes the body, so the answer's text is known.
  Recorded rec;
  std::vector<std::string> sent;
  // Script names are case-sensitive: "Mayor" with a capital is not the mayor's script and lands in
  // the fallback, which repeats a tool result as its answer.
  ChatRequest req = to("Mayor", {{"user", {rh::text("x")}}, {"user", {Block::ToolResult{"t", "shell", "a b c d e f g", false, {}}}}});
  req.stream = [&](std::string piece) { sent.push_back(std::move(piece)); };
  rh::chat(req, rec.pace(300));
  EXPECT_EQ(sent, (std::vector<std::string>{"a b c ", "d e f ", "g"}));
  // 900 + 300 = 1200 ms over three groups plus one is four pauses of 300 ms.
  EXPECT_EQ(rec.waits, (std::vector<long>{300, 300, 300, 300}));
}

TEST(RehearsalChat, StopEndsTheStreamAtOnce) {
  // The call is stopped while the second group is being waited for: nothing more goes out.
  std::vector<std::string> sent;
  std::stop_source stop;
  int pauses = 0;
  // The pause itself returns normally after asking for the stop, so chat has to look at the token
  // after each pause, before it sends the next piece.
  rh::Pace pace{[&](std::chrono::milliseconds, std::stop_token) {
                  if (++pauses == 2) stop.request_stop();
                },
                [] { return 300u; }};
  ChatRequest req = to("Mayor", {{"user", {rh::text("x")}}, {"user", {Block::ToolResult{"t", "shell", "a b c d e f g", false, {}}}}});
  req.stop = stop.get_token();
  req.stream = [&](std::string piece) { sent.push_back(std::move(piece)); };
  rh::chat(req, pace);
  // One piece after two pauses also fixes the order: the wait comes before its group. Sending
  // first would have let "d e f " out as well.
  EXPECT_EQ(sent, (std::vector<std::string>{"a b c "}));
  // No pause may follow the stop either, or a cancelled call would keep its caller waiting.
  EXPECT_EQ(pauses, 2);
}

// These characters take two or three bytes in UTF-8, so trimming has to work on whole characters;
// a byte-wise isspace would leave them in place.
TEST(RehearsalText, TrimsUnicodeWhiteSpace) {
  // U+3000 (ideographic space) and U+00A0 (no-break space) are white space like any other.
  EXPECT_EQ(rh::trim("\u3000\u00a0 words \u3000"), "words");
  // The white space shows up only once the header is off, so trimming has to come after the
  // stripping.
  EXPECT_EQ(rh::body_of("[from the human] \u3000Write a post\u3000"), "Write a post");
  EXPECT_EQ(rh::subject_of("an announcement for \u3000Lantern Fair\u3000"), "Lantern Fair");
}

// A tool call has no text to send out piece by piece, so the stream callback stays unused and the
// wait is not divided: 900 + 5 = 905 ms, as without a stream.
TEST(RehearsalChat, ToolOnlyAnswerStreamsNothing) {
  Recorded rec;
  std::vector<std::string> sent;
  ChatRequest req = to("news-watcher", {{"user", {rh::text("[from the human] news about kilns")}}});
  req.stream = [&](std::string piece) { sent.push_back(std::move(piece)); };
  ChatResponse r = rh::chat(req, rec.pace(5));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rec.waits, (std::vector<long>{905}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  const auto* call = r.blocks.at(0).as<Block::ToolUse>();
  // Guards the dereference below: as gives a null pointer when the block is of another kind.
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->id.starts_with("rh_search_"));
}

// The single block of a plan, as text or as a call.
std::string text_of(const std::vector<Block>& blocks, std::size_t i = 0) {
  // A block of another kind yields a marker text, so the comparison fails with a readable message
  // and not on a null pointer. An index past the end throws from at.
  const auto* t = blocks.at(i).as<Block::Text>();
  return t ? t->text : "<not text>";
}
// Returns a reference into the given vector, which must stay alive while the call is looked at;
// that is why the tests keep each plan in a variable. A reference cannot be null, so a wrong kind
// of block throws, which the test framework reports as a failure.
const Block::ToolUse& call_of(const std::vector<Block>& blocks, std::size_t i = 0) {
  const auto* u = blocks.at(i).as<Block::ToolUse>();
  if (!u) throw std::runtime_error("not a call");
  return *u;
}

// Adds both the header and the budget line, so the script tests also prove that neither leaks into
// questions, topics or answers.
ChatMsg human(std::string text) { return {"user", {rh::text("[from the human] " + text + "\n(wendle: $5.00 left of $5.00 today; you have spent $0.000)")}}; }
// Tool results travel in a user message. The peer says which agent answered an "ask"; without it
// the scripts cannot tell a list of facts from a finished post.
ChatMsg result(std::string name, std::string content, std::optional<std::string> peer = {}) {
  return {"user", {Block::ToolResult{"id", std::move(name), std::move(content), false, std::move(peer)}}};
}

// The last message decides the step. For a new request the order of checks matters: announcement,
// then writing, then a link, then the note that nothing fits. For a tool result, the peer and the
// content decide.
TEST(RehearsalScripts, Mayor) {
  auto plan = [](std::vector<ChatMsg> m) { return rh::plan(to("mayor", std::move(m))); };

  auto b = plan({human("Write a 200-word post about the Bevy engine")});
  EXPECT_EQ(text_of(b), "I'll have @news-watcher gather facts on Bevy engine, then @typewriter will write it.");
  EXPECT_EQ(call_of(b, 1).name, "ask");
  EXPECT_EQ(call_of(b, 1).input,
            (Json{{"to", "news-watcher"},
                  {"question", "Gather 5-7 key facts about Bevy engine for a short post. File them in the library and "
                               "send me the list."}}));

  // An announcement skips the fact gathering and goes straight to the typewriter, with the request
  // passed on whole.
  b = plan({human("An announcement for the Fair")});
  EXPECT_EQ(text_of(b), "I'll ask @typewriter to draft it.");
  EXPECT_EQ(call_of(b, 1).input["question"], "Please write a short announcement: An announcement for the Fair");

  // An announcement that answers a petition is no announcement: the writing check comes next.
  b = plan({human("announcement: the typewriter answers your petition: write it")});
  EXPECT_EQ(call_of(b, 1).input["to"], "news-watcher");

  // A bare link gives the call alone, with no sentence before it, so the call is block 0 here and
  // not block 1.
  b = plan({human("look at https://example.org")});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(call_of(b).input["question"], "Please read and summarise: look at https://example.org");
  // "blog" makes this a writing request although it holds a link too, so the writing check has to
  // come before the link check.
  b = plan({human("Read this blog: https://example.org")});
  EXPECT_EQ(call_of(b, 1).input["to"], "news-watcher");
  // Compares just the first 28 bytes, enough to tell the route without fixing the topic.
  EXPECT_EQ(text_of(b).substr(0, 28), "I'll have @news-watcher gath");

  b = plan({human("hello")});
  EXPECT_EQ(text_of(b),
            "Noted: \"hello\". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. Connect the "
            "Claude, ChatGPT or Gemini plan you already have (SETTINGS \u2192 Accounts \u2192 Set up and sign in), or "
            "add an API key there, and I'll answer for real. Until then, try \"Write a 200-word post about the Bevy "
            "engine\" to watch the village work.");

  // The request stays first in the list because the follow-up needs it again: the 120 and "Kilns"
  // in the next question come from here, not from the tool result.
  const ChatMsg asked = human("Write a 120-word post about Kilns");
  b = plan({asked, result("ask", "- hot\n- old", "news-watcher")});
  EXPECT_EQ(call_of(b).input,
            (Json{{"to", "typewriter"}, {"question", "Write a 120-word post about Kilns. Facts:\n- hot\n- old"}}));
  // The typewriter's reply is either a notice that it has asked the human something or the post
  // itself. The wording of the reply tells them apart, so this sentence is shared between the two
  // scripts.
  b = plan({asked, result("ask", "I asked you a question", "typewriter")});
  EXPECT_EQ(text_of(b), "@typewriter has one question for you first (it's in Petitions, and on your phone). Once you "
                        "answer, @typewriter writes the announcement in its own chat.");
  b = plan({asked, result("ask", "POST", "typewriter")});
  EXPECT_EQ(text_of(b), "Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed in "
                        "the library):\n\nPOST");
  // Without a peer the result is reported as done and clipped to 400, whichever tool it came from.
  b = plan({asked, result("ask", std::string(500, 'x'))});
  EXPECT_EQ(text_of(b), "Done. " + model::clip(std::string(500, 'x'), 400));
  b = plan({asked, result("shell", "ran")});
  EXPECT_EQ(text_of(b), "Done. ran");
}

// A long message is quoted back by its head only: the stand-in's answer stays a few lines, whatever
// the human sent.
TEST(RehearsalScripts, AMayorsNoteQuotesALongMessageByItsHead) {
  std::string said;
  while (said.size() < 4 * 1024 * 1024) said += "lorem ipsum dolor sit amet ";
  const std::string answer = text_of(rh::plan(to("mayor", {human(said)})));
  // The repeated phrase has 27 bytes, so seven of them make 189 and the next 11 are "lorem ipsum":
  // the cut at 200 falls right at the end of a word, and the ellipsis follows after a space.
  ASSERT_TRUE(answer.starts_with("Noted: \"" + said.substr(0, 200) + " \u2026\". I can't answer that yet"))
      << answer.substr(0, 300);
  EXPECT_LT(answer.size(), 1024u);
  // The closing advice must survive, which shows that the quotation is clipped and not the
  // finished answer. The size check in the failure message keeps the unsigned subtraction from
  // wrapping when the answer is shorter than 300 bytes.
  EXPECT_TRUE(answer.ends_with("to watch the village work.")) << answer.substr(answer.size() > 300 ? answer.size() - 300 : 0);
}

// A writing request runs through notes_write, then write_file, then the post as text; an
// announcement first asks for its tone through a petition. The script finds its place from the
// last message alone.
TEST(RehearsalScripts, Typewriter) {
  auto plan = [](std::vector<ChatMsg> m) { return rh::plan(to("typewriter", std::move(m))); };
  const ChatMsg ask{"user", {rh::text("[from @mayor] Write a 120-word post about Kilns. Facts:\n- hot\n- old")}};

  auto b = plan({ask});
  EXPECT_EQ(call_of(b).name, "notes_write");
  EXPECT_EQ(call_of(b).input, (Json{{"body", "Drafting a 120-word post on Kilns."}, {"mode", "append"}}));
  // After the notes, the draft is written where the Desktop copy looks for it, then shown.
  b = plan({ask, result("notes_write", "noted")});
  // The expected draft comes from the same function the script uses, on the body without its
  // header. The file and the text shown later must both equal it.
  const std::string post = rh::compose_post(rh::body_of(std::get<Block::Text>(ask.blocks[0].v).text), "Kilns");
  EXPECT_EQ(call_of(b).name, "write_file");
  EXPECT_EQ(call_of(b).input, (Json{{"path", "drafts/post.md"}, {"content", post}}));
  // The post is shown even when the file could not be written: the result of write_file is not
  // read.
  b = plan({ask, result("write_file", "unknown tool write_file")});
  EXPECT_EQ(text_of(b), post);

  // After the Desktop copy, the answer follows how it went.
  const std::string waits =
      "The sandbox stopped me at your Desktop, so I've asked you for permission. Approve the petition and I'll put "
      "the draft there.";
  const std::string done = "Done: the draft is on your Desktop as tolvet-post.md.";
  const std::string refused =
      "You didn't approve the copy to your Desktop, so the draft stays in my workspace as drafts/post.md.";
  // The shell's report is appended to this, so the human can see why the copy failed.
  const std::string failed = "The copy to your Desktop failed, so the draft stays in my workspace as drafts/post.md:\n\n";
  const std::string approved = "The human approved petition #4 and ran `mkdir -p ~/Desktop && cp drafts/post.md "
                               "~/Desktop/tolvet-post.md` outside the sandbox.";
  struct Shell {
    std::string result, answer;
  };
  // Success needs an "exit 0" line, with or without the approval sentence before it and even after
  // a reason that spans lines; "copied fine" has none and counts as a failure. In failure answers
  // the approval sentence is cut off and the report kept. "No such file or directory" does not
  // settle whether a draft exists, since a bad target folder gives the same words: the report has
  // to say that drafts/post.md itself cannot be found.
  const Shell shells[] = {
      {"Held: petition #4 (cp) is still waiting for the human. Carry on with something else or end your turn; their "
       "answer will arrive as a new message.",
       waits},
      {approved + "\nexit 0", done},
      {approved + " Reason: fine\nby me\nexit 0", done},
      {"exit 0", done},
      {"The human denied petition #4 (`cp`). Find another way or stop.", refused},
      {"The human answers your petition #4 (\"cp\"): not now", refused},
      // Without a draft, none is said to stay behind.
      {approved + "\nexit 1\n[stderr]\ncp: cannot stat 'drafts/post.md': No such file or directory",
       "The copy to your Desktop failed:\n\nexit 1\n[stderr]\ncp: cannot stat 'drafts/post.md': No such file or directory"},
      {"exit 1\n[stderr]\ncp: cannot stat 'drafts/post.md': No such file or directory",
       "The copy to your Desktop failed:\n\nexit 1\n[stderr]\ncp: cannot stat 'drafts/post.md': No such file or directory"},
      {approved + "\nexit 1\n[stderr]\ncp: cannot create regular file '/h/Desktop/tolvet-post.md': No such file or "
                  "directory",
       failed + "exit 1\n[stderr]\ncp: cannot create regular file '/h/Desktop/tolvet-post.md': No such file or directory"},
      {"exit 1\n[stderr]\ncp: cannot open 'drafts/post.md' for reading: Permission denied",
       failed + "exit 1\n[stderr]\ncp: cannot open 'drafts/post.md' for reading: Permission denied"},
      {approved + "\nfailed: the command could not start", failed + "failed: the command could not start"},
      {"exit 2\n[stderr]\nmkdir: cannot create directory", failed + "exit 2\n[stderr]\nmkdir: cannot create directory"},
      {"copied fine", failed + "copied fine"},
  };
  for (const Shell& c : shells) EXPECT_EQ(text_of(plan({ask, result("shell", c.result)})), c.answer) << c.result;
  b = plan({ask, result("petition", "filed")});
  EXPECT_EQ(text_of(b), "I've asked you whether it should sound playful or formal. I'll write it as soon as you answer.");

  // The subject is "the Fair" and not the whole nested phrase: the mayor's lead-in is skipped and
  // the "!" is dropped.
  b = plan({{"user", {rh::text("[from @mayor] Please write a short announcement: An announcement for the Fair!")}}});
  EXPECT_EQ(call_of(b).name, "petition");
  EXPECT_EQ(call_of(b).input, (Json{{"kind", "question"}, {"text", "Should the announcement for the Fair sound playful or formal?"}}));

  // The tone comes from the petition's answer, the subject from this earlier request, so both have
  // to be in the list.
  const ChatMsg first{"user", {rh::text("[from @mayor] Please write a short announcement: An announcement for the Fair!")}};
  b = plan({first, result("petition", "filed"), {"user", {rh::text("[from the human] (the human answers your petition): Formal please")}}});
  EXPECT_EQ(text_of(b), "Announcing the Fair\n\nWe're pleased to announce the Fair, available from today. Thank you to "
                        "everyone who helped bring it together. Details are on our website, and we'd be glad to hear "
                        "what you think.\n\nWith thanks.");
  // Works without the petition's own result in between and with a system header. "fun" is not one
  // of the two words offered, yet it gets the playful text.
  b = plan({first, {"user", {rh::text("[system] (answers your petition): fun")}}});
  EXPECT_EQ(text_of(b), "The Fair is here!\n\nLanterns on, kettles warm: the Fair has arrived, and it was worth the "
                        "wait. Come by this week, bring a friend, and tell us your favourite. We'll keep a seat by the "
                        "window for you.\n\nSee you soon.");
  // No earlier request is left to name a subject, so the default "the news" is used.
  b = plan({{"user", {rh::text("[system] answers your petition: formal")}}});
  EXPECT_TRUE(text_of(b).starts_with("Announcing the news\n\n"));

  b = plan({{"user", {rh::text("[from the human] please copy it to my Desktop")}}});
  EXPECT_EQ(text_of(b), "I'll copy the draft to your Desktop.");
  // The Desktop folder is made first: a home need not have one.
  EXPECT_EQ(call_of(b, 1).input, (Json{{"command", "mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/tolvet-post.md"}}));
  // "desktop" among the facts is not a request to copy.
  b = plan({{"user", {rh::text("[from @mayor] write a post about kilns. Facts:\n- save it on the desktop")}}});
  EXPECT_EQ(call_of(b).name, "notes_write");

  // A topic alone is not enough: without a word that asks for writing, the script explains what it
  // can do.
  b = plan({{"user", {rh::text("[from the human] hello about kilns")}}});
  EXPECT_EQ(text_of(b), "(rehearsal) TYPEWRITER here. Ask me to write something, e.g. \"write a 150-word note about kilns\".");
}

// The library is searched first. An empty or "no notes match" result leads to filing new facts, a
// hit leads to a question about the stored ones, and the reply to either becomes the final answer.
TEST(RehearsalScripts, NewsWatcher) {
  auto plan = [](std::vector<ChatMsg> m) { return rh::plan(to("news-watcher", std::move(m))); };
  const ChatMsg ask{"user", {rh::text("[from @mayor] Gather facts about Kilns for a post.")}};
  auto b = plan({ask});
  EXPECT_EQ(call_of(b).input, (Json{{"query", "Kilns"}}));
  const std::string facts = "- Kilns is the subject the human asked about.\n- The rehearsal model has no real knowledge; "
                            "connect a provider for real research.\n- News-watcher would normally fetch pages you give "
                            "it and summarise them here.";
  b = plan({ask, result("library_search", "")});
  EXPECT_EQ(call_of(b).name, "library_file");
  EXPECT_EQ(call_of(b).input, (Json{{"title", "Facts: Kilns"}, {"body", facts}, {"tags", "kilns, facts"}}));
  b = plan({ask, result("library_search", "no notes match")});
  EXPECT_EQ(call_of(b).name, "library_file");
  b = plan({ask, result("library_search", "#3 Facts: Kilns")});
  EXPECT_EQ(call_of(b).input, (Json{{"question", "Key facts about Kilns"}}));
  // The answer is the fact list made anew from the topic, not the tool's "filed #4", because the
  // mayor needs the facts themselves.
  b = plan({ask, result("library_file", "filed #4")});
  EXPECT_EQ(text_of(b), facts);
  // Lines that start with a dash are kept and the prose around them is dropped; when there are
  // none, as in the next case, the reply goes through whole.
  b = plan({ask, result("bookkeeper", "Intro\n- one\n- two\nend")});
  EXPECT_EQ(text_of(b), "- one\n- two");
  b = plan({ask, result("bookkeeper", "no list")});
  EXPECT_EQ(text_of(b), "no list");
  b = plan({ask, result("web_fetch", "page")});
  EXPECT_EQ(text_of(b), "page");
}

TEST(RehearsalScripts, NewsmakerAndFallback) {
  auto b = rh::plan(to("newsmaker", {human("ideas about Kilns")}));
  EXPECT_EQ(text_of(b), "Three posts for the board:\n\n1. Kilns is the subject the human asked about.\n2. The rehearsal "
                        "model has no real knowledge; connect a provider for real research.\n3. News-watcher would "
                        "normally fetch pages you give it and summarise them here.");
  // Facts given in the request replace the general ones, and a list shorter than three is repeated
  // until the three places are filled.
  b = rh::plan(to("newsmaker", {{"user", {rh::text("x Facts:\n- only one")}}}));
  EXPECT_EQ(text_of(b), "Three posts for the board:\n\n1. only one\n2. only one\n3. only one");
  b = rh::plan(to("newsmaker", {human("x"), result("shell", "out")}));
  EXPECT_EQ(text_of(b), "out");

  // Again the capital leads to the fallback, which shows the name in upper case and quotes 200 of
  // the 250 letters.
  b = rh::plan(to("Mayor", {human(std::string(250, 'w'))}));
  EXPECT_EQ(text_of(b), "(rehearsal) MAYOR received: \"" + model::clip(std::string(250, 'w'), 200) +
                            "\". Give me a real model in the Inspector to do actual work.");
  // An unknown agent with a tool result last repeats that result, clipped to 600, and does not
  // quote the request.
  b = rh::plan(to("scribe", {human("x"), result("shell", std::string(700, 'o'))}));
  EXPECT_EQ(text_of(b), model::clip(std::string(700, 'o'), 600));
}

// Counts runs of characters that are not white space, so double spaces and blank lines add
// nothing.
std::size_t words(const std::string& s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    // The cast is needed because isspace is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed.
    bool sp = std::isspace(static_cast<unsigned char>(c));
    if (!sp && !in) ++n;
    in = !sp;
  }
  return n;
}

TEST(RehearsalScripts, ComposePost) {
  // Each fact below has 16 words, so ten of them make 160 and cannot fit a post of 120: some must
  // be left out.
  std::string ten = "Write a 120-word post about Zig. Facts:\n";
  for (int i = 1; i <= 10; ++i)
    ten += "- - Fact number " + std::to_string(i) + " is here with quite a few extra words to pad it out nicely.\n";
  const std::string post = rh::compose_post(ten, "Zig");
  EXPECT_TRUE(post.starts_with("Zig: small engine, big ideas\n\nIf you have been circling Zig and wondering"));
  // The "is" after the number keeps "Fact number 10" from matching.
  EXPECT_NE(post.find("Fact number 1 is"), std::string::npos);
  EXPECT_EQ(post.find("Fact number 8"), std::string::npos);
  // The title is not part of the word budget, so the count starts after the first blank line.
  const std::string body = post.substr(post.find("\n\n") + 2);
  // Allows 25 words over the 120 asked for, since the post is made of whole sentences.
  EXPECT_LE(words(body), 145u);
  EXPECT_EQ(body.back(), '.');

  // No facts and no Bevy: the three generic facts; the fixed sentences stay.
  const std::string generic = rh::compose_post("write about kilns", "kilns");
  EXPECT_TRUE(generic.starts_with("Kilns: small engine, big ideas\n\n"));
  // Inside the text the topic keeps the case it was given in, while the title above capitalises
  // it. The first two facts stand side by side here; the third follows its own fixed sentence
  // below.
  EXPECT_NE(generic.find("yes. kilns is the subject the human asked about. The rehearsal model"), std::string::npos);
  EXPECT_NE(generic.find("That design is the quiet heart of it. News-watcher would normally"), std::string::npos);
  EXPECT_NE(generic.find("\n\nIt also goes where you go. "), std::string::npos);
  EXPECT_NE(generic.find("\n\nNone of this is finished. "), std::string::npos);
}

}  // namespace
