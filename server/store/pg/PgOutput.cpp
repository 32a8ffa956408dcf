// A run's output while it runs: appended in pieces, each written once, the oldest dropped whole once the
// bound is passed. A piece may begin before output_dropped (the first kept byte): its bytes before that
// are skipped where it is read (pg::outputPieces), so no piece is ever written again. The run's end puts
// the kept part in the run's row (finishRun) and the pieces go.
#include "server/store/pg/PgConnection.h"

namespace zarnexd {

void PgStore::appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes)
{
    if (chunk.empty())
        return;
    const auto size = static_cast<std::int64_t>(chunk.size());
    const auto max = static_cast<std::int64_t>(maxBytes);
    if (size > max)
        chunk.remove_prefix(static_cast<std::size_t>(size - max)); // only its end can be kept
    const pqxx::binarystring bytes(chunk.data(), chunk.size());
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // Locked until the commit, so pieces of one run are added one after the other.
        auto row = w.exec_params("SELECT output_dropped, octet_length(output), (SELECT max(from_byte + "
                                 "octet_length(bytes)) FROM run_output WHERE run_id = $1) FROM runs WHERE id = $1 AND "
                                 "status = 'running' FOR UPDATE",
                                 runId);
        if (row.empty())
            return; // an ended run takes no more
        const auto dropped = row[0][0].as<std::int64_t>();
        const auto inRow = row[0][1].as<std::int64_t>();
        const auto end = row[0][2].is_null() ? dropped + inRow : row[0][2].as<std::int64_t>();
        if (inRow > 0) {
            // Output kept in the row itself (by a server before pieces) becomes the first piece.
            w.exec_params("INSERT INTO run_output (run_id, from_byte, bytes) SELECT id, output_dropped, output "
                          "FROM runs WHERE id = $1",
                          runId);
            w.exec_params("UPDATE runs SET output = ''::bytea WHERE id = $1", runId);
        }
        w.exec_params("INSERT INTO run_output (run_id, from_byte, bytes) VALUES ($1, $2, $3)", runId,
                      end + size - static_cast<std::int64_t>(chunk.size()), bytes);
        if (const std::int64_t cut = end + size - max; cut > dropped) {
            w.exec_params("DELETE FROM run_output WHERE run_id = $1 AND from_byte + octet_length(bytes) <= $2", runId,
                          cut);
            w.exec_params("UPDATE runs SET output_dropped = $1 WHERE id = $2", cut, runId);
        }
        w.commit();
    });
}

std::optional<RunOutput> PgStore::runOutput(std::int64_t runId, std::int64_t from)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<RunOutput> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT status, output_dropped, substring(output FROM (least(greatest($1::bigint - "
                               "output_dropped, 0), 2147483646) + 1)::integer) || " +
                                   pg::outputPieces("runs", "$1::bigint") + " FROM runs WHERE id = $2",
                               from, runId);
        if (r.empty())
            return std::nullopt;
        RunOutput o;
        o.status = statusFrom(pg::str(r[0][0]));
        o.droppedBytes = r[0][1].as<std::int64_t>();
        o.bytes = pqxx::binarystring(r[0][2]).str();
        return o;
    });
}

} // namespace zarnexd
