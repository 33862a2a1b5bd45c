// The Extract API libraries through their C interface, as the plug-in
// calls them, with the Hyper engine library linked and the others opened
// from their folders.
#include "hyper/hyper_test_env.h"
#include "nearly_full_disk.h"

#include "tableau_extract.h"

#include <dlfcn.h>

#include <string>

namespace {

// Each byte becomes one UTF-16 unit, so this suits ASCII names and not UTF-8 sequences. The cast
// through unsigned char keeps a byte such as 0xE9 from being sign-extended to 0xFFE9.
std::u16string u(const char *s)
{
    std::u16string out;
    while (*s)
        out += char16_t(static_cast<unsigned char>(*s++));
    return out;
}

QString folder(const char *engine)
{
    return distDir() + QStringLiteral("/Tableau/") + QLatin1String(engine);
}

// Each test gets a temporary folder and one initialisation of the API. The four handles are shared
// by makeTable, closeAll and the test bodies, which also overwrite them when an extract is opened
// again.
class ExtractApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
            << "the Hyper engine is not installed at " << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(TabExtractAPIInitialize(), TAB_RESULT_Success);
    }
    // Balances the initialisation in SetUp. A test that brings the API down itself has to
    // initialise it again before it ends, or this expectation fails.
    void TearDown() override { EXPECT_EQ(TabExtractAPICleanup(), TAB_RESULT_Success); }

    std::u16string file(const char *name) { return (dir.filePath(QLatin1String(name))).toStdU16String(); }

    // A new extract with the table "Extract" of the given columns.
    void makeTable(const char *name, std::initializer_list<std::pair<const char *, TAB_TYPE>> columns)
    {
        // The columns are all added before the table and the row are made from the definition. A
        // failed ASSERT returns from this helper only, not from the test that called it.
        ASSERT_EQ(TabExtractCreate(&extract, file(name).c_str()), TAB_RESULT_Success);
        ASSERT_EQ(TabTableDefinitionCreate(&definition), TAB_RESULT_Success);
        for (const auto &c : columns)
            ASSERT_EQ(TabTableDefinitionAddColumn(definition, u(c.first).c_str(), c.second), TAB_RESULT_Success);
        ASSERT_EQ(TabExtractAddTable(extract, u"Extract", definition, &table), TAB_RESULT_Success);
        ASSERT_EQ(TabRowCreate(&row, definition), TAB_RESULT_Success);
    }
    // The extract goes last because its close is what commits the inserted rows. The table handle
    // has no close call; a test that expects the commit to fail closes the handles one by one
    // instead.
    void closeAll()
    {
        EXPECT_EQ(TabRowClose(row), TAB_RESULT_Success);
        EXPECT_EQ(TabTableDefinitionClose(definition), TAB_RESULT_Success);
        EXPECT_EQ(TabExtractClose(extract), TAB_RESULT_Success);
    }
    // Reads the file through a separate engine, so it is called once the extract is closed and its
    // rows are committed. Columns come back separated by "|", rows by a line break, and a null as
    // nothing at all.
    QString psql(const char *name, const char *sql)
    {
        SecondEngine engine;
        return engine.psql(dir.filePath(QLatin1String(name)), QString::fromUtf8(sql));
    }

    QTemporaryDir dir;
    TAB_HANDLE extract = nullptr, definition = nullptr, table = nullptr, row = nullptr;
};

} // namespace

TEST_F(ExtractApi, TheConstantsAreDistinctAndTheTextsRoundTrip)
{
    const int32_t types[] = {TAB_TYPE_Integer,  TAB_TYPE_Double,        TAB_TYPE_Date,
                             TAB_TYPE_DateTime, TAB_TYPE_UnicodeString, TAB_TYPE_Spatial};
    // Starting j at i + 1 compares each of the 15 pairs once and never a type with itself.
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = i + 1; j < 6; ++j)
            EXPECT_NE(types[i], types[j]);
    EXPECT_EQ(TAB_RESULT_Success, 0);
    const std::u16string text = u"h\u00e9llo \U0001F600";
    // The text has 8 UTF-16 units, as the emoji takes a surrogate pair, which makes this buffer 2
    // * 8 + 1 = 17 units. It is filled with "x" so that a terminator found in it must have been
    // written by the conversion.
    std::u16string out(2 * text.size() + 1, u'x');
    // The common library of each folder, as the plug-in loads it.
    for (const char *engine : {"hyper", "tde"}) {
        SCOPED_TRACE(engine);
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL
        // keeps the names of one folder's library from being used to resolve those of libraries
        // loaded afterwards.
        void *lib = dlopen(QFile::encodeName(folder(engine) + QStringLiteral("/libTableauCommon.so")).constData(),
                           RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        // decltype takes just the signature from the header; the call itself goes to the address
        // found in this library.
        auto to = reinterpret_cast<decltype(&ToTableauString)>(dlsym(lib, "ToTableauString"));
        auto length = reinterpret_cast<decltype(&TableauStringLength)>(dlsym(lib, "TableauStringLength"));
        auto from = reinterpret_cast<decltype(&FromTableauString)>(dlsym(lib, "FromTableauString"));
        ASSERT_TRUE(to && length && from);
        for (const char *name : {"TAB_RESULT_Success", "TAB_COLLATION_en_US", "TAB_TYPE_Integer", "TAB_TYPE_Double",
                                 "TAB_TYPE_Date", "TAB_TYPE_DateTime", "TAB_TYPE_UnicodeString", "TAB_TYPE_Spatial"})
            EXPECT_NE(dlsym(lib, name), nullptr) << name;
        // dlsym gives the address of the constant, so it is read through a pointer. Its value has
        // to agree with the linked Hyper library, since type numbers pass between the two.
        EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "TAB_TYPE_Spatial")), TAB_TYPE_Spatial);
        to(text.c_str(), &out[0]);
        // The length counts UTF-16 units, so 8 is expected and not the 7 characters a reader sees.
        EXPECT_EQ(length(out.c_str()), int(text.size()));
        // Nine units, again filled with "x": the zero at index 8 shows that the conversion back
        // terminates its output.
        std::u16string back(text.size() + 1, u'x');
        from(out.c_str(), &back[0]);
        EXPECT_EQ(back.substr(0, text.size()), text);
        EXPECT_EQ(back[text.size()], u'\0');
        dlclose(lib);
    }
}

TEST_F(ExtractApi, BadHandlesColumnsAndValuesAreRefusedNotFollowed)
{
    makeTable("bad.hyper", {{"i", TAB_TYPE_Integer},
                            {"d", TAB_TYPE_Double},
                            {"day", TAB_TYPE_Date},
                            {"at", TAB_TYPE_DateTime},
                            {"s", TAB_TYPE_UnicodeString},
                            {"g", TAB_TYPE_Spatial}});
    // Its address is valid memory that was never a handle, so reading it would not crash and only
    // a real check of the handle can refuse it.
    int local = 0;
    TAB_HANDLE closedRow = nullptr;
    // Leaves a handle that was good once. In the loop it also covers closing the same row twice.
    ASSERT_EQ(TabRowCreate(&closedRow, definition), TAB_RESULT_Success);
    ASSERT_EQ(TabRowClose(closedRow), TAB_RESULT_Success);
    // Handles that lead nowhere: null, an address, a closed one.
    for (TAB_HANDLE bad : {static_cast<TAB_HANDLE>(nullptr), static_cast<TAB_HANDLE>(&local), closedRow}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        int flag = 0;
        TAB_HANDLE out = nullptr;
        TableauString name = nullptr;
        TAB_TYPE type = 0;
        EXPECT_NE(TabRowSetNull(bad, 0), TAB_RESULT_Success);
        EXPECT_NE(TabRowSetInteger(bad, 0, 1), TAB_RESULT_Success);
        // Column 4 does hold text, and the other arguments in this loop are likewise usable, so
        // the bad handle is the one reason left for a refusal.
        EXPECT_NE(TabRowSetString(bad, 4, u"x"), TAB_RESULT_Success);
        EXPECT_NE(TabRowClose(bad), TAB_RESULT_Success);
        EXPECT_NE(TabTableInsert(bad, row), TAB_RESULT_Success);
        // The same check from the other side: a good table with a bad row.
        EXPECT_NE(TabTableInsert(table, bad), TAB_RESULT_Success);
        EXPECT_NE(TabExtractHasTable(bad, u"Extract", &flag), TAB_RESULT_Success);
        EXPECT_NE(TabExtractOpenTable(bad, u"Extract", &out), TAB_RESULT_Success);
        EXPECT_NE(TabExtractAddTable(bad, u"Other", definition, &out), TAB_RESULT_Success);
        EXPECT_NE(TabExtractClose(bad), TAB_RESULT_Success);
        EXPECT_NE(TabTableDefinitionAddColumn(bad, u"x", TAB_TYPE_Integer), TAB_RESULT_Success);
        EXPECT_NE(TabTableDefinitionGetColumnCount(bad, &flag), TAB_RESULT_Success);
        EXPECT_NE(TabTableDefinitionGetColumnName(bad, 0, &name), TAB_RESULT_Success);
        EXPECT_NE(TabTableDefinitionGetColumnType(bad, 0, &type), TAB_RESULT_Success);
        EXPECT_NE(TabTableDefinitionClose(bad), TAB_RESULT_Success);
        EXPECT_NE(TabRowCreate(&out, bad), TAB_RESULT_Success);
    }
    // Handles of another kind.
    int flag = 0;
    // These handles are all live, so knowing that a handle exists is not enough: its kind has to
    // match the call. The refused closes must also leave the definition and the extract open, as
    // both are used further down.
    EXPECT_NE(TabRowSetNull(table, 0), TAB_RESULT_Success);
    EXPECT_NE(TabRowClose(definition), TAB_RESULT_Success);
    EXPECT_NE(TabTableInsert(row, row), TAB_RESULT_Success);
    EXPECT_NE(TabTableInsert(table, definition), TAB_RESULT_Success);
    EXPECT_NE(TabExtractHasTable(table, u"Extract", &flag), TAB_RESULT_Success);
    EXPECT_NE(TabExtractClose(definition), TAB_RESULT_Success);
    EXPECT_NE(TabTableDefinitionClose(extract), TAB_RESULT_Success);
    EXPECT_NE(TabTableDefinitionAddColumn(row, u"x", TAB_TYPE_Integer), TAB_RESULT_Success);
    TAB_HANDLE again = nullptr;
    // Columns out of range, values of another type or out of range.
    struct Case {
        // The text names the case in a failure message; the result is that of a call made while
        // the array is being filled.
        const char *what;
        TAB_RESULT result;
    } cases[] = {
        {"column -1", TabRowSetNull(row, -1)},
        {"column 6 of 6", TabRowSetNull(row, 6)},
        {"an integer in a double column", TabRowSetInteger(row, 1, 5)},
        {"a double in an integer column", TabRowSetDouble(row, 0, 5)},
        {"a text in a spatial column", TabRowSetString(row, 5, u"POINT(1 2)")},
        {"well-known text in a text column", TabRowSetSpatial(row, 4, "POINT(1 2)")},
        {"a date in a date-time column", TabRowSetDate(row, 3, 2024, 1, 31)},
        {"month 13", TabRowSetDate(row, 2, 2024, 13, 1)},
        {"February 30", TabRowSetDate(row, 2, 2024, 2, 30)},
        {"February 29 of 2023", TabRowSetDate(row, 2, 2023, 2, 29)},
        {"1000 milliseconds", TabRowSetDateTime(row, 3, 2024, 1, 31, 0, 0, 0, 1000)},
        {"hour 24", TabRowSetDateTime(row, 3, 2024, 1, 31, 24, 0, 0, 0)},
        {"a null text", TabRowSetString(row, 4, nullptr)},
        {"spatial text outside ASCII", TabRowSetSpatial(row, 5, "POINT(1 \xc4\xb1)")},
        {"a column without a name", TabTableDefinitionAddColumn(definition, u"", TAB_TYPE_Integer)},
        {"a column named twice", TabTableDefinitionAddColumn(definition, u"i", TAB_TYPE_Integer)},
        {"a column of no type", TabTableDefinitionAddColumn(definition, u"z", 12345)},
        {"the table added twice", TabExtractAddTable(extract, u"Extract", definition, &again)},
    };
    // By now all the calls have run, in the order of the list, so this loop only checks their
    // results. None of them may have disturbed the row, which is filled and inserted next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.result, TAB_RESULT_Success);
    }
    // 2024 is a leap year, so this day is accepted where the same day of 2023 was refused above.
    EXPECT_EQ(TabRowSetDate(row, 2, 2024, 2, 29), TAB_RESULT_Success);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    // A row of another table's columns does not go in.
    TAB_HANDLE otherDefinition = nullptr, otherRow = nullptr;
    // The column name matches one in the first table, but the type differs and there is one column
    // instead of six.
    ASSERT_EQ(TabTableDefinitionCreate(&otherDefinition), TAB_RESULT_Success);
    ASSERT_EQ(TabTableDefinitionAddColumn(otherDefinition, u"i", TAB_TYPE_Double), TAB_RESULT_Success);
    ASSERT_EQ(TabRowCreate(&otherRow, otherDefinition), TAB_RESULT_Success);
    EXPECT_NE(TabTableInsert(table, otherRow), TAB_RESULT_Success);
    EXPECT_EQ(TabRowClose(otherRow), TAB_RESULT_Success);
    EXPECT_EQ(TabTableDefinitionClose(otherDefinition), TAB_RESULT_Success);
    closeAll();
    // A count of 1 shows that none of the refused inserts left a row behind, and the date is the
    // one value that was set successfully.
    EXPECT_EQ(psql("bad.hyper", "SELECT count(*), CAST(max(day) AS text) FROM \"Extract\".\"Extract\""),
              QStringLiteral("1|2024-02-29"));
}

TEST_F(ExtractApi, ARowIsNullAgainAfterEachInsertAndRowsAreCommittedByClose)
{
    makeTable("rows.hyper", {{"i", TAB_TYPE_Integer},
                             {"d", TAB_TYPE_Double},
                             {"day", TAB_TYPE_Date},
                             {"at", TAB_TYPE_DateTime},
                             {"s", TAB_TYPE_UnicodeString},
                             {"g", TAB_TYPE_Spatial}});
    // The smallest 32-bit integer, written as a subtraction because 2147483648 itself does not fit
    // an int. The values that follow also probe edges: the first day of year 1, the last
    // millisecond of a second and a character outside the basic plane.
    ASSERT_EQ(TabRowSetInteger(row, 0, -2147483647 - 1), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetDouble(row, 1, 0.5), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetDate(row, 2, 1, 1, 1), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetDateTime(row, 3, 2024, 12, 31, 23, 59, 58, 999), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetString(row, 4, u"\u00e9\U0001F600"), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetSpatial(row, 5, "POINT(3 4)"), TAB_RESULT_Success);
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    // Nothing is set between the two inserts, so this one adds a row of six nulls. It shows as
    // "|||||", five separators with nothing between them, and NULLS LAST fixes its place in the
    // output.
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    closeAll();
    EXPECT_EQ(psql("rows.hyper", "SELECT i, d, CAST(day AS text), CAST(at AS text), s, CAST(g AS text) FROM "
                                 "\"Extract\".\"Extract\" ORDER BY i NULLS LAST"),
              QStringLiteral("-2147483648|0.5|0001-01-01|2024-12-31 23:59:58.999|\u00e9\U0001F600|POINT(3.0000000 "
                             "4.0000000)\n|||||"));

    // Opened again: the table's definition as it was made, and more rows.
    ASSERT_EQ(TabExtractCreate(&extract, file("rows.hyper").c_str()), TAB_RESULT_Success);
    // Creating an extract on an existing file opened it with its content. A missing table is
    // reported through this flag and not as an error, and the second lookup has to write 0 over
    // the 1 left by the first.
    int has = 0;
    ASSERT_EQ(TabExtractHasTable(extract, u"Extract", &has), TAB_RESULT_Success);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(TabExtractHasTable(extract, u"Nope", &has), TAB_RESULT_Success);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(TabExtractOpenTable(extract, u"Extract", &table), TAB_RESULT_Success);
    // The definition obtained from the table is closed by the caller like one that was created:
    // closeAll below expects that close to succeed.
    ASSERT_EQ(TabTableGetTableDefinition(table, &definition), TAB_RESULT_Success);
    int n = 0;
    ASSERT_EQ(TabTableDefinitionGetColumnCount(definition, &n), TAB_RESULT_Success);
    ASSERT_EQ(n, 6);
    // Both lists follow the order of the makeTable call above, as the column order has to survive
    // the close and the reopening.
    const TAB_TYPE expected[] = {TAB_TYPE_Integer,  TAB_TYPE_Double,        TAB_TYPE_Date,
                                 TAB_TYPE_DateTime, TAB_TYPE_UnicodeString, TAB_TYPE_Spatial};
    const std::u16string names[] = {u"i", u"d", u"day", u"at", u"s", u"g"};
    for (int i = 0; i < n; ++i) {
        TableauString name = nullptr;
        TAB_TYPE type = 0;
        ASSERT_EQ(TabTableDefinitionGetColumnName(definition, i, &name), TAB_RESULT_Success);
        ASSERT_EQ(TabTableDefinitionGetColumnType(definition, i, &type), TAB_RESULT_Success);
        EXPECT_EQ(type, expected[i]);
        EXPECT_TRUE(std::u16string(name) == names[i]) << i;
    }
    ASSERT_EQ(TabRowCreate(&row, definition), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetInteger(row, 0, 7), TAB_RESULT_Success);
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    closeAll();
    // Two rows from the first session and one from the second make 3. count(i) skips the null row
    // and counts -2147483648 and 7, hence 2.
    EXPECT_EQ(psql("rows.hyper", "SELECT count(*), count(i) FROM \"Extract\".\"Extract\""), QStringLiteral("3|2"));
}

TEST_F(ExtractApi, ABadCommitFailsTheCloseAndInsertsNothing)
{
    // A file that the extract made goes with it; one that was there keeps
    // its rows.
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        const char *name = existed ? "old.hyper" : "wkt.hyper";
        if (existed) {
            // Commits one good row and opens the file again, so that the failing commit below
            // works on a file that was there before this extract.
            makeTable(name, {{"g", TAB_TYPE_Spatial}});
            ASSERT_EQ(TabRowSetSpatial(row, 0, "POINT(3 4)"), TAB_RESULT_Success);
            ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
            closeAll();
            ASSERT_EQ(TabExtractCreate(&extract, file(name).c_str()), TAB_RESULT_Success);
            ASSERT_EQ(TabExtractOpenTable(extract, u"Extract", &table), TAB_RESULT_Success);
            ASSERT_EQ(TabTableGetTableDefinition(table, &definition), TAB_RESULT_Success);
            ASSERT_EQ(TabRowCreate(&row, definition), TAB_RESULT_Success);
        } else {
            makeTable(name, {{"g", TAB_TYPE_Spatial}});
        }
        // A good row goes in ahead of the broken one, to show that the whole batch is dropped and
        // not just the row at fault.
        ASSERT_EQ(TabRowSetSpatial(row, 0, "POINT(1 2)"), TAB_RESULT_Success);
        ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
        // The unfinished text is accepted by the setter and by the insert; it is found wrong only
        // when the rows are committed. Moving the expected failure to either of these calls would
        // break the test.
        ASSERT_EQ(TabRowSetSpatial(row, 0, "POINT(1"), TAB_RESULT_Success);
        ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
        // The row and the definition still close normally with a commit pending that will fail;
        // only the close of the extract reports it.
        EXPECT_EQ(TabRowClose(row), TAB_RESULT_Success);
        EXPECT_EQ(TabTableDefinitionClose(definition), TAB_RESULT_Success);
        EXPECT_NE(TabExtractClose(extract), TAB_RESULT_Success);
        // Released all the same.
        EXPECT_NE(TabExtractClose(extract), TAB_RESULT_Success);
        // The new file has to be gone and the old one still there, so the expected answer is the
        // value of existed itself.
        EXPECT_EQ(QFileInfo::exists(dir.filePath(QLatin1String(name))), existed);
        // The one row is POINT(3 4) from the first session: neither POINT(1 2) nor the broken text
        // was added.
        if (existed)
            EXPECT_EQ(psql(name, "SELECT count(*) FROM \"Extract\".\"Extract\""), QStringLiteral("1"));
    }
}

// A switch to another table commits the first one's rows: when that fails,
// the insert that switched and the close both fail, and nothing is kept.
TEST_F(ExtractApi, AFailedCommitAtATableSwitchFailsTheInsertAndTheClose)
{
    makeTable("switch.hyper", {{"g", TAB_TYPE_Spatial}});
    // The second table belongs to the same extract but has its own definition and row, which
    // closeAll does not know, so this test closes everything by hand.
    TAB_HANDLE otherDefinition = nullptr, other = nullptr, otherRow = nullptr;
    ASSERT_EQ(TabTableDefinitionCreate(&otherDefinition), TAB_RESULT_Success);
    ASSERT_EQ(TabTableDefinitionAddColumn(otherDefinition, u"n", TAB_TYPE_Integer), TAB_RESULT_Success);
    ASSERT_EQ(TabExtractAddTable(extract, u"Other", otherDefinition, &other), TAB_RESULT_Success);
    ASSERT_EQ(TabRowCreate(&otherRow, otherDefinition), TAB_RESULT_Success);
    // The broken text waits uncommitted in the first table, and its own insert succeeds.
    ASSERT_EQ(TabRowSetSpatial(row, 0, "POINT(1"), TAB_RESULT_Success);
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    ASSERT_EQ(TabRowSetInteger(otherRow, 0, 5), TAB_RESULT_Success);
    // This row is valid. The insert fails because moving to the other table first commits the rows
    // waiting in the one before.
    EXPECT_NE(TabTableInsert(other, otherRow), TAB_RESULT_Success);
    EXPECT_EQ(TabRowClose(otherRow), TAB_RESULT_Success);
    EXPECT_EQ(TabTableDefinitionClose(otherDefinition), TAB_RESULT_Success);
    EXPECT_EQ(TabRowClose(row), TAB_RESULT_Success);
    EXPECT_EQ(TabTableDefinitionClose(definition), TAB_RESULT_Success);
    EXPECT_NE(TabExtractClose(extract), TAB_RESULT_Success);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("switch.hyper"))));
}

// The engine writes a file out only when it lets it go: a full disk shows
// at the close, after every row went in.
TEST_F(ExtractApi, AFullDiskFailsTheCloseAndLeavesNoFile)
{
    // Declared first, so the disk is still there when the path is checked for the last time.
    const NearlyFullDisk disk;
    ASSERT_TRUE(disk.error().isEmpty()) << disk.error().toStdString();
    const QString path = disk.filePath(QStringLiteral("full.hyper"));
    // makeTable puts its files in the temporary folder, so the same steps are spelled out here for
    // a path on the small disk.
    ASSERT_EQ(TabExtractCreate(&extract, path.toStdU16String().c_str()), TAB_RESULT_Success);
    ASSERT_EQ(TabTableDefinitionCreate(&definition), TAB_RESULT_Success);
    ASSERT_EQ(TabTableDefinitionAddColumn(definition, u"n", TAB_TYPE_Integer), TAB_RESULT_Success);
    ASSERT_EQ(TabTableDefinitionAddColumn(definition, u"t", TAB_TYPE_UnicodeString), TAB_RESULT_Success);
    ASSERT_EQ(TabExtractAddTable(extract, u"Extract", definition, &table), TAB_RESULT_Success);
    ASSERT_EQ(TabRowCreate(&row, definition), TAB_RESULT_Success);
    uint64_t x = 88172645463325252ull;
    // Each insert is asserted, so an error that showed up before the close would end the test
    // here.
    for (int i = 0; i < 40000; ++i) {
        ASSERT_EQ(TabRowSetInteger(row, 0, i), TAB_RESULT_Success);
        // The temporary string lives until the end of the full expression, so its pointer stays
        // valid during the call.
        ASSERT_EQ(TabRowSetString(row, 1, NearlyFullDisk::noise(x).toStdU16String().c_str()), TAB_RESULT_Success);
        ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    }
    EXPECT_EQ(TabRowClose(row), TAB_RESULT_Success);
    EXPECT_EQ(TabTableDefinitionClose(definition), TAB_RESULT_Success);
    EXPECT_NE(TabExtractClose(extract), TAB_RESULT_Success);
    // Neither the running engine nor its end brings the file back.
    EXPECT_FALSE(QFileInfo::exists(path));
    // SetUp's initialisation is the only one open, so this clean-up ends the engine. The file is
    // looked for once more because the engine could write it out while shutting down.
    ASSERT_EQ(TabExtractAPICleanup(), TAB_RESULT_Success);
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_EQ(TabExtractAPIInitialize(), TAB_RESULT_Success); // for TearDown
}

TEST_F(ExtractApi, TheLastCleanUpEndsTheEngineAndDropsWhatWasNotClosed)
{
    // A second caller: the first one's clean-up leaves the engine running.
    ASSERT_EQ(TabExtractAPIInitialize(), TAB_RESULT_Success);
    // Initialisations are counted: SetUp made 1, the line above 2, and this goes back to 1, so
    // makeTable still finds a working API.
    ASSERT_EQ(TabExtractAPICleanup(), TAB_RESULT_Success);
    makeTable("open.hyper", {{"i", TAB_TYPE_Integer}});
    ASSERT_EQ(TabRowSetInteger(row, 0, 1), TAB_RESULT_Success);
    ASSERT_EQ(TabTableInsert(table, row), TAB_RESULT_Success);
    EXPECT_EQ(TabRowClose(row), TAB_RESULT_Success);
    EXPECT_EQ(TabTableDefinitionClose(definition), TAB_RESULT_Success);
    // The count drops from 1 to 0 while the extract is still open with a row that was never
    // committed.
    ASSERT_EQ(TabExtractAPICleanup(), TAB_RESULT_Success);
    // Nobody holds the API now.
    EXPECT_NE(TabExtractAPICleanup(), TAB_RESULT_Success);
    // The handle ended with the API, so closing it now is refused like any closed handle.
    EXPECT_NE(TabExtractClose(extract), TAB_RESULT_Success);
    TAB_HANDLE x = nullptr;
    // With the API down a create has to fail before it touches the disk, which the next check
    // confirms.
    EXPECT_NE(TabExtractCreate(&x, file("later.hyper").c_str()), TAB_RESULT_Success);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("later.hyper"))));
    // Nothing of the dropped extract is left, not even the file it made.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("open.hyper"))));
    ASSERT_EQ(TabExtractAPIInitialize(), TAB_RESULT_Success); // for TearDown
}

TEST_F(ExtractApi, TheHyperEngineNeverWritesATdeName)
{
    TAB_HANDLE x = nullptr;
    // The ending is recognised in either case, so the capital spelling does not get round the
    // rule.
    EXPECT_NE(TabExtractCreate(&x, file("x.tde").c_str()), TAB_RESULT_Success);
    EXPECT_NE(TabExtractCreate(&x, file("x.TDE").c_str()), TAB_RESULT_Success);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("x.tde"))));
}

// A plain TEST without the fixture, since it needs neither the Hyper engine nor its
// initialisation. Every entry point is looked up in the library by name.
TEST(ExtractApiTde, TheTdeEngineRefusesToStartAndEveryCallFails)
{
    void *lib = dlopen(QFile::encodeName(folder("tde") + QStringLiteral("/libTableauExtract.so")).constData(),
                       RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&TabExtractAPIInitialize)>(dlsym(lib, "TabExtractAPIInitialize"));
    auto create = reinterpret_cast<decltype(&TabExtractCreate)>(dlsym(lib, "TabExtractCreate"));
    auto definition = reinterpret_cast<decltype(&TabTableDefinitionCreate)>(dlsym(lib, "TabTableDefinitionCreate"));
    auto setNull = reinterpret_cast<decltype(&TabRowSetNull)>(dlsym(lib, "TabRowSetNull"));
    ASSERT_TRUE(init && create && definition && setNull);
    // Its own entry points, not the Hyper engine's that this program links.
    EXPECT_NE(reinterpret_cast<void *>(init), reinterpret_cast<void *>(&TabExtractAPIInitialize));
    EXPECT_NE(init(), TAB_RESULT_Success);
    QTemporaryDir dir;
    // Starts as a non-null value, so the null expected below proves that the failed create cleared
    // the handle and did not merely leave it alone.
    TAB_HANDLE h = reinterpret_cast<TAB_HANDLE>(&dir);
    EXPECT_NE(create(&h, dir.filePath(QStringLiteral("x.tde")).toStdU16String().c_str()), TAB_RESULT_Success);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(definition(&h), TAB_RESULT_Success);
    // The address of a live object that is no handle: the call must fail without the engine ever
    // having started.
    EXPECT_NE(setNull(reinterpret_cast<TAB_HANDLE>(&dir), 0), TAB_RESULT_Success);
    // Covers any file, not just x.tde, that the failed create might have left.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    dlclose(lib);
}

TEST(ExtractApiLinking, EngineLibrariesTakeNothingFromTheCommonLibraryAndBindTheirOwnSymbols)
{
    for (const QString &lib : {folder("hyper") + QStringLiteral("/libTableauHyperExtract.so"),
                               folder("tde") + QStringLiteral("/libTableauExtract.so")}) {
        SCOPED_TRACE(lib.toStdString());
        ProgramOptions options;
        options.timeoutMs = 30000;
        // readelf -d prints the dynamic section, which holds the names of the needed libraries and
        // the linking flags, so nothing has to be loaded for this check.
        const ProgramResult p = runProgram(QStringLiteral("readelf"), {QStringLiteral("-d"), lib}, options);
        // The exit code means something only once the program has finished, so that is asserted
        // first.
        ASSERT_TRUE(p.finished) << p.error.toStdString();
        ASSERT_EQ(p.exitCode, 0);
        const QString dynamic = QString::fromUtf8(p.out);
        EXPECT_FALSE(dynamic.contains(QStringLiteral("libTableauCommon"))) << dynamic.toStdString();
        // This flag makes a library look up its own symbols in itself first. Without it, calls
        // inside the TDE library could bind to the functions of the same names that this program
        // links from the Hyper one.
        EXPECT_TRUE(dynamic.contains(QStringLiteral("SYMBOLIC"))) << dynamic.toStdString();
    }
}
