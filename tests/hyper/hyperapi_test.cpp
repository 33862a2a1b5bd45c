/*
 * Drives the C interface of hyperapi.h against a real engine and checks what arrives, often as raw
 * bytes. The fixture starts one engine for its whole suite, and its tests keep their files in a
 * temporary folder of their own. Values go from a table definition through an inserter and its
 * buffer, which is flushed before the inserter is closed and destroyed after it, and come back
 * through readAll. A file is disconnected before a second engine reads it. The later tests close
 * inserters without waiting, so a failure comes out of a following call on the same connection.
 */
#include "hyper/hyper_test_env.h"

#include "hyperapi.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes the error over: the text is copied out before the error that holds it is destroyed, so the
// pointer must not be used afterwards. No error gives an empty string, which tests below compare
// with to mean success. Streamed after an assertion, it runs only when that assertion fails.
std::string message(hyper_error_t *e)
{
    const std::string m = e ? hyper_error_get_field(e, HYPER_ERROR_FIELD_MESSAGE).value.string : "";
    hyper_error_destroy(e);
    return m;
}

class HyperLayer : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, without a fixture object, which is why the
    // instance is static. Tests that need to see an engine start or end create a second instance,
    // so that this one stays up for the others.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
            << "the Hyper engine is not installed at " << hyperdPath().toStdString();
        hyper_parameters_t *p = nullptr;
        ASSERT_EQ(hyper_create_instance_parameters(&p, true), nullptr);
        hyper_error_t *e = hyper_instance_create(hyperdPath().toUtf8().constData(), false, p, &instance);
        hyper_parameters_destroy(p);
        ASSERT_EQ(e, nullptr) << message(e);
    }
    static void TearDownTestSuite()
    {
        hyper_instance_close(instance);
        instance = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // The caller gets either an error to destroy or, when null is returned, a connection in *c to
    // disconnect.
    hyper_error_t *connect(const QString &file, int mode, hyper_connection_t **c)
    {
        hyper_parameters_t *p = nullptr;
        hyper_create_connection_parameters(instance, &p);
        hyper_parameters_set(p, "dbname", file.toUtf8().constData());
        hyper_error_t *e = hyper_connect(p, c, mode);
        hyper_parameters_destroy(p);
        return e;
    }

    static hyper_instance_t *instance;
    QTemporaryDir dir;
};
hyper_instance_t *HyperLayer::instance = nullptr;

// Runs a query to its end and copies its cells: a NULL becomes a null QByteArray, an empty value
// an empty one that is not null. A failed query marks the test as failed and returns no rows, so
// the row count has to be asserted before the result is indexed. Both chunks and tags may be null.
std::vector<std::vector<QByteArray>> readAll(hyper_connection_t *c, const char *sql, size_t *chunks = nullptr,
                                             std::vector<int> *tags = nullptr)
{
    std::vector<std::vector<QByteArray>> rows;
    hyper_rowset_t *rs = nullptr;
    hyper_error_t *e = hyper_execute_query(c, sql, &rs);
    EXPECT_EQ(e, nullptr) << message(e);
    if (!rs)
        return rows;
    if (tags) {
        const hyper_table_definition_t *d = hyper_rowset_get_table_definition(rs);
        for (uint32_t i = 0; i < hyper_table_definition_column_count(d); ++i)
            tags->push_back(hyper_table_definition_column_type_tag(d, i));
    }
    size_t n = 0;
    for (;;) {
        // Reset in each round: a null chunk ends the loop, both at the end of the result and when
        // a failing call leaves it untouched.
        hyper_rowset_chunk_t *chunk = nullptr;
        e = hyper_rowset_get_next_chunk(rs, &chunk);
        EXPECT_EQ(e, nullptr) << message(e);
        if (!chunk)
            break;
        ++n;
        size_t cols = 0, count = 0;
        const uint8_t *const *values = nullptr;
        const size_t *sizes = nullptr;
        const int8_t *nulls = nullptr;
        EXPECT_EQ(hyper_rowset_chunk_field_values(chunk, &cols, &count, &values, &sizes, &nulls), nullptr);
        for (size_t r = 0; r < count; ++r) {
            std::vector<QByteArray> row;
            for (size_t k = 0; k < cols; ++k) {
                // The cells lie row after row in one flat array: with three columns, column 1 of
                // row 2 is entry 2 * 3 + 1 = 7.
                const size_t f = r * cols + k;
                EXPECT_EQ(nulls[f] != 0, values[f] == nullptr);
                // The bytes are copied since the chunk they lie in is destroyed below, and with
                // their size, since a value may contain zero bytes.
                row.push_back(values[f] ? QByteArray(reinterpret_cast<const char *>(values[f]), qsizetype(sizes[f]))
                                        : QByteArray());
            }
            rows.push_back(row);
        }
        hyper_destroy_rowset_chunk(chunk);
    }
    hyper_close_rowset(rs);
    if (chunks)
        *chunks = n;
    return rows;
}

// true when the call failed; the error is released.
bool fails(hyper_error_t *e)
{
    hyper_error_destroy(e);
    return e != nullptr;
}

// The bytes of v as they lie in memory, for comparing with a raw cell. The width of T counts:
// le(int32_t(7)) has four bytes and does not equal the eight of le(int64_t(7)).
template <class T> QByteArray le(T v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), sizeof v);
}

} // namespace

TEST_F(HyperLayer, TheEngineListensOnlyOnAPrivateSocketAndEndsWithItsInstance)
{
    hyper_parameters_t *p = nullptr;
    hyper_create_instance_parameters(&p, true);
    hyper_instance_t *mine = nullptr;
    ASSERT_EQ(hyper_instance_create(hyperdPath().toUtf8().constData(), false, p, &mine), nullptr);
    hyper_parameters_destroy(p);
    const QString endpoint = QString::fromUtf8(hyper_instance_get_endpoint_descriptor(mine));
    ASSERT_TRUE(endpoint.startsWith(QStringLiteral("tab.domain://"))) << endpoint.toStdString();
    // The number 13 is the length of the prefix checked above; the folder is what stands between
    // it and "/domain/".
    const QString folder = endpoint.mid(13, endpoint.indexOf(QStringLiteral("/domain/")) - 13);
    struct stat st;
    ASSERT_EQ(::stat(folder.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const pid_t pid = pid_t(readFileBytes(folder + QStringLiteral("/.s.PGSQL.7483.pid")).trimmed().toInt());
    // An absent or unreadable pid file turns into 0, and kill with pid 0 would address the test's
    // own process group.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    hyper_instance_close(mine);
    // Signal 0 only asks whether the process exists. One that has ended but was not yet reaped
    // still exists, so closing the instance must not return before the engine is gone completely.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// A new engine removes the folders that killed engines left, and none that
// another process is still setting up or using.
TEST_F(HyperLayer, ANewEngineRemovesOnlyTheFoldersOfEnginesThatAreGone)
{
    // Each case is a folder planted before the engine starts: lock is what its owner.lock
    // contains, held whether that file is locked at the time, removed whether the folder has to be
    // gone afterwards.
    struct Case {
        const char *folder;
        const char *lock; // null: no lock file
        bool held;
        bool removed;
    } cases[] = {
        {"hyper-gone00", "12345\n", false, true},
        // Made a moment ago: its owner has not locked and signed it yet.
        {"hyper-setup0", "", false, false},
        // Its owner died before it signed.
        {"hyper-old000", "", false, true},
        {"hyper-nolock", nullptr, false, false},
        {"hyper-inuse0", "12345\n", true, false},
    };
    std::vector<int> held;
    for (const Case &c : cases) {
        const QString folder = dir.filePath(QLatin1String(c.folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        if (!c.lock)
            continue;
        writeFileBytes(folder + QStringLiteral("/owner.lock"), c.lock);
        // The two folders with an empty lock file differ in its age alone: this one's is set back
        // an hour, while the other's stays fresh and the folder has to survive.
        if (c.removed && !*c.lock) {
            const timespec hourAgo[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder + QStringLiteral("/owner.lock")).constData(), hourAgo, 0), 0);
        }
        if (c.held) {
            // A flock lasts until its descriptor is closed, so the descriptors are kept until the
            // engine has come and gone. The lock conflicts with other openings of the file even
            // within this process, and O_CLOEXEC keeps a started program from inheriting it.
            const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/owner.lock")).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
    }
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    hyper_parameters_t *p = nullptr;
    hyper_create_instance_parameters(&p, true);
    hyper_instance_t *mine = nullptr;
    hyper_error_t *e = hyper_instance_create(hyperdPath().toUtf8().constData(), false, p, &mine);
    hyper_parameters_destroy(p);
    // Restored before the result is asserted, so that a failure does not leave the changed
    // variable to later tests. A null value means the variable was not set, which differs from set
    // but empty.
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
    ASSERT_EQ(e, nullptr) << message(e);
    hyper_instance_close(mine);
    for (int fd : held)
        ::close(fd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(QFileInfo::exists(dir.filePath(QLatin1String(c.folder))), !c.removed);
    }
}

TEST_F(HyperLayer, TheEngineEndsWhenTheProcessThatStartedItIsKilled)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child starts the engine, sends its endpoint through the pipe and sleeps until it is
    // killed. If the engine does not start, nothing is written, and the parent's read returns 0
    // once no write end is open.
    const pid_t child = ::fork();
    if (child == 0) {
        hyper_parameters_t *p = nullptr;
        hyper_create_instance_parameters(&p, true);
        hyper_instance_t *inst = nullptr;
        if (hyper_instance_create(hyperdPath().toUtf8().constData(), false, p, &inst) == nullptr) {
            const char *ep = hyper_instance_get_endpoint_descriptor(inst);
            (void)!::write(fds[1], ep, std::strlen(ep));
        }
        ::close(fds[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    const QString endpoint = QString::fromUtf8(buf);
    const QString folder = endpoint.mid(13, endpoint.indexOf(QStringLiteral("/domain/")) - 13);
    const pid_t engine = pid_t(readFileBytes(folder + QStringLiteral("/.s.PGSQL.7483.pid")).trimmed().toInt());
    ASSERT_GT(engine, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL gives the child no chance to close its instance, so the engine has to end by itself;
    // that may take a moment, hence the polling.
    EXPECT_TRUE(waitUntil([engine] { return ::kill(engine, 0) != 0; }, 5000));
    QDir(folder).removeRecursively();
}

// One file goes through the four modes in turn, disconnected between them so that each connect
// finds the file as the last one left it. The table S.T is the marker: it has to be there after
// HYPER_CREATE_IF_NOT_EXISTS, and its schema gone after HYPER_CREATE_AND_REPLACE.
TEST_F(HyperLayer, CreateModes)
{
    const QString file = dir.filePath(QStringLiteral("m.hyper"));
    hyper_connection_t *c = nullptr;
    EXPECT_TRUE(fails(connect(file, HYPER_DO_NOT_CREATE, &c))); // must exist
    ASSERT_EQ(connect(file, HYPER_CREATE, &c), nullptr);
    ASSERT_EQ(hyper_create_schema(c, nullptr, "S", false), nullptr);
    hyper_table_definition_t *d = hyper_create_table_definition(nullptr, "S", "T", 0, false);
    ASSERT_EQ(hyper_table_definition_add_column(d, "x", HYPER_BIG_INT, 0, nullptr, true), nullptr);
    ASSERT_EQ(hyper_create_table(c, d, false), nullptr);
    hyper_destroy_table_definition(d);
    hyper_disconnect(c);
    EXPECT_TRUE(fails(connect(file, HYPER_CREATE, &c))); // exists already
    hyper_error_t *kept = connect(file, HYPER_CREATE_IF_NOT_EXISTS, &c);
    ASSERT_EQ(kept, nullptr) << message(kept);
    hyper_string_list_t *tables = nullptr;
    hyper_error_t *listed = hyper_get_table_names(c, nullptr, "S", &tables);
    ASSERT_EQ(listed, nullptr) << message(listed);
    EXPECT_EQ(hyper_string_list_size(tables), 1u); // kept
    hyper_string_list_destroy(tables);
    hyper_disconnect(c);
    hyper_error_t *replaced = connect(file, HYPER_CREATE_AND_REPLACE, &c);
    ASSERT_EQ(replaced, nullptr) << message(replaced);
    hyper_string_list_t *schemas = nullptr;
    ASSERT_EQ(hyper_get_schema_names(c, nullptr, &schemas), nullptr);
    for (size_t i = 0; i < hyper_string_list_size(schemas); ++i)
        EXPECT_STRNE(hyper_string_list_at(schemas, int(i)), "S"); // replaced
    hyper_string_list_destroy(schemas);
    EXPECT_TRUE(fails(hyper_get_table_names(c, nullptr, "NoSuchSchema", &tables)));
    hyper_disconnect(c);
    ASSERT_EQ(connect(file, HYPER_DO_NOT_CREATE, &c), nullptr);
    hyper_disconnect(c);
}

TEST_F(HyperLayer, EveryTypeWrittenAndReadBackWithNullsAndEdgeValues)
{
    const QString file = dir.filePath(QStringLiteral("types.hyper"));
    hyper_connection_t *c = nullptr;
    ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
    hyper_create_schema(c, nullptr, "Extract", false);
    hyper_table_definition_t *d = hyper_create_table_definition(nullptr, "Extract", "Extract", 0, false);
    // The type modifier of a numeric packs the precision into the upper 16 bits and the scale into
    // the lower ones, plus 4: precision 18 and scale 2 give 1179654.
    struct Col {
        const char *name;
        hyper_type_tag_t tag;
        uint32_t mod;
    } cols[] = {
        {"big", HYPER_BIG_INT, 0}, {"dbl", HYPER_DOUBLE, 0},      {"txt", HYPER_TEXT, 0},
        {"day", HYPER_DATE, 0},    {"ts", HYPER_TIMESTAMP, 0},    {"num", HYPER_NUMERIC, ((18u << 16) | 2u) + 4},
        {"flag", HYPER_BOOL, 0},   {"small", HYPER_SMALL_INT, 0}, {"int", HYPER_INT, 0},
        {"tm", HYPER_TIME, 0},     {"vc", HYPER_VARCHAR, 24},     {"bytes", HYPER_BYTE_A, 0}};
    for (const Col &col : cols)
        ASSERT_EQ(hyper_table_definition_add_column(d, col.name, col.tag, col.mod, nullptr, true), nullptr) << col.name;
    ASSERT_EQ(hyper_create_table(c, d, false), nullptr);
    hyper_inserter_t *ins = nullptr;
    ASSERT_EQ(hyper_create_inserter(c, d, &ins), nullptr);
    hyper_inserter_buffer_t *b = nullptr;
    // Values are added without naming a column: they go to the columns in order, and the twelfth
    // one completes a row. The calls below must therefore follow the order of cols.
    ASSERT_EQ(hyper_create_inserter_buffer(ins, d, nullptr, &b), nullptr);
    const std::string longText(100000, 'L');
    const std::string utf8 = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
    // Row 1: edge values. Row 2: every column NULL. Row 3: other edges.
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, INT64_MIN + 1), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_double(b, -0.1), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size()),
              nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_date(b, 1, 1, 1), nullptr);
    // A timestamp is one integer: the Julian day times the 86400000000 microseconds of a day, plus
    // the microseconds since midnight. For 9999-12-31 the day is 5373484, and the product stays
    // well within 64 bits.
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, int64_t(hyper_encode_date({9999, 12, 31})) * 86400000000LL +
                                                     int64_t(hyper_encode_time({23, 59, 59, 999999}))),
              nullptr);
    // A numeric takes the value without its decimal point, so -1234 at scale 2 is -12.34.
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, -1234), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, 1), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, -32768), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, INT32_MIN), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, int64_t(hyper_encode_time({8, 5, 3, 4500}))), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(""), 0), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>("\x00\x01"), 2), nullptr);
    for (size_t i = 0; i < std::size(cols); ++i)
        EXPECT_EQ(hyper_inserter_buffer_add_null(b), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, INT64_MAX), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_double(b, 1e308), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(longText.data()), longText.size()),
              nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_date(b, 2024, 1, 31), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_date(b, 1970, 1, 1), nullptr); // a timestamp at midnight
    EXPECT_EQ(hyper_inserter_buffer_add_double(b, 12.345), nullptr);   // into numeric(18,2)
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, 0), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, 32767), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, INT32_MAX), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, 0), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>("v"), 1), nullptr);
    EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>("b"), 1), nullptr);
    // The buffer stands at the first column of a fourth row here. The refused text must leave
    // nothing behind, or the flush would send an unfinished row; three rows are expected below.
    EXPECT_TRUE(fails(
        hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>("x"), 1))); // a big int takes no text
    EXPECT_EQ(hyper_inserter_buffer_flush(b), nullptr);
    EXPECT_EQ(hyper_close_inserter(ins, true), nullptr);
    hyper_inserter_buffer_destroy(b);

    std::vector<int> tags;
    const auto rows = readAll(c, "SELECT * FROM \"Extract\".\"Extract\"", nullptr, &tags);
    // Compared as plain numbers, so a type tag renumbered in the header would be noticed as well.
    EXPECT_EQ(tags, (std::vector<int>{2, 6, 9, 13, 16, 5, 1, 3, 4, 15, 10, 8}));
    ASSERT_EQ(rows.size(), 3u);
    const auto &r1 = rows[0];
    EXPECT_EQ(r1[0], le(INT64_MIN + 1));
    EXPECT_EQ(r1[1], le(-0.1));
    EXPECT_EQ(r1[2], QByteArray::fromStdString(utf8));
    EXPECT_EQ(r1[3], le(uint32_t(1721426))); // the Julian day of 0001-01-01
    hyper_date_components_t day = hyper_decode_date(*reinterpret_cast<const uint32_t *>(r1[3].constData()));
    EXPECT_EQ(day.year, 1);
    EXPECT_EQ(day.month, 1);
    EXPECT_EQ(day.day, 1);
    EXPECT_EQ(r1[5], le(int64_t(-1234)));
    EXPECT_EQ(r1[6], QByteArray(1, 1));
    // The cells have the width of their SQL type, two bytes for smallint and four for integer,
    // although both were added as 64-bit integers.
    EXPECT_EQ(r1[7], le(int16_t(-32768)));
    EXPECT_EQ(r1[8], le(int32_t(INT32_MIN)));
    const hyper_time_components_t t = hyper_decode_time(*reinterpret_cast<const uint64_t *>(r1[9].constData()));
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.second, 3);
    EXPECT_EQ(t.microsecond, 4500);
    EXPECT_EQ(r1[10], QByteArray(""));
    EXPECT_EQ(r1[11], QByteArray("\x00\x01", 2));
    for (const QByteArray &v : rows[1])
        EXPECT_TRUE(v.isNull());
    EXPECT_EQ(rows[2][2].size(), 100000);
    EXPECT_EQ(rows[2][4], le(int64_t(2440588) * 86400000000LL));
    EXPECT_EQ(rows[2][5], le(int64_t(1235))); // 12.345 rounded to 2 decimals
    hyper_destroy_table_definition(d);

    // The library's file is a real Hyper file: another engine reads it.
    hyper_disconnect(c);
    SecondEngine other;
    // Only the first row passes the filter: big is NULL in the second, which makes the comparison
    // unknown, and positive in the third. The timestamp of the first row is checked here alone.
    EXPECT_EQ(
        other.psql(file, QStringLiteral("SELECT big, num, txt, day, ts FROM \"Extract\".\"Extract\" WHERE big < 0")),
        QStringLiteral(
            "-9223372036854775807|-12.34|h\u00E9llo \u20AC \U0001F600|0001-01-01|9999-12-31 23:59:59.999999"));
}

TEST_F(HyperLayer, QueriesStreamInChunksAndErrorsCarryTheEnginesMessage)
{
    const QString file = dir.filePath(QStringLiteral("big.hyper"));
    hyper_connection_t *c = nullptr;
    ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
    size_t chunks = 0;
    const auto rows = readAll(c,
                              "SELECT g, g * 2 AS twice, 'row ' || g AS label FROM generate_series(CAST(1 AS bigint), "
                              "300000) AS s(g) ORDER BY g",
                              &chunks);
    ASSERT_EQ(rows.size(), 300000u);
    // More than two chunks show that the result came in pieces, so the sum below also covers the
    // seams between them: a row lost or repeated there would change it.
    EXPECT_GT(chunks, 2u);
    EXPECT_EQ(rows[299999][2], QByteArray("row 300000"));
    int64_t sum = 0;
    for (const auto &r : rows)
        sum += *reinterpret_cast<const int64_t *>(r[1].constData());
    EXPECT_EQ(sum, int64_t(300000) * 300001);

    // A computed column that may be NULL, and one that may not.
    const auto mixed = readAll(c, "SELECT CASE WHEN g % 2 = 0 THEN g END AS maybe, 7 AS seven FROM generate_series(1, "
                                  "4) AS s(g) ORDER BY g DESC");
    // Here g runs 4, 3, 2, 1, so maybe is 4, NULL, 2, NULL. The constant column has the same
    // four-byte form as the one that can be NULL.
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_EQ(mixed[0][0], le(int32_t(4)));
    EXPECT_TRUE(mixed[1][0].isNull());
    EXPECT_EQ(mixed[3][1], le(int32_t(7)));

    hyper_rowset_t *rs = nullptr;
    hyper_error_t *e = hyper_execute_query(c, "SELECT * FROM no_such_table", &rs);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(message(e).find("no_such_table"), std::string::npos);
    hyper_disconnect(c);
}

TEST(HyperDates, EncodeAndDecodeAreInverse)
{
    // The days stop at 28, which February has in each year, so no combination is an invalid date
    // that would come back changed.
    for (int y : {-4000, 1, 1582, 1900, 1970, 2000, 2024, 9999, 20000})
        for (int m : {1, 2, 12})
            for (int d : {1, 28}) {
                const uint32_t jd = hyper_encode_date({y, int16_t(m), int16_t(d)});
                const hyper_date_components_t back = hyper_decode_date(jd);
                EXPECT_EQ(back.year, y);
                EXPECT_EQ(back.month, m);
                EXPECT_EQ(back.day, d);
            }
    // A round trip alone would not notice an offset that both directions share, so known Julian
    // day numbers pin the scale: 2024-01-31 lies 8796 days after 2000-01-01.
    EXPECT_EQ(hyper_encode_date({1970, 1, 1}), 2440588u);
    EXPECT_EQ(hyper_encode_date({2000, 1, 1}), 2451545u);
    EXPECT_EQ(hyper_encode_date({2024, 1, 31}), 2460341u);
    EXPECT_EQ(hyper_get_scale_from_modifier(((18u << 16) | 2u) + 4), 2u);
    int64_t v = 0;
    ASSERT_EQ(hyper_parse_numeric("-12.34", 6, 18, 2, &v), nullptr);
    EXPECT_EQ(v, -1234);
}

TEST_F(HyperLayer, ARefusedValueLeavesTheRowAsItWas)
{
    const QString file = dir.filePath(QStringLiteral("refused.hyper"));
    hyper_connection_t *c = nullptr;
    ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
    ASSERT_EQ(hyper_create_schema(c, nullptr, "Extract", false), nullptr);
    hyper_table_definition_t *d = hyper_create_table_definition(nullptr, "Extract", "Extract", 0, false);
    // A NOT NULL column after a nullable one: refusing a value for it once
    // took the last byte of the value before.
    ASSERT_EQ(hyper_table_definition_add_column(d, "a", HYPER_BIG_INT, 0, nullptr, true), nullptr);
    ASSERT_EQ(hyper_table_definition_add_column(d, "k", HYPER_INT, 0, nullptr, false), nullptr);
    ASSERT_EQ(hyper_table_definition_add_column(d, "s", HYPER_SMALL_INT, 0, nullptr, false), nullptr);
    ASSERT_EQ(hyper_create_table(c, d, false), nullptr);
    hyper_inserter_t *ins = nullptr;
    ASSERT_EQ(hyper_create_inserter(c, d, &ins), nullptr);
    hyper_inserter_buffer_t *b = nullptr;
    ASSERT_EQ(hyper_create_inserter_buffer(ins, d, nullptr, &b), nullptr);
    // The refused values come first and the accepted one last, since only a taken value moves the
    // buffer to the next column. 2147483648 is one past the largest integer, -32769 one below the
    // smallest smallint.
    struct Case {
        int64_t value;
        bool taken;
    } ints[] = {{3000000000, false}, {INT64_C(2147483648), false}, {INT64_C(-2147483649), false}, {2147483647, true}},
      smalls[] = {{40000, false}, {-32769, false}, {-32768, true}};
    // Eight different bytes, so that one taken away or overwritten shows in the value read back.
    EXPECT_EQ(hyper_inserter_buffer_add_int64(b, 0x0102030405060708), nullptr);
    for (const Case &v : ints)
        EXPECT_EQ(!fails(hyper_inserter_buffer_add_int64(b, v.value)), v.taken) << v.value;
    // The buffer is now at the smallint column, which is NOT NULL: a text and a NULL are refused
    // as well, before the numbers are tried.
    EXPECT_TRUE(fails(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>("x"), 1)));
    EXPECT_TRUE(fails(hyper_inserter_buffer_add_null(b)));
    for (const Case &v : smalls)
        EXPECT_EQ(!fails(hyper_inserter_buffer_add_int64(b, v.value)), v.taken) << v.value;
    EXPECT_EQ(hyper_inserter_buffer_flush(b), nullptr);
    EXPECT_EQ(hyper_close_inserter(ins, true), nullptr);
    hyper_inserter_buffer_destroy(b);
    const auto rows = readAll(c, "SELECT a, k, s FROM \"Extract\".\"Extract\"");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (std::vector<QByteArray>{le<int64_t>(0x0102030405060708), le<int32_t>(2147483647), le<int16_t>(-32768)}));
    hyper_destroy_table_definition(d);
    hyper_disconnect(c);
}

TEST_F(HyperLayer, ARowsetClosedBeforeItsEndLeavesTheConnectionUsable)
{
    const QString file = dir.filePath(QStringLiteral("early.hyper"));
    hyper_connection_t *c = nullptr;
    ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
    const char *big = "SELECT g, 'row ' || g AS label FROM generate_series(CAST(1 AS bigint), 3000000) AS s(g)";
    // Closed before any chunk, after one, and after several were fetched
    // ahead of the caller.
    for (int taken : {0, 1, 3}) {
        SCOPED_TRACE(taken);
        hyper_rowset_t *rs = nullptr;
        ASSERT_EQ(hyper_execute_query(c, big, &rs), nullptr);
        for (int i = 0; i < taken; ++i) {
            hyper_rowset_chunk_t *chunk = nullptr;
            ASSERT_EQ(hyper_rowset_get_next_chunk(rs, &chunk), nullptr);
            ASSERT_NE(chunk, nullptr);
            hyper_destroy_rowset_chunk(chunk);
        }
        hyper_close_rowset(rs);
        // The same connection must answer with the result of this query and not with what remained
        // of the closed one.
        const auto rows = readAll(c, "SELECT 41 + 1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], le(int32_t(42)));
    }
    hyper_disconnect(c);
}

namespace {

// Batches of (n, s) rows, n counting from first, through inserters closed
// without waiting; s is "t<n>", or the bytes of a lone surrogate as a
// converter of UTF-16 writes them, which the engine refuses, at row bad.
struct AsyncBatches {
    hyper_connection_t *c;
    hyper_table_definition_t *d;
    // The error of each close, null when it handed its batch over.
    std::string add(int64_t first, int rows, int64_t bad = -1)
    {
        hyper_inserter_t *ins = nullptr;
        hyper_inserter_buffer_t *b = nullptr;
        EXPECT_EQ(hyper_create_inserter(c, d, &ins), nullptr);
        hyper_error_t *e = hyper_create_inserter_buffer(ins, d, nullptr, &b);
        EXPECT_EQ(e, nullptr) << message(e);
        for (int64_t n = first; n < first + rows; ++n) {
            EXPECT_EQ(hyper_inserter_buffer_add_int64(b, n), nullptr);
            const std::string s = n == bad ? std::string("\xED\xA0\x80") : "t" + std::to_string(n);
            EXPECT_EQ(hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(s.data()), s.size()),
                      nullptr);
        }
        EXPECT_EQ(hyper_inserter_buffer_flush(b), nullptr);
        // The error returned here can belong to an earlier batch, since the outcome of this one is
        // not known yet. The buffer is destroyed right after the handover, even while its rows may
        // still be on their way.
        const std::string m = message(hyper_close_inserter_async(ins));
        hyper_inserter_buffer_destroy(b);
        return m;
    }
};

hyper_table_definition_t *numberedTable(hyper_connection_t *c)
{
    EXPECT_EQ(hyper_create_schema(c, nullptr, "Extract", false), nullptr);
    hyper_table_definition_t *d = hyper_create_table_definition(nullptr, "Extract", "Extract", 0, false);
    EXPECT_EQ(hyper_table_definition_add_column(d, "n", HYPER_BIG_INT, 0, nullptr, true), nullptr);
    EXPECT_EQ(hyper_table_definition_add_column(d, "s", HYPER_TEXT, 0, nullptr, true), nullptr);
    EXPECT_EQ(hyper_create_table(c, d, false), nullptr);
    return d;
}

// The rows first to first + count - 1, as SELECT n, s ... ORDER BY n
// gives them.
std::vector<std::vector<QByteArray>> numbered(int64_t first, int64_t count)
{
    std::vector<std::vector<QByteArray>> rows;
    for (int64_t n = first; n < first + count; ++n)
        rows.push_back({le<int64_t>(n), QByteArray::fromStdString("t" + std::to_string(n))});
    return rows;
}

} // namespace

TEST_F(HyperLayer, BatchesClosedWithoutWaitingLandWholeAndAnyStatementWaitsForThem)
{
    const QString file = dir.filePath(QStringLiteral("async.hyper"));
    hyper_connection_t *c = nullptr;
    ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
    hyper_table_definition_t *d = numberedTable(c);
    AsyncBatches batches{c, d};
    // Many small batches, then one past the layer's send threshold, which
    // starts its COPY while the batch before may still be under way.
    int64_t n = 0;
    // The 200 batches of 3 take n to 600, the large one to 150600 and the single row to 150601,
    // without gaps, so numbered(0, n) is the full content.
    for (int i = 0; i < 200; ++i, n += 3)
        ASSERT_EQ(batches.add(n, 3), "") << i;
    ASSERT_EQ(batches.add(n, 150000), "");
    n += 150000;
    ASSERT_EQ(batches.add(n, 1), "");
    ++n;
    // A query right after the last handover sees every row.
    EXPECT_EQ(readAll(c, "SELECT n, s FROM \"Extract\".\"Extract\" ORDER BY n"), numbered(0, n));
    EXPECT_EQ(message(hyper_wait_for_inserts(c)), "");
    // Disconnecting with a batch under way lets it land before the file is
    // let go.
    ASSERT_EQ(batches.add(n, 5), "");
    // The definition goes while the batch may still be under way, so a batch handed over must not
    // depend on it.
    hyper_destroy_table_definition(d);
    hyper_disconnect(c);
    ASSERT_EQ(connect(file, HYPER_DO_NOT_CREATE, &c), nullptr);
    const auto count = readAll(c, "SELECT count(*) FROM \"Extract\".\"Extract\"");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0][0], le<int64_t>(n + 5));
    hyper_disconnect(c);
}

TEST_F(HyperLayer, AFailedBatchIsReportedOnceAndNoBatchAfterItLands)
{
    // Batches are numbered from 0, and batch i holds rows 7 * i to 7 * i + 6. In the first case
    // batches 0 to 11 land with rows 0 to 83, batch 12 with rows 84 to 90 fails at row 87, and the
    // close of batch 13 reports it.
    struct Case {
        const char *what;
        int failing;  // the batch of 7 rows that the engine refuses
        int closed;   // batches closed after it
        bool waited;  // the failure is asked for by waiting, not by a close
    } cases[] = {
        {"the next close says so", 12, 1, false},
        {"later closes drop their rows too, until it is said", 12, 3, false},
        {"the last batch fails: the wait says so", 29, 0, true},
        {"the first batch fails", 0, 1, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const QString file = dir.filePath(QStringLiteral("failed.hyper"));
        hyper_connection_t *c = nullptr;
        ASSERT_EQ(connect(file, HYPER_CREATE_AND_REPLACE, &c), nullptr);
        hyper_table_definition_t *d = numberedTable(c);
        AsyncBatches batches{c, d};
        for (int i = 0; i < k.failing; ++i)
            ASSERT_EQ(batches.add(7 * i, 7), "") << i;
        // Its handover succeeds: the engine has not seen the rows yet.
        EXPECT_EQ(batches.add(7 * k.failing, 7, 7 * k.failing + 3), "");
        std::vector<std::string> later;
        for (int i = 1; i <= k.closed; ++i)
            later.push_back(batches.add(7 * (k.failing + i), 7));
        if (k.closed > 0) {
            // The next close has to learn how the batch before it ended before handing over its
            // own, so the failure is sure to come out here. The rows of the reporting batch are
            // dropped.
            EXPECT_NE(later[0].find("invalid UTF-8"), std::string::npos) << later[0];
            // Said once; the closes after it hand their batches over again.
            for (size_t i = 1; i < later.size(); ++i)
                EXPECT_EQ(later[i], "") << i;
            EXPECT_EQ(message(hyper_wait_for_inserts(c)), "");
        } else {
            // With no close after the failing batch, the wait brings the failure out; a second
            // wait finds nothing more to report.
            const std::string m = message(hyper_wait_for_inserts(c));
            EXPECT_NE(m.find("invalid UTF-8"), std::string::npos) << m;
            EXPECT_EQ(message(hyper_wait_for_inserts(c)), "");
        }
        // The batches before the failed one, and those handed over after
        // the failure was said.
        auto expected = numbered(0, 7 * k.failing);
        // Starts at 2 because batch failing + 1 was dropped by the close that reported the
        // failure. With failing 12 and closed 3, batches 14 and 15 add rows 98 to 111.
        for (int i = 2; i <= k.closed; ++i)
            for (auto &row : numbered(7 * (k.failing + i), 7))
                expected.push_back(row);
        // The refused batch is missing as a whole: one bad text among seven rows keeps the other
        // six out too, and the connection still answers queries.
        EXPECT_EQ(readAll(c, "SELECT n, s FROM \"Extract\".\"Extract\" ORDER BY n"), expected);
        hyper_destroy_table_definition(d);
        hyper_disconnect(c);
    }
}
