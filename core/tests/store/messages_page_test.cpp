// The paged reader of a session: pages from the end, from a mark, across deleted rows and between
// sessions, each equal to the same stretch of the whole listing.
#include "base/utf8.hpp"
#include "store/block.hpp"
#include "store/chat_window.hpp"
#include "store/db.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvet {
namespace {

class MessagesPageTest : public testing::StoreTest {
 protected:
  MessagesPageTest() {
    town = db.create_tolvet("Ashford", 0, 0);
    ada = db.create_agent(town, "ada", "scribe", "", "rehearsal", {}, false);
    bob = db.create_agent(town, "bob", "smith", "", "rehearsal", {}, false);
    mine = db.current_session(ada);
    theirs = db.current_session(bob);
    // Ten of ada's messages interleaved with bob's, some with tool blocks and a peer.
    for (int i = 0; i < 10; ++i) {
      const std::string text = "message " + std::to_string(i);
      if (i % 3 == 2)
        db.add_message(mine, ada, "assistant", "assistant", std::nullopt, text,
                       {Block::Text{text}, Block::ToolUse{"t" + std::to_string(i), "send", Json{{"to", "bob"}}}});
      else
        db.add_message(mine, ada, "user", i % 2 ? "from" : "human",
                       i % 2 ? std::optional<std::string>("bob") : std::nullopt, text, {Block::Text{text}});
      db.add_message(theirs, bob, "user", "human", std::nullopt, "other " + std::to_string(i),
                     {Block::Text{"other"}});
    }
  }

  // The stretch of the whole listing the page should equal.
  std::vector<MessageRow> expected(std::optional<std::int64_t> before, std::int64_t limit) {
    std::vector<MessageRow> all = db.messages(mine);
    std::vector<MessageRow> below;
    for (auto& m : all)
      if (!before || m.id < *before) below.push_back(m);
    if (limit <= 0) return {};
    if (static_cast<std::int64_t>(below.size()) > limit) below.erase(below.begin(), below.end() - limit);
    return below;
  }

  std::int64_t town = 0, ada = 0, bob = 0, mine = 0, theirs = 0;
};

TEST_F(MessagesPageTest, PagesEqualTheWholeListingsStretch) {
  const std::vector<MessageRow> all = db.messages(mine);
  ASSERT_EQ(all.size(), 10u);
  struct Case {
    const char* name;
    std::optional<std::int64_t> before;
    std::int64_t limit;
    std::size_t size;
  };
  const Case cases[] = {
      {"last page", std::nullopt, 4, 4},
      {"all of it in one page", std::nullopt, 100, 10},
      {"exactly all", std::nullopt, 10, 10},
      {"one", std::nullopt, 1, 1},
      {"below the fifth", all[4].id, 3, 3},
      {"first page, short", all[2].id, 5, 2},
      {"below the first: nothing", all[0].id, 5, 0},
      {"a mark past the end", all.back().id + 1000, 2, 2},
      {"zero limit", std::nullopt, 0, 0},
      {"negative limit", std::nullopt, -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = db.messages_before(mine, c.before, c.limit);
    EXPECT_EQ(page.size(), c.size);
    EXPECT_EQ(page, expected(c.before, c.limit));
  }
  // The pages read backwards from the end join into the whole listing.
  std::vector<MessageRow> joined;
  std::optional<std::int64_t> mark;
  for (;;) {
    auto page = db.messages_before(mine, mark, 3);
    if (page.empty()) break;
    mark = page.front().id;
    joined.insert(joined.begin(), page.begin(), page.end());
  }
  EXPECT_EQ(joined, all);
  // The tool blocks and the peer come back as written.
  EXPECT_EQ(all[2].blocks.size(), 2u);
  EXPECT_EQ(all[1].peer, std::optional<std::string>("bob"));
}

TEST_F(MessagesPageTest, DeletedRowsAreSkippedAndPagesStayFull) {
  const std::vector<MessageRow> all = db.messages(mine);
  // Remove the newest two and two in the middle.
  for (std::size_t i : {8u, 9u, 4u, 5u}) db.run("DELETE FROM messages WHERE id=?", all[i].id);
  const auto last = db.messages_before(mine, std::nullopt, 3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0].id, all[3].id);
  EXPECT_EQ(last[1].id, all[6].id);
  EXPECT_EQ(last[2].id, all[7].id);
  EXPECT_EQ(last, expected(std::nullopt, 3));
  // A mark on a deleted row reads below it all the same.
  const auto across = db.messages_before(mine, all[5].id, 2);
  ASSERT_EQ(across.size(), 2u);
  EXPECT_EQ(across[0].id, all[2].id);
  EXPECT_EQ(across[1].id, all[3].id);
}

TEST_F(MessagesPageTest, OtherSessionsAndUnreadableBlocks) {
  // Another session's rows never show, and an empty or unknown session has no page.
  for (const auto& m : db.messages_before(theirs, std::nullopt, 100)) EXPECT_EQ(m.session_id, theirs);
  EXPECT_EQ(db.messages_before(theirs, std::nullopt, 100).size(), 10u);
  EXPECT_TRUE(db.messages_before(9999, std::nullopt, 10).empty());
  // A damaged block list reads as no blocks, as in the whole listing.
  const std::int64_t newest = db.messages(mine).back().id;
  db.run("UPDATE messages SET blocks='[{\"type\":' WHERE id=?", newest);
  const auto page = db.messages_before(mine, std::nullopt, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(page[0].blocks.empty());
  EXPECT_EQ(page[0].text, "message 9");
  EXPECT_EQ(page, expected(std::nullopt, 1));
}

TEST_F(MessagesPageTest, TheNewestWindowStopsAtItsCountOrItsBytes) {
  const std::vector<MessageRow> all = db.messages(mine);
  auto ids = [](const std::vector<MessageRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& m : rows) out.push_back(m.id);
    return out;
  };
  auto tail = [&](std::size_t n) {
    return std::vector<MessageRow>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  };
  // Each stored message here is its text (9 bytes) and its blocks as JSON.
  auto size = [&](const MessageRow& m) {
    return static_cast<std::int64_t>(m.text.size()) +
           db.one<std::int64_t>("SELECT length(blocks) FROM messages WHERE id=?", m.id).value();
  };
  struct Case {
    std::int64_t most, bytes;
    std::size_t want;
    bool earlier;
  };
  const std::int64_t last_two = size(all[9]) + size(all[8]);
  const std::vector<Case> cases = {
      {100, 1 << 20, 10, false},     // everything fits
      {10, 1 << 20, 10, false},      // exactly the count
      {4, 1 << 20, 4, true},         // the count
      {100, last_two, 2, true},      // exactly two by bytes
      {100, last_two - 1, 1, true},  // one byte short of two
      {100, 1, 1, true},             // the newest one always, whatever its size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.most) + " messages, " + std::to_string(c.bytes) + " bytes");
    const db::MessageWindow window = db::newest_messages(db, mine, c.most, c.bytes);
    EXPECT_EQ(window.rows, tail(c.want));
    EXPECT_EQ(window.earlier, c.earlier);
  }
  EXPECT_EQ(ids(db::newest_messages(db, theirs, 3, 1 << 20).rows), ids(db.messages_before(theirs, std::nullopt, 3)));
  const db::MessageWindow none = db::newest_messages(db, 9999, 10, 100);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.earlier);
}


// A session written from a pattern: "s" a short message, "H" a long one of the human's (its text
// stored again in its blocks), "T" a long tool result (no text, only blocks).
class ClippedWindowTest : public testing::StoreTest {
 protected:
  static constexpr db::Clip kClip{4000, 255};  // an odd head: the cut falls inside a two-byte letter

  ClippedWindowTest() {
    const std::int64_t town = db.create_tolvet("Ashford", 0, 0);
    agent = db.create_agent(town, "cai", "scribe", "", "rehearsal", {}, false);
    session = db.current_session(agent);
  }

  // A long text of two-byte letters, numbered so that each one differs.
  static std::string long_text(std::size_t n) {
    std::string out = std::to_string(n) + ":";
    while (out.size() < 6000) out += "\xC3\xA9";
    return out;
  }

  // Writes the pattern; the ids of the messages in order.
  std::vector<std::int64_t> write(std::string_view pattern) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == 's') {
        const std::string text = "short " + std::to_string(i);
        ids.push_back(db.add_message(session, agent, "user", "human", std::nullopt, text, {Block::Text{text}}).id);
      } else if (pattern[i] == 'H') {
        const std::string text = long_text(i);
        ids.push_back(db.add_message(session, agent, "user", "human", std::nullopt, text, {Block::Text{text}}).id);
      } else {
        ids.push_back(db.add_message(session, agent, "user", "tool", std::nullopt, "",
                                     {Block::ToolResult{"t", "read_file", long_text(i), false, std::nullopt}})
                          .id);
      }
    }
    return ids;
  }

  std::int64_t stored(std::int64_t id) {
    return db.one<std::int64_t>("SELECT length(CAST(text AS BLOB)) + length(CAST(blocks AS BLOB)) FROM messages WHERE id=?", id)
        .value();
  }
  // What the window shows of a long message, and the size it gives: its text, else its blocks.
  std::string whole(std::int64_t id) {
    return db.one<std::string>("SELECT coalesce(nullif(text, ''), blocks) FROM messages WHERE id=?", id).value();
  }

  std::int64_t agent = 0, session = 0;
};

TEST_F(ClippedWindowTest, ALongMessageShowsItsHeadAndTheOlderOnesStillFit) {
  struct Case {
    const char* pattern;
    std::int64_t most_bytes;
    std::size_t shown;  // the newest so many messages
  };
  const Case cases[] = {
      {"sssH", 2000, 4},          // last
      {"ssHss", 2000, 5},         // in the middle
      {"Hsss", 2000, 4},          // first
      {"HsHsTH", 2000, 6},        // several, one of them a tool result
      {"HHHHHHHHHH", 1000, 3},    // the bytes still bound them: three heads of 255 bytes, not four
      {"ssssssH", 255 + 60, 2},   // the newest head and one short message (41 bytes), not two
      {"H", 1, 1},                // the newest one always
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    db.run("DELETE FROM messages WHERE session_id=?", session);
    const std::vector<std::int64_t> ids = write(c.pattern);
    const std::vector<MessageRow> all = db.messages(session);
    const db::MessageWindow window = db::newest_messages(db, session, 100, c.most_bytes, kClip);
    ASSERT_EQ(window.rows.size(), c.shown);
    EXPECT_EQ(window.earlier, c.shown < ids.size());
    std::int64_t counted = 0;
    std::size_t clipped = 0;
    for (std::size_t k = 0; k < c.shown; ++k) {
      const std::size_t i = ids.size() - c.shown + k;
      const MessageRow& row = window.rows[k];
      ASSERT_EQ(row.id, ids[i]);
      if (c.pattern[i] == 's') {
        EXPECT_EQ(row, all[i]);  // read whole, as the listing reads it
        EXPECT_FALSE(window.clipped.contains(row.id));
        counted += stored(row.id);
        continue;
      }
      ++clipped;
      const std::string text = whole(row.id);
      ASSERT_TRUE(window.clipped.contains(row.id));
      EXPECT_EQ(window.clipped.at(row.id), static_cast<std::int64_t>(text.size()));
      // The head: the first bytes, cut back to a whole letter, with no blocks.
      std::size_t cut = 255;
      while (!utf8::valid(text.substr(0, cut))) --cut;
      if (c.pattern[i] == 'H') {
        EXPECT_EQ(cut, 255 - (255 - std::to_string(i).size() - 1) % 2);
      }
      EXPECT_EQ(row.text, text.substr(0, cut));
      EXPECT_TRUE(utf8::valid(row.text));
      EXPECT_TRUE(row.blocks.empty());
      EXPECT_EQ(row.kind, all[i].kind);
      EXPECT_EQ(row.created_at, all[i].created_at);
      EXPECT_GT(stored(row.id), kClip.above);
      counted += static_cast<std::int64_t>(row.text.size());
    }
    EXPECT_EQ(window.clipped.size(), clipped);
    if (c.shown > 1) {
      EXPECT_LE(counted, c.most_bytes);
    }
  }
}

TEST_F(ClippedWindowTest, PiecesOfAMessageJoinIntoItsWholeText) {
  const std::vector<std::int64_t> ids = write("HT");
  for (std::int64_t id : ids) {
    SCOPED_TRACE(id);
    const std::string text = whole(id);
    std::string joined;
    for (std::int64_t at = 0;; at += 1000) {
      const auto piece = db::message_piece(db, id, at, 1000);
      ASSERT_TRUE(piece);
      EXPECT_EQ(piece->size, static_cast<std::int64_t>(text.size()));
      if (piece->bytes.empty()) break;
      EXPECT_LE(piece->bytes.size(), 1000u);
      joined += piece->bytes;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_FALSE(db::message_piece(db, ids.back() + 100, 0, 10));
}

}  // namespace
}  // namespace tolvet
