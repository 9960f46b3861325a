// The schema: every table, index, full-text index and trigger, created by ten batches that only
// add what is missing.
#include "store/db.hpp"
#include "store/migrate.hpp"

#include <array>
#include <span>

namespace tolvet::db {

namespace {

// What every connection needs, whatever the file's schema: the log mode (kept in the file) and the
// foreign-key checks (kept per connection).
constexpr const char* kConnection = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
)SQL";

// Only three columns declare a parent: `agents.tolvet_id`, `sessions.agent_id` and
// `messages.session_id`. Other ids are plain numbers that SQLite does not check. `roads`,
// `traffic` and `road_levels` expect the smaller id in `a`; the tables do not enforce it, and
// (5,2) beside (2,5) would count as two pairs. `library_fts` keeps no copy of the notes, so its
// 'delete' command must be given the same text that was indexed, or stale words stay behind.
// Without AUTOINCREMENT, the id of a deleted newest row can be given out again.
constexpr const char* kBatch1 = R"SQL(
CREATE TABLE IF NOT EXISTS tolvets (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  x REAL NOT NULL DEFAULT 0,
  z REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agents (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL REFERENCES tolvets(id),
  slug TEXT NOT NULL,
  role TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT NOT NULL,
  temperature REAL,
  effort TEXT,
  tools TEXT NOT NULL,
  plot INTEGER NOT NULL,
  is_mayor INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  removed_at TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL REFERENCES agents(id),
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  agent_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  peer TEXT,
  text TEXT NOT NULL,
  blocks TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS notes (
  agent_id INTEGER PRIMARY KEY,
  body TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS library (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  tags TEXT NOT NULL,
  author TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS library_fts USING fts5(title, body, tags, content='library', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS library_ai AFTER INSERT ON library BEGIN
  INSERT INTO library_fts(rowid, title, body, tags) VALUES (new.id, new.title, new.body, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS library_ad AFTER DELETE ON library BEGIN
  INSERT INTO library_fts(library_fts, rowid, title, body, tags) VALUES ('delete', old.id, old.title, old.body, old.tags);
END;
CREATE TABLE IF NOT EXISTS petitions (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  agent_id INTEGER,
  kind TEXT NOT NULL,
  ask TEXT NOT NULL,
  detail TEXT NOT NULL,
  status TEXT NOT NULL,
  reply TEXT,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  tolvet_id INTEGER NOT NULL,
  model TEXT NOT NULL,
  tokens_in INTEGER NOT NULL,
  tokens_out INTEGER NOT NULL,
  cost REAL NOT NULL,
  ms INTEGER NOT NULL,
  day TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS calls_day ON calls(day);
CREATE TABLE IF NOT EXISTS roads (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS traffic (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS road_levels (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  level INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS stock (
  tolvet_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, resource)
);
CREATE TABLE IF NOT EXISTS buildings (
  tolvet_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, kind)
);
CREATE TABLE IF NOT EXISTS landmark_progress (
  tolvet_id INTEGER NOT NULL,
  landmark TEXT NOT NULL,
  resource TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, landmark, resource)
);
CREATE TABLE IF NOT EXISTS finds (
  tolvet_id INTEGER NOT NULL,
  find TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (tolvet_id, find)
);
CREATE TABLE IF NOT EXISTS connectors (
  name TEXT PRIMARY KEY,
  base_url TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plantings (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  growth INTEGER NOT NULL DEFAULT 0,
  planted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_escrow (
  offer_id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  goods TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_receipts (
  offer_id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  goods TEXT NOT NULL,
  construction INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS carts (
  id INTEGER PRIMARY KEY,
  from_tolvet INTEGER NOT NULL,
  to_tolvet INTEGER NOT NULL,
  goods TEXT NOT NULL,
  left_at INTEGER NOT NULL,
  arrives_at INTEGER NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS connector_log (
  id INTEGER PRIMARY KEY,
  connector TEXT NOT NULL,
  action TEXT NOT NULL,
  agent TEXT,
  status INTEGER NOT NULL,
  summary TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS day_counts (
  tolvet_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  turns INTEGER NOT NULL DEFAULT 0,
  prompts INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, day)
);
CREATE TABLE IF NOT EXISTS savings (
  tolvet_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  saved REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, day)
);
CREATE TABLE IF NOT EXISTS growth_days (
  tolvet_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (tolvet_id, day)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS earnings (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  after_message INTEGER NOT NULL,
  goods TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  last_seen TEXT,
  revoked_at TEXT,
  push_endpoint TEXT,
  push_p256dh TEXT,
  push_auth TEXT,
  passkey_id TEXT,
  passkey_key TEXT,
  passkey_rp TEXT,
  passkey_count INTEGER NOT NULL DEFAULT 0,
  passkey_setup_until INTEGER
);
CREATE TABLE IF NOT EXISTS pair_codes (
  code_hash TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL,
  used_at TEXT,
  face_id INTEGER NOT NULL DEFAULT 1
);
)SQL";

// `detail` starts as '{}', so a plan added without details still holds a valid JSON object.
// `status` has neither a default nor a CHECK: each insert must name one, and SQLite accepts any
// text, so the spelling is up to the code that writes it. `waiting` and `done_at` are NULL until
// something sets them.
constexpr const char* kBatch2 = R"SQL(
CREATE TABLE IF NOT EXISTS plans (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  what TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  note TEXT NOT NULL DEFAULT '',
  by TEXT NOT NULL,
  status TEXT NOT NULL,
  waiting TEXT,
  created_at TEXT NOT NULL,
  done_at TEXT
);
)SQL";

// Several rules of the engine rest on the keys here. `rewards.source_key` is what lets `Db::award`
// pay once: its INSERT OR IGNORE changes no row for a known key, and it returns 0. The key is
// unique across all settlements, not per settlement. `reward_carry` holds the fraction left over:
// three awards of 0.4 leave 0.4, then 0.8, then pay 1 and leave 0.2. A session belongs to at most
// one conversation, and a turn earns at most one row in `coin_awards`. `inbox_origin` includes
// `bytes`, so the bytes waiting from one origin can be summed from the index alone.
constexpr const char* kBatch3 = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  instructions TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  session_id INTEGER NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  model TEXT,
  temporary INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  conversation_id INTEGER,
  agent_id INTEGER NOT NULL,
  origin TEXT NOT NULL,
  status TEXT NOT NULL,
  reference_model TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS turns (
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  parent_turn_id INTEGER,
  status TEXT NOT NULL,
  credited REAL NOT NULL DEFAULT 0,
  boot TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS turns_task ON turns(task_id);
CREATE TABLE IF NOT EXISTS milestones (
  id INTEGER PRIMARY KEY,
  turn_id INTEGER NOT NULL,
  label TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1,
  done_at TEXT
);
CREATE TABLE IF NOT EXISTS rewards (
  source_key TEXT PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  amount REAL NOT NULL,
  turn_id INTEGER,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reward_carry (
  tolvet_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  carry REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, resource)
);
CREATE TABLE IF NOT EXISTS coin_awards (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  task_id INTEGER NOT NULL,
  turn_id INTEGER NOT NULL UNIQUE,
  coins REAL NOT NULL,
  basis TEXT NOT NULL,
  status TEXT NOT NULL,
  saved REAL NOT NULL,
  created_at TEXT NOT NULL,
  final_by TEXT NOT NULL,
  final_at TEXT
);
CREATE TABLE IF NOT EXISTS paused_work (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  task_id INTEGER,
  origin TEXT NOT NULL,
  text TEXT NOT NULL,
  chain TEXT NOT NULL DEFAULT '[]',
  resumes INTEGER NOT NULL DEFAULT 0,
  boot TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  origin TEXT NOT NULL,
  text TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS inbox_origin ON inbox(origin, bytes);
CREATE TABLE IF NOT EXISTS road_prints (
  from_id INTEGER NOT NULL,
  to_id INTEGER NOT NULL,
  print TEXT NOT NULL,
  PRIMARY KEY (from_id, to_id, print)
);
CREATE TABLE IF NOT EXISTS grants (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  boot TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)SQL";

// `construction` is keyed by the settlement, so each has at most one row and a second plain INSERT
// fails until the first is gone. That key is also the rowid: an insert that leaves `tolvet_id` out
// gets a made-up number instead of an error, so it must always be given. `placement_id` is not a
// declared reference, so removing a placement does not touch the row that names it. `reserves`
// keeps a fixed amount and a percentage side by side, both 0 by default. `terrain_zones` has no
// settlement column: its zones are common to all.
constexpr const char* kBatch4 = R"SQL(
CREATE TABLE IF NOT EXISTS construction (
  tolvet_id INTEGER PRIMARY KEY,
  thing TEXT NOT NULL,
  placement_id INTEGER,
  started_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS placements (
  id INTEGER PRIMARY KEY,
  tolvet_id INTEGER NOT NULL,
  thing TEXT NOT NULL,
  agent_id INTEGER,
  x REAL NOT NULL,
  z REAL NOT NULL,
  rot REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS placements_tolvet ON placements(tolvet_id);
CREATE TABLE IF NOT EXISTS reserves (
  tolvet_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  fixed INTEGER NOT NULL DEFAULT 0,
  percent REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (tolvet_id, resource)
);
CREATE TABLE IF NOT EXISTS terrain_zones (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  x REAL NOT NULL,
  z REAL NOT NULL,
  r REAL NOT NULL
);
)SQL";

// The index is not unique, so one anchor in a session can have several rows, told apart by `id`.
// It serves a search by session, or by session and anchor together; a search by anchor alone would
// read the whole table. `messages` is a single text value, so changing one message in it means
// writing the whole value again.
constexpr const char* kBatch5 = R"SQL(
CREATE TABLE IF NOT EXISTS alternatives (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  anchor INTEGER NOT NULL,
  messages TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS alternatives_at ON alternatives(session_id, anchor);
)SQL";

// `text` may be NULL, which readers must keep apart from an empty text. `conversation_id` and
// `agent_id` are not declared references, so deleting a conversation leaves its rows here unless
// the code removes them as well. There is no index beside the primary key, so finding the
// attachments of one conversation scans the table.
constexpr const char* kBatch6 = R"SQL(
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  text TEXT,
  created_at TEXT NOT NULL
);
)SQL";

// `position` is a real number so that an entry can be moved by changing one row: between 1 and 2
// it gets 1.5, then 1.25 between 1 and 1.5, and no other row is renumbered. A double runs out of
// room after about fifty such halvings in the same gap. Equal positions are allowed, so a stable
// order needs `id` as a second sort key.
constexpr const char* kBatch7 = R"SQL(
CREATE TABLE IF NOT EXISTS queue (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  position REAL NOT NULL,
  status TEXT NOT NULL,
  answer TEXT,
  created_at TEXT NOT NULL,
  done_at TEXT
);
)SQL";

// A share that ends can be marked in `revoked_at` and keep its row, so a query for the shares in
// force has to ask for `revoked_at IS NULL`. The index puts `to_project` first and the mark
// second, which answers that question for a receiving project directly. It does not help a search
// by `from_project`.
constexpr const char* kBatch8 = R"SQL(
CREATE TABLE IF NOT EXISTS context_shares (
  id INTEGER PRIMARY KEY,
  from_project INTEGER NOT NULL,
  to_project INTEGER NOT NULL,
  mode TEXT NOT NULL,
  items TEXT NOT NULL,
  snapshot TEXT,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS context_shares_to ON context_shares(to_project, revoked_at);
)SQL";

// Trades whose service call has not told how it ended: at most one acceptance of an offer at a time.
constexpr const char* kBatch9 = R"SQL(
CREATE TABLE IF NOT EXISTS trade_pending (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  tolvet_id INTEGER NOT NULL,
  offer_id INTEGER NOT NULL DEFAULT 0,
  friend TEXT NOT NULL DEFAULT '',
  paid TEXT NOT NULL,
  gets TEXT NOT NULL,
  boot TEXT NOT NULL,
  unsure INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS trade_pending_accept ON trade_pending(offer_id) WHERE kind='accept';
)SQL";

// Substring search: every run of three characters of each message (its text and blocks) and each
// library note (title and body), case folded, and only which rows hold it. A search looks its runs
// up here and checks the few rows found. Rows of more than 32,768 characters are left out (indexing
// one takes long, and a search reads those few whole through the partial indexes `*_large`). The
// rows stored before these indexes existed are indexed once by the migration
// (`index_search_grams`).
constexpr const char* kBatch10 = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS message_grams USING fts5(text, blocks, content='messages', content_rowid='id', tokenize='trigram', detail='none', columnsize=0);
CREATE TRIGGER IF NOT EXISTS message_grams_ai AFTER INSERT ON messages
WHEN length(new.text) + length(new.blocks) <= 32768 BEGIN
  INSERT INTO message_grams(rowid, text, blocks) VALUES (new.id, new.text, new.blocks);
END;
CREATE TRIGGER IF NOT EXISTS message_grams_ad AFTER DELETE ON messages
WHEN length(old.text) + length(old.blocks) <= 32768 BEGIN
  INSERT INTO message_grams(message_grams, rowid, text, blocks) VALUES ('delete', old.id, old.text, old.blocks);
END;
CREATE TRIGGER IF NOT EXISTS message_grams_au AFTER UPDATE OF id, text, blocks ON messages BEGIN
  INSERT INTO message_grams(message_grams, rowid, text, blocks)
  SELECT 'delete', old.id, old.text, old.blocks WHERE length(old.text) + length(old.blocks) <= 32768;
  INSERT INTO message_grams(rowid, text, blocks)
  SELECT new.id, new.text, new.blocks WHERE length(new.text) + length(new.blocks) <= 32768;
END;
CREATE INDEX IF NOT EXISTS messages_large ON messages(id) WHERE length(text) + length(blocks) > 32768;
CREATE VIRTUAL TABLE IF NOT EXISTS note_grams USING fts5(title, body, content='library', content_rowid='id', tokenize='trigram', detail='none', columnsize=0);
CREATE TRIGGER IF NOT EXISTS note_grams_ai AFTER INSERT ON library
WHEN length(new.title) + length(new.body) <= 32768 BEGIN
  INSERT INTO note_grams(rowid, title, body) VALUES (new.id, new.title, new.body);
END;
CREATE TRIGGER IF NOT EXISTS note_grams_ad AFTER DELETE ON library
WHEN length(old.title) + length(old.body) <= 32768 BEGIN
  INSERT INTO note_grams(note_grams, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
END;
CREATE TRIGGER IF NOT EXISTS note_grams_au AFTER UPDATE OF id, title, body ON library BEGIN
  INSERT INTO note_grams(note_grams, rowid, title, body)
  SELECT 'delete', old.id, old.title, old.body WHERE length(old.title) + length(old.body) <= 32768;
  INSERT INTO note_grams(rowid, title, body)
  SELECT new.id, new.title, new.body WHERE length(new.title) + length(new.body) <= 32768;
END;
CREATE INDEX IF NOT EXISTS library_large ON library(id) WHERE length(title) + length(body) > 32768;
)SQL";

// Substring search of the messages too long for `message_grams`: their text in overlapping pieces
// (`db::text_pieces`), each piece's runs of three characters indexed as above. A search looks its
// runs up here and checks the few pieces found, never reading a long message whole. The messages
// stored before these tables existed are cut into pieces once by the migration
// (`index_message_pieces`).
constexpr const char* kBatch11 = R"SQL(
CREATE TABLE IF NOT EXISTS message_pieces (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS message_pieces_message ON message_pieces(message_id);
CREATE VIRTUAL TABLE IF NOT EXISTS piece_grams USING fts5(text, content='message_pieces', content_rowid='id', tokenize='trigram', detail='none', columnsize=0);
CREATE TRIGGER IF NOT EXISTS piece_grams_ai AFTER INSERT ON message_pieces BEGIN
  INSERT INTO piece_grams(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS piece_grams_ad AFTER DELETE ON message_pieces BEGIN
  INSERT INTO piece_grams(piece_grams, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS message_pieces_ai AFTER INSERT ON messages
WHEN length(new.text) + length(new.blocks) > 32768 BEGIN
  INSERT INTO message_pieces(message_id, text) SELECT new.id, value FROM json_each(text_pieces(new.text));
END;
CREATE TRIGGER IF NOT EXISTS message_pieces_ad AFTER DELETE ON messages
WHEN length(old.text) + length(old.blocks) > 32768 BEGIN
  DELETE FROM message_pieces WHERE message_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS message_pieces_au AFTER UPDATE OF id, text, blocks ON messages BEGIN
  DELETE FROM message_pieces WHERE message_id = old.id;
  INSERT INTO message_pieces(message_id, text)
  SELECT new.id, value FROM json_each(text_pieces(new.text)) WHERE length(new.text) + length(new.blocks) > 32768;
END;
)SQL";

// The time of each message too long for `message_grams`, beside its id: a search that finds one
// through its pieces reads its time here. Read from the row, the time comes after the text and its
// blocks, and reaching it walks every page the two are stored on.
constexpr const char* kBatch12 = R"SQL(
CREATE INDEX IF NOT EXISTS messages_large_time ON messages(id, created_at) WHERE length(text) + length(blocks) > 32768;
)SQL";

// The order is the order of creation: the triggers and indexes of `kBatch10` to `kBatch12` are put
// on `messages` and `library`, which `kBatch1` must have created. A new batch takes effect only
// once it is listed here; the array's size follows by itself. The limit of 32768 characters is
// written out in each of those three batches and must stay the same in all: a message of 32768
// goes to `message_grams`, one of 32769 to `message_pieces`. Changed in one place only, some
// messages would be indexed twice or not at all.
constexpr std::array kBatches = {kBatch1, kBatch2, kBatch3, kBatch4,  kBatch5,  kBatch6,
                                 kBatch7, kBatch8, kBatch9, kBatch10, kBatch11, kBatch12};

}  // namespace

// Call it on each new connection, outside a transaction: SQLite ignores a change of `foreign_keys`
// while one is open, and cannot switch to WAL inside one. Without it the REFERENCES clauses are
// only text, and a session could be stored for an agent that does not exist.
void configure_connection(Db& db) { db.exec(kConnection); }

// Can run on a new file as well as on one in use, since every statement says IF NOT EXISTS. That
// test looks at the name alone: a table, index or trigger that already exists keeps its old
// definition, so a column or condition edited in the text above never reaches an existing file by
// this path. Such a change needs its own migration step, for instance ALTER TABLE, or dropping and
// creating the trigger again.
void create_schema(Db& db) {
  // No transaction is opened here. If a batch fails and the caller holds none, the statements
  // before it stay in place, and a later run adds what is still missing. The triggers on
  // `messages` call `text_pieces`, which is not an SQLite built-in, so a connection needs it
  // registered before it writes messages.
  for (const char* batch : kBatches) db.exec(batch);
}

// The same texts in the order `create_schema` runs them, without the connection settings. The span
// points at constants that live as long as the program, so a caller may keep it and has nothing to
// free.
std::span<const char* const> schema_batches() { return kBatches; }

}  // namespace tolvet::db
