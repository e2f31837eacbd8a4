#pragma once
// Damage done to SQLite files the way a failing flash chip or a torn write does it, for the
// tests of damaged ping stores.
#include <string>

namespace quorvel::testing {

/// Copies the write-ahead log of a ping store into its file and removes the log, so that the
/// file alone holds every row (damage done to the file then reaches them).
void checkpointIntoFile(const std::string& path);

/// Overwrites the whole page of the database file that holds `marker` (the first page that
/// does, never the header page) with junk. SQLite then opens the file and writes to other
/// pages, but every statement that reads this page fails with SQLITE_CORRUPT. Returns the
/// 1-based page number, 0 when no page (past the first) holds the marker.
long damageDatabasePageHolding(const std::string& path, const std::string& marker);

/// Overwrites the file's 100-byte header: the file is no database any more.
bool damageDatabaseHeader(const std::string& path);

} // namespace quorvel::testing
