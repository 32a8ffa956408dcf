// A run's output while it runs: appended in pieces, each written once, the oldest dropped whole once the
// bound is passed. A piece may begin before output_dropped (the first kept byte): its bytes before that
// are skipped where it is read, so no piece is ever written again. The run's end puts the kept part in the
// run's row (recordEnd) and the pieces go.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>

#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {

void SqliteStore::appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes)
{
    if (chunk.empty())
        return;
    grouped(
        [&] {
            mutex_.assertHeld();
            appendOutput(runId, chunk, static_cast<std::int64_t>(maxBytes));
        },
        {.jobsUntouched = true});
}

void SqliteStore::appendOutput(std::int64_t runId, std::string_view piece, std::int64_t maxBytes)
{
    std::int64_t dropped = 0, inRow = 0, end = 0;
    {
        auto& row = statement("SELECT output_dropped, length(CAST(output AS BLOB)), (SELECT max(from_byte + "
                              "length(bytes)) FROM run_output WHERE run_id = ?1) FROM runs WHERE id = ?1 AND "
                              "status = 'running'");
        row.bind(1, runId);
        const bool running = row.executeStep();
        if (running) {
            dropped = row.getColumn(0).getInt64();
            inRow = row.getColumn(1).getInt64();
            end = row.getColumn(2).isNull() ? dropped + inRow : row.getColumn(2).getInt64();
        }
        row.reset();
        if (!running)
            return; // an ended run takes no more
    }
    if (inRow > 0) {
        // Output kept in the row itself (by a server before pieces) becomes the first piece.
        auto& first = statement("INSERT INTO run_output (run_id, from_byte, bytes) SELECT id, output_dropped, "
                                "CAST(output AS BLOB) FROM runs WHERE id = ?");
        first.bind(1, runId);
        first.exec();
        auto& clear = statement("UPDATE runs SET output = '' WHERE id = ?");
        clear.bind(1, runId);
        clear.exec();
    }
    // Byte positions throughout: the output is any bytes, not necessarily UTF-8 text.
    const auto size = static_cast<std::int64_t>(piece.size());
    if (size > maxBytes)
        piece.remove_prefix(static_cast<std::size_t>(size - maxBytes)); // only its end can be kept
    auto& add = statement("INSERT INTO run_output (run_id, from_byte, bytes) VALUES (?, ?, ?)");
    add.bind(1, runId);
    add.bind(2, end + size - static_cast<std::int64_t>(piece.size()));
    add.bindNoCopy(3, piece.data(), static_cast<int>(piece.size()));
    add.exec();
    const std::int64_t cut = end + size - maxBytes; // the first byte kept from now on
    if (cut <= dropped)
        return;
    auto& old = statement("DELETE FROM run_output WHERE run_id = ? AND from_byte + length(bytes) <= ?");
    old.bind(1, runId);
    old.bind(2, cut);
    old.exec();
    auto& mark = statement("UPDATE runs SET output_dropped = ? WHERE id = ?");
    mark.bind(1, cut);
    mark.bind(2, runId);
    mark.exec();
}

std::optional<RunOutput> SqliteStore::runOutput(std::int64_t runId, std::int64_t from)
{
    ReadLease r(*this);
    // One statement, so one snapshot: the run's row first, then its pieces in order.
    auto& q = r.query("SELECT status, output_dropped, substr(CAST(output AS BLOB), max(?1 - output_dropped, 0) + 1), "
                      "-1 FROM runs WHERE id = ?2 UNION ALL SELECT NULL, NULL, substr(o.bytes, max(max(?1, "
                      "r.output_dropped) - o.from_byte, 0) + 1), o.from_byte FROM run_output o JOIN runs r ON r.id = "
                      "o.run_id WHERE o.run_id = ?2 AND o.from_byte + length(o.bytes) > max(?1, r.output_dropped) "
                      "ORDER BY 4");
    q.bind(1, from);
    q.bind(2, runId);
    if (!q.executeStep() || q.getColumn(3).getInt64() != -1)
        return std::nullopt;
    RunOutput o;
    o.status = statusFrom(q.getColumn(0).getString());
    o.droppedBytes = q.getColumn(1).getInt64();
    do {
        auto bytes = q.getColumn(2);
        if (!bytes.isNull())
            o.bytes.append(static_cast<const char*>(bytes.getBlob()), static_cast<std::size_t>(bytes.getBytes()));
    } while (q.executeStep());
    return o;
}

void SqliteStore::addOutputPieces(ReadLease& r, std::vector<RunRecord>& runs)
{
    if (runs.empty())
        return;
    std::map<std::int64_t, RunRecord*> byId;
    for (auto& run : runs)
        byId[run.id] = &run;
    auto& q = r.query("SELECT o.run_id, substr(o.bytes, max(r.output_dropped - o.from_byte, 0) + 1) FROM run_output o "
                      "JOIN runs r ON r.id = o.run_id WHERE o.run_id BETWEEN ?1 AND ?2 AND r.job_id IS ?3 AND "
                      "o.from_byte + length(o.bytes) > r.output_dropped ORDER BY o.run_id, o.from_byte");
    q.bind(1, byId.begin()->first);
    q.bind(2, byId.rbegin()->first);
    if (runs.front().jobId)
        q.bind(3, runs.front().jobId);
    while (q.executeStep()) {
        auto it = byId.find(q.getColumn(0).getInt64());
        if (it == byId.end())
            continue;
        auto bytes = q.getColumn(1);
        it->second->output.append(static_cast<const char*>(bytes.getBlob()),
                                  static_cast<std::size_t>(bytes.getBytes()));
    }
}

} // namespace zarnexd
