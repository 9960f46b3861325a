#pragma once

namespace tolvet {
class Db;

namespace db {
// Brings tables of older layouts up to date: column additions, the old tree table, the seed
// rename, the building cap, the growth rescale, then `economy_v2`. Safe to run on every open.
void migrate(Db& db);
// The one-time refund of the old economy (buildings, trees, tree seeds) into lumber and stone.
void economy_v2(Db& db);
}  // namespace db

namespace work {
// True when the file holds settlements but has not had the work-ledger migration yet, so a copy
// must be made before the migration runs.
bool needs_backup(Db& db);
// The work-ledger migration: column additions, old road marks, and (once) projects and
// conversations for everything that existed before.
void migrate(Db& db);
}  // namespace work

}  // namespace tolvet
