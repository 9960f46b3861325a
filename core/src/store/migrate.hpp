#pragma once

#include <span>
#include <string>

namespace tolvet {
class Db;

namespace db {
// Sets what every connection needs whatever its schema (the log mode, foreign-key checks).
void configure_connection(Db& db);
// Runs the schema batches (every table, index, full-text index and trigger) on a connection.
void create_schema(Db& db);
// The texts of those batches.
std::span<const char* const> schema_batches();

// Brings tables of older layouts up to date: column additions, the old tree table, the seed
// rename, the building cap, the growth rescale, then `economy_v2`, `index_search_grams` and
// `index_message_pieces`. Safe to run on every open.
// With `schema_ready` (see below) the steps that only add or check tables, columns and indexes
// are left out: they would find everything in place.
void migrate(Db& db, bool schema_ready = false);
// Indexes, once, the messages and notes stored before the substring-search indexes existed (rows
// stored since are indexed by their triggers). One transaction.
void index_search_grams(Db& db);
// Cuts, once, the messages too long for the substring-search index and stored before its pieces
// existed into indexed pieces (rows stored since are cut by their triggers). One transaction.
void index_message_pieces(Db& db);
// The one-time refund of the old economy (buildings, trees, tree seeds) into lumber and stone.
void economy_v2(Db& db);

// This program's schema as one text: its batches, added columns and indexes, and the revision of
// the steps that shape them.
std::string schema_print();
// True when the file's schema is the one this program's schema steps left there: the stored mark
// names this program's schema print and the file's schema cookie, which SQLite changes with every
// change of a table, index or trigger by anyone. False when there is no mark or it cannot be read.
bool schema_ready(Db& db);
// Stores the mark after the schema steps ran.
void mark_schema_ready(Db& db);
}  // namespace db

namespace work {
// True when the file holds settlements but has not had the work-ledger migration yet, so a copy
// must be made before the migration runs.
bool needs_backup(Db& db);
// The work-ledger migration: column additions, old road marks, and (once) projects and
// conversations for everything that existed before. `schema_ready` as for `db::migrate`.
void migrate(Db& db, bool schema_ready = false);
}  // namespace work

}  // namespace tolvet
