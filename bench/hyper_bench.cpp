// The Hyper API layer and ReadHyper against the engine itself, in one run:
//  - the engine's start-up time;
//  - inserting rows of (big int, double, text, date, timestamp) through the
//    inserter, next to sending the same rows, already encoded, with a raw
//    binary COPY, in one COPY and in one COPY per 1,001 rows;
//  - reading them back through the rowset's chunks, next to a raw
//    COPY (SELECT ...) TO STDOUT of the same query;
//  - ReadHyper through the host into a sink that drops rows.
//
//   bench_hyper [ROWS] [read]   (built into dist/testbin, beside dist/tableau2)
//
// With "read", only the reading figures are measured (for profiling them).

#include "hyperapi.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "tessaril/row_buffer.h"

#include <QFile>
#include <QProcess>

#include "tessaril/graph.h"
#include "tessaril/main_ui.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes over the error: the text is copied into m before the error that holds it is destroyed. A
// null error gives an empty text.
std::string msg(hyper_error_t *e)
{
    std::string m = e ? hyper_error_get_field(e, HYPER_ERROR_FIELD_MESSAGE).value.string : "";
    hyper_error_destroy(e);
    return m;
}

// A null error means success. Otherwise the message goes to stderr and the program ends with code
// 1, so no figures are printed after a failed call.
void check(hyper_error_t *e, const char *what)
{
    if (e) {
        std::fprintf(stderr, "%s: %s\n", what, msg(e).c_str());
        std::exit(1);
    }
}

// Opens the database file on the running engine; mode says whether the file is created. The
// parameters are released here, while the connection belongs to the caller, who must disconnect it
// before closing the instance.
hyper_connection_t *connect(hyper_instance_t *inst, const QString &file, int mode)
{
    hyper_parameters_t *p = nullptr;
    hyper_create_connection_parameters(inst, &p);
    hyper_parameters_set(p, "dbname", file.toUtf8().constData());
    hyper_connection_t *c = nullptr;
    check(hyper_connect(p, &c, mode), "connect");
    hyper_parameters_destroy(p);
    return c;
}

// The five nullable columns shared by all the tables of this benchmark. Their order is a contract:
// the inserter calls, the encoded rows and the CSV lines in main supply values by position, not by
// name.
hyper_table_definition_t *definition(const char *table)
{
    hyper_table_definition_t *d = hyper_create_table_definition(nullptr, "public", table, 0, false);
    hyper_table_definition_add_column(d, "id", HYPER_BIG_INT, 0, nullptr, true);
    hyper_table_definition_add_column(d, "amount", HYPER_DOUBLE, 0, nullptr, true);
    hyper_table_definition_add_column(d, "label", HYPER_TEXT, 0, nullptr, true);
    hyper_table_definition_add_column(d, "day", HYPER_DATE, 0, nullptr, true);
    hyper_table_definition_add_column(d, "at", HYPER_TIMESTAMP, 0, nullptr, true);
    return d;
}

// Writes the label and returns its length. Labels repeat every 100,000 rows: r = 123456 gives
// "customer 23456", 14 characters. The longest has that length too, so it fits both the char
// returned and the 32 bytes that out must offer.
char labelOf(long r, char *out)
{
    return char(std::snprintf(out, 32, "customer %ld", r % 100000));
}

// Appends the bytes of v as they lie in memory. The width follows from the type of the argument,
// which is why callers cast to the exact integer type a column needs.
template <class T> void put(std::string &s, T v)
{
    s.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Seconds for the whole path, from building the graph to the end of its run, so the source's
// making of its texts counts as well. The day and at columns arrive as texts and are converted by
// the two formats in the XML.
double writeThroughHost(const QString &file, long rows, int rowBuffSz)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    g.addAction(new DatedTextSource(rows), 1);
    const QByteArray xml = "<WriteHyper filename='" + file.toUtf8() + "' rowBuffSz='" + QByteArray::number(rowBuffSz) +
                           "' dateFormat='yyyy-MM-dd' dateTimeFormat='yyyy-MM-dd hh:mm:ss'><Date><s>day</s></Date>"
                           "<DateTime><s>at</s></DateTime></WriteHyper>";
    g.addAction(new ActionWriteHyper(XMLNode::parseString(xml, "WriteHyper"), nullptr), 2);
    g.link(1, 0, 2, 0, nullptr);
    // The row count is taken from the statistics of the writing action, so a run that ended early
    // gives no figure.
    if (!g.run() || g.stats(g.action(2)).rowsIn != rows)
        benchFailed("WriteHyper");
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
    const bool readOnly = argc > 2 && std::strcmp(argv[2], "read") == 0;
    // Found relative to the program's own folder, so the benchmark must be started from its place
    // in the dist tree.
    const QString hyperd = QCoreApplication::applicationDirPath() + QStringLiteral("/../tableau2/hyper/hyperd");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.hyper"));

    QElapsedTimer t;
    t.start();
    hyper_parameters_t *ip = nullptr;
    hyper_create_instance_parameters(&ip, true);
    hyper_instance_t *inst = nullptr;
    check(hyper_instance_create(hyperd.toUtf8().constData(), false, ip, &inst), "start");
    // Taken before the first connection, so it holds the start of the engine alone.
    const double startup = t.nsecsElapsed() / 1e9;
    hyper_connection_t *c = connect(inst, file, HYPER_CREATE_AND_REPLACE);

    // Through the inserter.
    hyper_table_definition_t *d = definition("viaLayer");
    check(hyper_create_table(c, d, false), "table");
    // Restarted once the table exists: the figure runs from creating the inserter to the end of
    // the commit.
    t.restart();
    hyper_inserter_t *ins = nullptr;
    check(hyper_create_inserter(c, d, &ins), "inserter");
    hyper_inserter_buffer_t *b = nullptr;
    check(hyper_create_inserter_buffer(ins, d, nullptr, &b), "buffer");
    char label[32];
    const uint32_t day0 = hyper_encode_date({2024, 1, 1});
    // Runs with "read" too, because every reading figure below comes from this table.
    for (long r = 0; r < rows; ++r) {
        hyper_inserter_buffer_add_int64(b, r);
        hyper_inserter_buffer_add_double(b, r * 0.25);
        const int n = labelOf(r, label);
        hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(label), size_t(n));
        // Days stop at 28, so that each month has them all.
        hyper_inserter_buffer_add_date(b, 2024, int16_t(1 + r % 12), int16_t(1 + r % 28));
        // A timestamp is passed as microseconds: whole days times 86,400,000,000 plus the seconds
        // of the day. For r = 400 that is day0 + 35 and 400 s, so 2024-02-05 00:06:40. The cast
        // comes before the product, which would overflow 32 bits.
        hyper_inserter_buffer_add_int64(b, int64_t(day0 + uint32_t(r % 365)) * 86400000000LL + (r % 86400) * 1000000LL);
    }
    // The last rows may still sit in the buffer, so it is flushed before the inserter closes. The
    // true passed to the close commits them.
    check(hyper_inserter_buffer_flush(b), "flush");
    check(hyper_close_inserter(ins, true), "commit");
    hyper_inserter_buffer_destroy(b);
    const double layerInsert = t.nsecsElapsed() / 1e9;

    // The same rows already encoded, with a raw COPY.
    std::string encoded("HPRCPY", 6);
    // With the six letters before them, these zeros make a header of 19 bytes. The batched COPY
    // below sends it again by that length, so the two must agree.
    encoded.append(13, '\0');
    std::vector<size_t> batchStarts; // where each batch of WriteHyper's default size begins
    for (long r = 0; r < (readOnly ? 0 : rows); ++r) {
        // Notes the offset of rows 0, 1001, 2002 and so on; the first is 19, right after the
        // header. 3,000,000 rows give 2,998 batches, the last one of 3 rows.
        if (r % 1001 == 0)
            batchStarts.push_back(encoded.size());
        // A zero byte stands before every value, marking it as not null. Each row repeats the
        // values the inserter was given, so both ways load equal data.
        encoded += '\0';
        put(encoded, int64_t(r));
        encoded += '\0';
        put(encoded, r * 0.25);
        encoded += '\0';
        const int n = labelOf(r, label);
        // A text is its length in four bytes, then its characters without a terminator.
        put(encoded, uint32_t(n));
        encoded.append(label, size_t(n));
        encoded += '\0';
        put(encoded, hyper_encode_date({2024, int16_t(1 + r % 12), int16_t(1 + r % 28)}));
        encoded += '\0';
        put(encoded, int64_t(day0 + uint32_t(r % 365)) * 86400000000LL + (r % 86400) * 1000000LL);
    }
    // Drops the header as well, so the raw COPY sends no data. No batch runs either, since
    // batchStarts then holds nothing but its closing entry.
    if (readOnly)
        encoded.clear();
    hyper_table_definition_t *raw = definition("viaCopy");
    check(hyper_create_table(c, raw, false), "table");
    const QString endpoint = QString::fromUtf8(hyper_instance_get_endpoint_descriptor(inst));
    // Keeps what lies between the first 13 characters and "/domain/". Subtracting 13 turns the
    // position of that marker into a length. The result is the host that libpq and psql connect
    // to.
    const QString sock = endpoint.mid(13, endpoint.indexOf(QStringLiteral("/domain/")) - 13);
    PGconn *pg = PQconnectdb(
        QStringLiteral("host=%1 port=7483 user=tableau_internal_user dbname=%2").arg(sock, file).toUtf8().constData());
    t.restart();
    PGresult *res = PQexec(pg, "COPY \"public\".\"viaCopy\" FROM STDIN WITH (FORMAT hyperbinary)");
    PQclear(res);
    // Slices of 1 MiB, since PQputCopyData takes its length as an int and the rows may exceed
    // that. A slice may end in the middle of a row, because COPY reads the data as one stream.
    for (size_t at = 0; at < encoded.size(); at += 1 << 20)
        PQputCopyData(pg, encoded.data() + at, int(std::min<size_t>(1 << 20, encoded.size() - at)));
    PQputCopyEnd(pg, nullptr);
    res = PQgetResult(pg);
    if (PQresultStatus(res) != PGRES_COMMAND_OK)
        std::fprintf(stderr, "raw copy: %s\n", PQerrorMessage(pg));
    PQclear(res);
    // libpq accepts the next command on this connection once PQgetResult has returned null, so the
    // results are drained inside the timing.
    while ((res = PQgetResult(pg)))
        PQclear(res);
    const double rawInsert = t.nsecsElapsed() / 1e9;

    // The same rows again, one COPY (and so one commit) per 1,001 rows, as
    // WriteHyper commits them at its default rowBuffSz: what the engine's
    // commits cost with no conversion at all.
    hyper_table_definition_t *batched = definition("viaBatches");
    check(hyper_create_table(c, batched, false), "table");
    // A closing entry, so that batch i spans batchStarts[i] to batchStarts[i + 1], the last one
    // included.
    batchStarts.push_back(encoded.size());
    t.restart();
    for (size_t i = 0; i + 1 < batchStarts.size(); ++i) {
        res = PQexec(pg, "COPY \"public\".\"viaBatches\" FROM STDIN WITH (FORMAT hyperbinary)");
        PQclear(res);
        // Each COPY is a stream of its own and needs the header before its rows.
        PQputCopyData(pg, encoded.data(), 19);
        PQputCopyData(pg, encoded.data() + batchStarts[i], int(batchStarts[i + 1] - batchStarts[i]));
        PQputCopyEnd(pg, nullptr);
        res = PQgetResult(pg);
        if (PQresultStatus(res) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "batched copy: %s\n", PQerrorMessage(pg));
        PQclear(res);
        while ((res = PQgetResult(pg)))
            PQclear(res);
    }
    const double batchedInsert = t.nsecsElapsed() / 1e9;

    // Reading back.
    const char *query = "SELECT * FROM \"public\".\"viaLayer\"";
    // The timing takes in the query itself, not just the fetching of its chunks.
    t.restart();
    hyper_rowset_t *rs = nullptr;
    check(hyper_execute_query(c, query, &rs), "query");
    long seen = 0;
    for (;;) {
        hyper_rowset_chunk_t *chunk = nullptr;
        check(hyper_rowset_get_next_chunk(rs, &chunk), "chunk");
        // A null chunk without an error marks the end of the rows.
        if (!chunk)
            break;
        size_t cols, count;
        const uint8_t *const *values;
        const size_t *sizes;
        const int8_t *nulls;
        // Lays out the chunk as pointers, sizes and null flags without decoding a value, so the
        // figure is that of transport and splitting. The pointers must not be used once the chunk
        // is destroyed.
        hyper_rowset_chunk_field_values(chunk, &cols, &count, &values, &sizes, &nulls);
        seen += long(count);
        hyper_destroy_rowset_chunk(chunk);
    }
    hyper_close_rowset(rs);
    const double layerRead = t.nsecsElapsed() / 1e9;

    t.restart();
    res = PQexec(pg, "COPY (SELECT * FROM \"public\".\"viaLayer\") TO STDOUT WITH (FORMAT hyperbinary)");
    PQclear(res);
    long bytes = 0;
    char *buf = nullptr;
    int n;
    // With 0 as its last argument the call waits for data. It returns the length of the piece
    // received, or a negative number at the end or on an error. Each buffer is allocated by libpq
    // and must be given back with PQfreemem.
    while ((n = PQgetCopyData(pg, &buf, 0)) >= 0) {
        bytes += n;
        PQfreemem(buf);
    }
    while ((res = PQgetResult(pg)))
        PQclear(res);
    const double rawRead = t.nsecsElapsed() / 1e9;
    // psql loading the same rows as CSV, into the same engine.
    const QString csv = dir.filePath(QStringLiteral("rows.csv"));
    {
        // Lives in a block of its own, so that its destructor flushes and closes the file before
        // psql opens it.
        QFile f(csv);
        f.open(QIODevice::WriteOnly);
        QByteArray chunk;
        for (long r = 0; r < (readOnly ? 0 : rows); ++r) {
            labelOf(r, label);
            // label is appended as a C string, which works because labelOf leaves a terminator. No
            // value holds a comma or a quote, so none needs quoting.
            chunk += QByteArray::number(qlonglong(r)) + ',' + QByteArray::number(r * 0.25) + ',' + label + ",2024-" +
                     QByteArray::number(1 + r % 12) + '-' + QByteArray::number(1 + r % 28) + ",2024-03-01 10:00:00\n";
            if (chunk.size() > (1 << 20)) {
                f.write(chunk);
                chunk.clear();
            }
        }
        f.write(chunk);
    }
    hyper_table_definition_t *viaCsv = definition("viaCsv");
    check(hyper_create_table(c, viaCsv, false), "table");
    t.restart();
    // Waits for psql to finish, so its start and connection are part of the figure. The arguments
    // go as a list, without a shell, and \copy makes psql itself read the file.
    QProcess::execute(QStringLiteral("psql"),
                      {QStringLiteral("host=%1 port=7483 user=tableau_internal_user dbname=%2").arg(sock, file),
                       QStringLiteral("-q"), QStringLiteral("-c"),
                       QStringLiteral("\\copy \"public\".\"viaCsv\" FROM '%1' WITH (FORMAT csv)").arg(csv)});
    const double csvLoad = t.nsecsElapsed() / 1e9;
    // Both connections end before the instance does, and the instance ends before the host runs
    // below, which use engines of their own.
    PQfinish(pg);
    hyper_disconnect(c);
    hyper_instance_close(inst);
    // Each buffer size writes to a new file, so neither run meets the tables of the other.
    const double small = readOnly ? 0 : writeThroughHost(dir.filePath(QStringLiteral("w1000.hyper")), rows, 1000);
    const double large = readOnly ? 0 : writeThroughHost(dir.filePath(QStringLiteral("w1000000.hyper")), rows, 1000000);

    // ReadHyper through the host (it starts its own engine, included); the
    // best of three, and the same for one row only, which is what starting
    // the engine and the query costs.
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    long readRows = 0;
    // extra is put into the XML as further attributes. Empty, it reads the whole table and must
    // give all rows; otherwise exactly one row is expected, so it has to be a limit of 1.
    auto readHyper = [&](const char *extra) {
        double best = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            t.restart();
            Graph g;
            const QByteArray xml =
                "<ReadHyper fileName='" + file.toUtf8() + "' schemaName='public' tableName='viaLayer' " + extra + "/>";
            g.addAction(new ActionReadHyper(XMLNode::parseString(xml, "ReadHyper"), nullptr), 1);
            auto *sink = new DropSink;
            g.addAction(sink, 2);
            g.link(1, 0, 2, 0, nullptr);
            if (!g.run())
                benchFailed("ReadHyper");
            // Stopped before g goes out of scope: building the graph counts, taking it down does
            // not.
            best = std::min(best, t.nsecsElapsed() / 1e9);
            readRows = sink->rows;
            if (readRows != (*extra ? 1 : rows))
                benchFailed(qPrintable(QStringLiteral("ReadHyper gave %1 rows").arg(readRows)));
        }
        return best;
    };
    const double firstRow = readHyper("limit='1'");
    const double viaHost = readHyper("");

    std::printf("Hyper engine start-up: %.3f s\n", startup);
    std::printf("insert %ld rows (big int, double, text, date, timestamp):\n", rows);
    std::printf("  raw binary COPY:       %.2f s  %6.2f M rows/s\n", rawInsert, rows / rawInsert / 1e6);
    // The percentage is the raw time over this time: 2.0 s raw against 2.5 s here prints 80%.
    std::printf("  through the inserter:  %.2f s  %6.2f M rows/s  (%.0f%% of raw)\n", layerInsert,
                rows / layerInsert / 1e6, 100 * rawInsert / layerInsert);
    std::printf("  raw COPY, a commit per 1001 rows:  %.2f s  %6.2f M rows/s\n", batchedInsert,
                rows / batchedInsert / 1e6);
    // The rows are those counted in the chunks, while the bytes come from the raw COPY of the same
    // query.
    std::printf("read them back (%ld rows, %.0f MB):\n", seen, bytes / 1e6);
    std::printf("  raw COPY TO STDOUT:    %.2f s  %6.2f M rows/s\n", rawRead, rows / rawRead / 1e6);
    std::printf("  through the chunks:    %.2f s  %6.2f M rows/s  (%.0f%% of raw)\n", layerRead, rows / layerRead / 1e6,
                100 * rawRead / layerRead);
    std::printf("  ReadHyper via host:    %.2f s  %6.2f M rows/s  (%.0f%% of raw, engine start included)  %ld rows\n",
                viaHost, rows / viaHost / 1e6, 100 * rawRead / viaHost, readRows);
    std::printf("  ReadHyper, one row:    %.2f s  (starting the engine and the query)\n", firstRow);
    // Subtracting the one-row run leaves the cost of the rows. With 2.0 s and 0.5 s, 3,000,000
    // rows took 1.5 s, which prints as 2.00 M rows/s.
    std::printf("  ReadHyper less that:   %.2f s  %6.2f M rows/s  (%.0f%% of raw)\n", viaHost - firstRow,
                rows / (viaHost - firstRow) / 1e6, 100 * rawRead / (viaHost - firstRow));
    std::printf("write %ld rows (integer, float, text, date from text, timestamp from text) with WriteHyper:\n", rows);
    std::printf("  psql loading CSV:        %.2f s  %6.2f M rows/s\n", csvLoad, rows / csvLoad / 1e6);
    std::printf(
        "  rowBuffSz 1000:          %.2f s  %6.2f M rows/s  (%.0f%% of raw binary COPY, engine start included)\n",
        small, rows / small / 1e6, 100 * rawInsert / small);
    std::printf(
        "  rowBuffSz 1000000:       %.2f s  %6.2f M rows/s  (%.0f%% of raw binary COPY, engine start included)\n",
        large, rows / large / 1e6, 100 * rawInsert / large);
    return 0;
}
