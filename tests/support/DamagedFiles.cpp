/*
 * Damages SQLite database files on disk for tests. Each damaging call first checkpoints the
 * write-ahead log into the main file through a separate connection, then overwrites bytes in place
 * through a plain file stream. Page damage searches the raw bytes for a marker string, maps the
 * match offset to a page using the page size read from the header, and overwrites that whole page.
 */
#include "DamagedFiles.h"

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace quorvel::testing {

namespace {

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool overwrite(const std::string& path, long offset, long length) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return false;
    file.seekp(offset);
    const std::string junk(static_cast<size_t>(length), '\xA5');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    return static_cast<bool>(file);
}

} // namespace

void checkpointIntoFile(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);   // the last connection to close removes the log
}

long damageDatabasePageHolding(const std::string& path, const std::string& marker) {
    checkpointIntoFile(path);
    const std::vector<char> bytes = readAll(path);
    // A file shorter than the 100-byte header, or an empty marker, damages nothing and returns 0.
    if (bytes.size() < 100 || marker.empty()) return 0;
    // The page size is a big-endian number at offset 16; 1 stands for 65536.
    long pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512) return 0;
    const std::string content(bytes.begin(), bytes.end());
    // The search starts at offset pageSize, so page 0 is never matched. With 4096-byte pages, a
    // match at 9000 lies on page 9000/4096 = 2 (0-based), so bytes 8192 to 12287 are overwritten
    // and 3 is returned.
    for (size_t at = content.find(marker, static_cast<size_t>(pageSize)); at != std::string::npos;
         at = content.find(marker, at + 1)) {
        const long page = static_cast<long>(at) / pageSize;
        if (page == 0) continue;
        // If the page cannot be overwritten (the file does not open, or a write fails), the result
        // is 0, the same as no match.
        return overwrite(path, page * pageSize, pageSize) ? page + 1 : 0;
    }
    return 0;
}

bool damageDatabaseHeader(const std::string& path) {
    checkpointIntoFile(path);
    return overwrite(path, 0, 100);
}

} // namespace quorvel::testing
