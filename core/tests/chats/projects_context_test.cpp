/*
 * Checks projects, the chats inside them, and the context one project shares with another. A share
 * holds a list of conversations, notes and attachments, either as a text copy taken at once or as
 * a live link read again for each message. When an agent in the receiving project gets a message,
 * the shared text is appended if it differs from what that session last got, and a fingerprint
 * kept per session decides this. The tests walk through creating and listing, each refusal, how
 * items are shown, the first, changed and withdrawn notices, and the length limits.
 */
#include "base/error.hpp"
#include "chat_turns.hpp"
#include "chats/context.hpp"
#include "chats/projects.hpp"
#include "chats/sessions.hpp"
#include "store/work.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// These texts are compared to the letter. A message comes out as the human's text, then kFirst or
// kChanged, then the shared block, then kEnd.
const std::string kFirst = "\n\n[Context the human shared with this project from other projects. Use it where it helps.]\n";
const std::string kChanged =
    "\n\n[The context shared with this project has changed. This replaces what was shared before; anything no longer "
    "here is withdrawn.]\n";
// Stands alone after the human's text: there is no block to close, so kEnd doesn't follow it.
const std::string kWithdrawn =
    "\n\n[The context other projects shared with this one has been withdrawn. Don't use it any more.]";
const std::string kEnd = "\n[End of shared context]";

// Gives the tests the town of the base fixture's agent and its General project, plus shortcuts
// that write straight to the store for states that are awkward to reach otherwise.
class Projects : public ChatTurnsTest {
 protected:
  void SetUp() override {
    ChatTurnsTest::SetUp();
    town = engine().db()->agent(agent).tolvet_id;
    general = engine().db()->general_project(town);
  }
  std::int64_t make(const std::string& name) { return chats::create_project(engine(), name); }
  // Puts a project under a town id well away from the fixture's own, to test sharing across towns.
  // The new id must be read before anything else is inserted.
  std::int64_t other_town_project() {
    auto db = engine().db();
    db->run("INSERT INTO projects(tolvet_id, name, created_at) VALUES(?,?,?)", town + 50, "Far", "2026-01-01T00:00:00+00:00");
    return db->last_insert_id();
  }
  // Archived projects are treated by lookups just like ones that never existed.
  void archive(std::int64_t project) {
    engine().db()->run("UPDATE projects SET archived_at='2026-01-02T00:00:00+00:00' WHERE id=?", project);
  }
  // A chat of the agent in `project` holding the messages (kind, text), left as an ended session.
  std::int64_t chat_in(std::int64_t project, const std::vector<std::pair<std::string, std::string>>& messages,
                       bool temporary = false) {
    // The chat is opened first, so that session() returns the new chat's page and the messages
    // land there.
    const std::int64_t c = chats::new_chat(engine(), agent, project, temporary);
    const std::int64_t page = session();
    // Only the kind "assistant" gets the assistant role; "human", "tool" and "from" are all stored
    // under "user". Whoever reads these messages back has to tell them apart by kind.
    for (const auto& [kind, text] : messages)
      engine().db()->add_message(page, agent, kind == "assistant" ? "assistant" : "user", kind, std::nullopt,
                                 text, {});
    return c;
  }
  // Returns the text of the Error that f throws. ADD_FAILURE is used because FAIL() returns
  // without a value and so can't stand in a function that returns a string.
  std::string refused(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.text();
    }
    ADD_FAILURE() << "not refused";
    return {};
  }
  std::int64_t town = 0;
  std::int64_t general = 0;
};

TEST_F(Projects, ProjectsAreNamedListedAndHoldTheirChats) {
  EXPECT_EQ(refused([&] { make("   "); }), "give the project a name");
  // The name is trimmed before it is cut to 80. The other order would count the two leading spaces
  // and leave 78 letters.
  const std::int64_t garden = make("  " + std::string(100, 'g') + "  ");
  EXPECT_EQ(chats::project_info(engine(), garden), (std::pair<std::int64_t, std::string>{town, std::string(80, 'g')}));
  // Eighty characters, not bytes.
  std::string accents;
  // Each "é" takes two bytes in UTF-8, so the 90 make 180 bytes, and the 80 characters kept are
  // 160. A cut at 80 bytes would leave 40.
  for (int i = 0; i < 90; ++i) accents += "é";
  const std::int64_t accented = make(accents);
  EXPECT_EQ(chats::char_count(chats::project_info(engine(), accented).second), 80u);
  // Names needn't be unique; the id tells two projects apart.
  const std::int64_t twin = make("Twin");
  const std::int64_t twin2 = make("Twin");
  EXPECT_NE(twin, twin2);
  const auto listed = chats::projects(engine());
  // General, the garden, the accented one and the two twins. General comes first.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].first, general);
  EXPECT_EQ(listed[0].second, "General");

  const std::int64_t first = chat_in(garden, {{"human", "hi"}});
  const std::int64_t titled = chat_in(garden, {{"human", "hello"}});
  engine().db()->run("UPDATE conversations SET title='Seeds' WHERE id=?", titled);
  chat_in(garden, {{"human", "secret"}}, true);  // open, and never listed
  const std::string slug = engine().db()->agent(agent).slug;
  const auto in_garden = chats::project_conversations(engine(), garden);
  ASSERT_EQ(in_garden.size(), 2u);
  // The later chat is listed first. A chat without a title of its own is shown as "Chat with @"
  // and the agent's slug.
  EXPECT_EQ(in_garden[0].id, titled);
  EXPECT_EQ(in_garden[0].title, "Seeds");
  EXPECT_EQ(in_garden[1].id, first);
  EXPECT_EQ(in_garden[1].title, "Chat with @" + slug);
  // The whole object is compared, so an added or renamed field would fail here.
  const Json j = in_garden[1];
  EXPECT_EQ(j, (Json{{"id", first}, {"project_id", garden}, {"agent_id", agent}, {"title", "Chat with @" + slug},
                     {"created_at", in_garden[1].created_at}}));

  archive(twin);
  for (const std::int64_t gone : {twin, std::int64_t{999999}}) {
    EXPECT_EQ(refused([&] { chats::project_conversations(engine(), gone); }), "no project #" + std::to_string(gone));
    EXPECT_EQ(refused([&] { chats::project_info(engine(), gone); }), "no project #" + std::to_string(gone));
  }
}

// Listing projects also creates General when the town has none left that isn't archived. The
// second call must return the same id, or each look at the list would add another.
TEST_F(Projects, ASettlementWithoutProjectsGetsGeneralOnce) {
  engine().db()->run("UPDATE projects SET archived_at='2026-01-02T00:00:00+00:00' WHERE tolvet_id=?", town);
  const auto first = chats::projects(engine());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second, "General");
  EXPECT_EQ(chats::projects(engine()), first);
}

// Exactly 20000 characters pass unmarked and the next one brings the cut. The mark is added after
// the limit, so a clipped text is longer than the limit by the length of the mark.
TEST_F(Projects, ClipCountsCharactersAndMarksTheCut) {
  const std::string exact(20000, 'a');
  EXPECT_EQ(context::clip(exact, 20000), exact);
  EXPECT_EQ(context::clip(exact + "b", 20000), exact + "\n[… cut off]");
  EXPECT_EQ(context::clip("ééé", 2), "éé\n[… cut off]");
  EXPECT_EQ(context::clip("", 0), "");
}

TEST_F(Projects, EverySharingRefusalInOrder) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  const std::int64_t far = other_town_project();
  // This chat is in Kitchen, so offering it as Garden's must be refused.
  const std::int64_t kitchen_chat = chat_in(kitchen, {{"human", "soup"}});
  // Sent while the agent's current chat is still the Kitchen one, which is why the last case finds
  // the file outside Garden. Opening the Garden chat first would change that.
  const auto file = send("soup.txt", "recipe");
  const std::int64_t far_note = engine().db()->library_add(town + 50, "Far note", "b", "", "x");
  const std::int64_t temp = chat_in(garden, {{"human", "psst"}}, true);  // still open
  const std::int64_t archived = make("Old");
  archive(archived);

  using Items = std::vector<chats::ShareItem>;
  // Mode, project and empty-list refusals come before items are looked at, so the note with id 1
  // in those rows doesn't have to exist.
  struct Case {
    std::int64_t from, to;
    Items items;
    std::string mode, refusal;
  };
  const Case cases[] = {
      {garden, kitchen, {{"note", 1}}, "copy", "share a snapshot, or ongoing access"},
      {garden, garden, {{"note", 1}}, "snapshot", "choose a different project to share with"},
      {garden, kitchen, {}, "ongoing", "choose something to share"},
      {archived, kitchen, {{"note", 1}}, "ongoing", "no project #" + std::to_string(archived)},
      {garden, 999999, {{"note", 1}}, "ongoing", "no project #999999"},
      {garden, far, {{"note", 1}}, "ongoing", "projects can share only within one village"},
      {garden, kitchen, {{"tune", 3}}, "ongoing", "can't share a tune; share a conversation, note or attachment"},
      {garden, kitchen, {{"conversation", 999999}}, "ongoing", "no conversation #999999"},
      {garden, kitchen, {{"conversation", kitchen_chat}}, "snapshot",
       "conversation #" + std::to_string(kitchen_chat) + " isn't in that project"},
      {garden, kitchen, {{"conversation", temp}}, "snapshot", "a temporary chat can't be shared"},
      {garden, kitchen, {{"note", 999999}}, "ongoing", "no library note #999999"},
      {garden, kitchen, {{"note", far_note}}, "ongoing", "library note #" + std::to_string(far_note) + " is from another village"},
      {garden, kitchen, {{"attachment", 999999}}, "ongoing", "no attachment #999999"},
      {garden, kitchen, {{"attachment", file.id}}, "ongoing",
       "attachment #" + std::to_string(file.id) + " isn't in that project"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused([&] { chats::share_context(engine(), c.from, c.to, c.items, c.mode); }), c.refusal) << c.refusal;
  // No refusal may leave a share behind, not even one that got as far as checking its items.
  EXPECT_EQ(*engine().db()->one<std::int64_t>("SELECT COUNT(*) FROM context_shares"), 0);
  EXPECT_EQ(refused([&] { chats::context_share(engine(), 999999); }), "no such share");
  EXPECT_EQ(refused([&] { chats::revoke_context_share(engine(), 999999); }), "no such share");
}

TEST_F(Projects, SharesShowTheirItemsAndGoneOnes) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  // Messages are trimmed and labelled by kind: "human" reads as Human, while "assistant" and
  // "from" read as Agent. The tool message and the blank reply must leave no line.
  const std::int64_t chat = chat_in(garden, {{"human", "  plant beans \n"},
                                             {"assistant", "Planted.\nTwo rows."},
                                             {"tool", "tool traffic"},
                                             {"from", "@ann says hi"},
                                             {"assistant", "   "}});
  const std::int64_t note = engine().db()->library_add(town, "Beans", "Water daily.", "", "you");
  // A PNG signature followed by zero bytes. Its contents can't go in as text, so the share says so
  // under the file's name instead of dropping the item.
  const auto picture = send("bean.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  const auto plan = send("plan.txt", "rows of ten");
  const std::string slug = engine().db()->agent(agent).slug;
  const std::vector<chats::ShareItem> items = {
      {"conversation", chat}, {"note", note}, {"attachment", picture.id}, {"attachment", plan.id}};

  const chats::ContextShare made = chats::share_context(engine(), garden, kitchen, items, "snapshot");
  // Each item is a heading, its text and a blank line, in the order the items were given. The
  // stored copy keeps the final blank line, which is trimmed off when the text is sent to an
  // agent.
  const std::string expected =
      "### Conversation: Chat with @" + slug + "\nHuman: plant beans\nAgent: Planted.\nTwo rows.\nAgent: @ann says hi\n\n"
      "### Library note: Beans\nWater daily.\n\n"
      "### File: bean.png\n(this file's contents can't be shared as text)\n\n"
      "### File: plan.txt\nrows of ten\n\n";
  EXPECT_EQ(engine().db()->one<std::string>("SELECT snapshot FROM context_shares WHERE id=?", made.id),
            std::optional<std::string>(expected));
  // The column is compared as text, so the order of the keys counts: kind, then id.
  EXPECT_EQ(engine().db()->one<std::string>("SELECT items FROM context_shares WHERE id=?", made.id),
            std::optional<std::string>(R"([{"kind":"conversation","id":)" + std::to_string(chat) +
                                       R"(},{"kind":"note","id":)" + std::to_string(note) +
                                       R"(},{"kind":"attachment","id":)" + std::to_string(picture.id) +
                                       R"(},{"kind":"attachment","id":)" + std::to_string(plan.id) + "}]"));
  const Json j = made;
  EXPECT_EQ(j["from_name"], "Garden");
  EXPECT_EQ(j["to_name"], "Kitchen");
  EXPECT_EQ(j["mode"], "snapshot");
  EXPECT_EQ(j["revoked_at"], nullptr);
  EXPECT_EQ(j["items"][1], (Json{{"kind", "note"}, {"id", note}}));
  EXPECT_EQ(j["labels"], (Json{"Conversation: Chat with @" + slug, "Library note: Beans", "File: bean.png",
                               "File: plan.txt"}));

  // Listing: newest first, only the shares a given project takes part in, revoked ones too.
  const std::int64_t other = make("Other");
  const std::int64_t pantry = make("Pantry");
  const std::int64_t note2 = engine().db()->library_add(town, "Salt", "Keep dry.", "", "you");
  // Neither project here takes part in the first share, so each filtered list below can hold just
  // one of the two.
  const chats::ContextShare second = chats::share_context(engine(), other, pantry, {{"note", note2}}, "ongoing");
  EXPECT_EQ(second.labels, (std::vector<std::string>{"Library note: Salt"}));
  auto ids = [](const std::vector<chats::ContextShare>& list) {
    std::vector<std::int64_t> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  // Without a project all shares are listed. With one, a share matches from either end: Kitchen
  // receives the first, and Other gives the second.
  EXPECT_EQ(ids(chats::context_shares(engine(), std::nullopt)), (std::vector<std::int64_t>{second.id, made.id}));
  EXPECT_EQ(ids(chats::context_shares(engine(), kitchen)), (std::vector<std::int64_t>{made.id}));
  EXPECT_EQ(ids(chats::context_shares(engine(), other)), (std::vector<std::int64_t>{second.id}));
  const chats::ContextShare revoked = chats::revoke_context_share(engine(), second.id);
  ASSERT_TRUE(revoked.revoked_at);
  // An old date is written by hand so that a second revoke which set a new time would be noticed.
  // The first time must stand.
  engine().db()->run("UPDATE context_shares SET revoked_at='2026-01-01T00:00:00+00:00' WHERE id=?", second.id);
  EXPECT_EQ(chats::revoke_context_share(engine(), second.id).revoked_at,
            std::optional<std::string>("2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(ids(chats::context_shares(engine(), pantry)), (std::vector<std::int64_t>{second.id}));

  // A deleted note reads as gone; an archived project by its stand-in name; unreadable items as none.
  engine().db()->run("DELETE FROM library WHERE id=?", note);
  EXPECT_EQ(chats::context_share(engine(), made.id).labels[1], "note #" + std::to_string(note) + " (gone)");
  // Archiving the source also makes its conversation read as gone, although the chat itself hasn't
  // been deleted.
  archive(garden);
  const chats::ContextShare archived = chats::context_share(engine(), made.id);
  EXPECT_EQ(archived.from_name, "(archived project)");
  EXPECT_EQ(archived.labels[0], "conversation #" + std::to_string(chat) + " (gone)");
  // A damaged items column must not break reading the share.
  engine().db()->run("UPDATE context_shares SET items='not json' WHERE id=?", made.id);
  EXPECT_TRUE(chats::context_share(engine(), made.id).items.empty());
}

TEST_F(Projects, AgentsGetTheSharedContextOncePerChange) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  const std::int64_t note = engine().db()->library_add(town, "Beans", "Water daily.", "", "you");
  // The agent has to be in the receiving project, since the shares that apply are those given to
  // the project of its current chat.
  chats::new_chat(engine(), agent, kitchen, false);
  const std::int64_t page = session();
  auto with = [&](const std::string& text) { return chats::with_shared_context(engine(), agent, page, text); };

  // With nothing shared the message passes through untouched and no key is written. The absent key
  // is what later separates "never had any" from "withdrawn".
  EXPECT_EQ(with("hi"), "hi");
  EXPECT_FALSE(engine().db()->kv_get("ctxshare:" + std::to_string(page)));

  const auto live = chats::share_context(engine(), garden, kitchen, {{"note", note}}, "ongoing");
  const std::string shared = "## Shared from the project \"Garden\" (kept up to date)\n\n### Library note: Beans\nWater daily.";
  EXPECT_EQ(with("hi"), "hi" + kFirst + shared + kEnd);
  // The fingerprint covers the shared block alone, without the opening line or kEnd. Sending the
  // same block again is skipped by comparing it.
  EXPECT_EQ(engine().db()->kv_get("ctxshare:" + std::to_string(page)), std::optional(work::fingerprint(shared)));
  EXPECT_EQ(with("again"), "again");

  // An edit of the live note is a change; a snapshot keeps the text it took.
  engine().db()->run("UPDATE library SET body='Water twice.' WHERE id=?", note);
  // The snapshot is taken between two edits: it keeps "Water twice." while the live share goes on
  // to "Water thrice.". Both changes reach the agent in a single notice, because no message was
  // sent in between.
  const auto copy = chats::share_context(engine(), garden, kitchen, {{"note", note}}, "snapshot");
  engine().db()->run("UPDATE library SET body='Water thrice.' WHERE id=?", note);
  const std::string both =
      "## Shared from the project \"Garden\" (kept up to date)\n\n### Library note: Beans\nWater thrice.\n\n"
      "## Shared from the project \"Garden\" (a copy taken when it was shared)\n\n### Library note: Beans\nWater twice.";
  EXPECT_EQ(with("next"), "next" + kChanged + both + kEnd);
  EXPECT_EQ(with("next"), "next");

  // A sharing project that is archived: the snapshot stays, the live items drop out.
  archive(garden);
  const std::string archived =
      "## Shared from the project \"another project\" (kept up to date)\n\n"
      "## Shared from the project \"another project\" (a copy taken when it was shared)\n\n### Library note: Beans\n"
      "Water twice.";
  EXPECT_EQ(with("then"), "then" + kChanged + archived + kEnd);

  chats::revoke_context_share(engine(), live.id);
  chats::revoke_context_share(engine(), copy.id);
  // The notice goes out once. An empty value stays under the key afterwards, so the next message
  // passes through unchanged.
  EXPECT_EQ(with("bye"), "bye" + kWithdrawn);
  EXPECT_EQ(with("bye"), "bye");
  EXPECT_EQ(engine().db()->kv_get("ctxshare:" + std::to_string(page)), std::optional<std::string>(""));
  // A session that never had shared context hears of no withdrawal.
  EXPECT_EQ(chats::with_shared_context(engine(), agent, page + 1000, "hello"), "hello");
}

// Two limits apply, one inside the other: 20000 characters for each item and 60000 for the whole
// block, marks for the inner cuts included.
TEST_F(Projects, TheSharedContextIsCutPerItemAndInAll) {
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  std::vector<chats::ShareItem> items;
  // Each note has its own letter, which shows whose text is cut where. Four notes at 20000 make
  // 80000, so the outer limit is reached as well.
  for (int i = 0; i < 4; ++i)
    items.push_back({"note", engine().db()->library_add(town, "N" + std::to_string(i), std::string(25000, 'a' + i), "", "you")});
  chats::share_context(engine(), garden, kitchen, items, "ongoing");
  chats::new_chat(engine(), agent, kitchen, false);
  const std::string out = chats::with_shared_context(engine(), agent, session(), "go");
  // Assertions, because the substr below takes off both ends by their length and would give
  // nonsense if either were absent.
  ASSERT_TRUE(out.starts_with("go" + kFirst));
  ASSERT_TRUE(out.ends_with(kEnd));
  const std::string shared = out.substr(("go" + kFirst).size(), out.size() - ("go" + kFirst).size() - kEnd.size());
  // Counted in characters, as "…" takes three bytes. The headings use up some of the 60000, so the
  // cut falls inside the third note and the fourth doesn't appear at all.
  EXPECT_EQ(chats::char_count(shared), 60000 + chats::char_count("\n[… cut off]"));
  EXPECT_TRUE(shared.ends_with("\n[… cut off]"));
  // Each note was cut to 20000 characters with its own mark.
  EXPECT_NE(shared.find(std::string(20000, 'a') + "\n[… cut off]\n\n### Library note: N1\n"), std::string::npos);
}

TEST_F(Projects, ARealTurnReadsTheSharedContext) {
  // Set before the message is sent, so that the turn runs for real. The other tests call
  // with_shared_context directly.
  real_turns_ = true;
  const std::int64_t garden = make("Garden");
  const std::int64_t kitchen = make("Kitchen");
  const std::int64_t note = engine().db()->library_add(town, "Beans", "Water daily.", "", "you");
  chats::share_context(engine(), garden, kitchen, {{"note", note}}, "ongoing");
  chats::new_chat(engine(), agent, kitchen, false);
  const std::int64_t page = session();
  tell("what do you know?");
  settle(1);
  // A stored fingerprint is 24 characters long, so this shows that the turn itself added the
  // context. An absent key or the empty value left by a withdrawal would have size 0.
  EXPECT_TRUE(engine().db()->kv_get("ctxshare:" + std::to_string(page)).value_or("").size() == 24);
}

}  // namespace
