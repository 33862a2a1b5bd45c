// What a user of tessaril-run meets: its options, and the messages that say
// what it did for them or why it cannot.

#include "input_progress.h"
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Starts the built tessaril-run in cwd and waits for it through runProgram. A run that does not
// finish is recorded with EXPECT, so the test goes on and the caller still gets the result to look
// at.
ProgramResult run(const QStringList &args, const QString &cwd, const ProgramOptions &more = {})
{
    // The copy keeps whatever else the caller set, such as piped input. A working directory in
    // more is replaced, so cwd is the one that counts.
    ProgramOptions o = more;
    o.workingDirectory = cwd;
    const ProgramResult r = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), args, o);
    EXPECT_TRUE(r.finished) << r.error.toStdString();
    return r;
}

// A QVD of a million rows, so that its QVX does not fit the pipes between
// the converter and the runner: the rows of a fixture, forty times over.
bool writeBigQvd(const QString &file)
{
    const QByteArray qvd = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/lego_parts.qvd"));
    // The two offsets bound the part of the header that describes the table as a whole. The edits
    // below are confined to it, so an equal tag in the field descriptions before </Fields> stays
    // as it is.
    const qsizetype end = qvd.indexOf("</QvdTableHeader>\r\n");
    const qsizetype fields = qvd.indexOf("</Fields>");
    QByteArray table = qvd.mid(fields, end - fields);
    // indexOf gives -1 for text that is not there: the first test catches a missing </Fields>, the
    // second a missing end of the header. The two contains tests tie the constants below to this
    // very fixture; with another file the function returns false and writes nothing.
    if (fields <= 0 || end < fields || !table.contains("<NoOfRecords>25993</NoOfRecords>") ||
        !table.contains("<Length>129965</Length>"))
        return false;
    // Both numbers must grow by the same factor as the rows: 25993 * 40 = 1039720 records and
    // 129965 * 40 = 5198600 bytes, which is still 5 bytes a record.
    table.replace("<NoOfRecords>25993</NoOfRecords>", "<NoOfRecords>1039720</NoOfRecords>");
    table.replace("<Length>129965</Length>", "<Length>5198600</Length>");
    // The record data is the tail of the file, as long as the Length that was checked above.
    const QByteArray rows = qvd.right(129965);
    // The new file is the header up to </Fields>, the edited table part, the unchanged middle from
    // the end tag up to the records, and then the records forty times. As the middle is not
    // touched, each repeated record means the same values as the first time.
    writeFileBytes(file, qvd.left(fields) + table + qvd.mid(end, qvd.size() - end - rows.size()) + rows.repeated(40));
    return true;
}

// The runner's standard streams as a terminal shows them.
QByteArray runOnTerminal(const QStringList &args, const QString &cwd, int *code)
{
    // The leading :: names the global function that takes the program as its first argument; this
    // wrapper fills that argument in.
    return ::runOnTerminal(distDir() + QStringLiteral("/bin/tessaril-run"), args, cwd, code);
}

} // namespace

// The same file is converted twice, with and without the encoding key, so that the difference in
// the log comes from the key alone.
TEST(RunnerMessages, ConvertReadsACsvInTheEncodingGiven)
{
    QTemporaryDir dir;
    // A hex escape in a C++ literal runs on for as long as hex digits follow. Here 'r' and 'l' end
    // it; a name with a letter from a to f after the escape would need the literal split in two.
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "name,city\nJ\xFCrgen,K\xF6ln\n");
    const ProgramResult latin1 = run({QStringLiteral("convert"), QStringLiteral("--reader"),
                                      QStringLiteral("encoding=Latin-1"), QStringLiteral("in.csv"),
                                      QStringLiteral("-")},
                                     dir.path());
    EXPECT_EQ(latin1.exitCode, 0) << latin1.err.toStdString();
    // The output is UTF-8 whatever the input was: the byte FC becomes C3 BC and F6 becomes C3 B6.
    EXPECT_EQ(latin1.out, QByteArray("name,city\nJ\xC3\xBCrgen,K\xC3\xB6ln\n"));
    EXPECT_FALSE(latin1.err.contains("WARNING")) << latin1.err.toStdString();

    // Read as UTF-8, the same bytes are replaced, and the warning names the key.
    const ProgramResult plain = run({QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("-")},
                                    dir.path());
    // Bytes that do not decode are a matter for a warning and do not fail the run, so the exit
    // code alone would not show the loss.
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.err.contains("such as encoding=Latin-1")) << plain.err.toStdString();
}

// The steps build on one file, s.hyper: it is read while it holds one table, then given a second
// one and read again without and with a table name.
TEST(RunnerMessages, AHyperFileOfOneTableIsReadWhateverItsNameAndOtherwiseItsTablesAreListed)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n2,y\n");
    const QStringList convert{QStringLiteral("convert")};
    // The table gets a name of its own, so that the read that follows finds it without being told.
    // ASSERT is used because the later steps need the file.
    ASSERT_EQ(run(convert + QStringList{QStringLiteral("--writer"), QStringLiteral("tableName=Sales"),
                                        QStringLiteral("in.csv"), QStringLiteral("s.hyper")},
                  dir.path())
                  .exitCode,
              0);
    const ProgramResult one = run(convert + QStringList{QStringLiteral("s.hyper"), QStringLiteral("-")}, dir.path());
    EXPECT_EQ(one.exitCode, 0) << one.err.toStdString();
    EXPECT_EQ(one.out, QByteArray("a,b\n1,x\n2,y\n"));

    // With mode=1 the second write keeps the table that is there: the message checked below lists
    // both Other and Sales.
    ASSERT_EQ(run(convert + QStringList{QStringLiteral("--writer"), QStringLiteral("tableName=Other"),
                                        QStringLiteral("--writer"), QStringLiteral("mode=1"), QStringLiteral("in.csv"),
                                        QStringLiteral("s.hyper")},
                  dir.path())
                  .exitCode,
              0);
    const ProgramResult two = run(convert + QStringList{QStringLiteral("s.hyper"), QStringLiteral("-")}, dir.path());
    // Having to choose between tables counts as a bad argument, with exit code 2, and not as a
    // failed run, which gives 1.
    EXPECT_EQ(two.exitCode, 2);
    // The message must hold what the user types next. Other is listed before Sales although Sales
    // was written first.
    EXPECT_TRUE(two.err.contains("the Hyper file 's.hyper' holds 2 tables, \"Extract\".\"Other\", "
                                 "\"Extract\".\"Sales\"; name one with --reader schemaName=S --reader tableName=T"))
        << two.err.toStdString();
    // A table named is read as it was.
    const ProgramResult named = run(convert + QStringList{QStringLiteral("--reader"), QStringLiteral("tableName=Other"),
                                                          QStringLiteral("s.hyper"), QStringLiteral("-")},
                                    dir.path());
    EXPECT_EQ(named.exitCode, 0) << named.err.toStdString();
    EXPECT_EQ(named.out, QByteArray("a,b\n1,x\n2,y\n"));
}

// A table of command lines, each with its exit code and the texts its log must and must not hold.
// Slips that can be understood are taken, doubtful ones warned about with code 0, and wrong keys
// or values refused with code 2.
TEST(RunnerMessages, OptionsAndKeysThatAreNearlyRightAreTakenOrCorrected)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "OrderDate,n\n2024-01-31,1\n");
    // The args include the subcommand. Each text in says must occur in the standard error output,
    // and none of those in saysNot may.
    struct Case {
        const char *name;
        QStringList args;
        int code;
        QStringList says;
        QStringList saysNot;
    } cases[] = {
        {"--writer=K=V is --writer K=V",
         {QStringLiteral("convert"), QStringLiteral("--writer=tableName=T"), QStringLiteral("--threads=1"),
          QStringLiteral("in.csv"), QStringLiteral("o.qvx")},
         0,
         {QStringLiteral("writeQVX #2: 1 row in, 1 row written")},
         {QStringLiteral("unknown option")}},
        {"keys of an action named in another case",
         {QStringLiteral("keys"), QStringLiteral("writeqvx")},
         0,
         {},
         {}},
        {"an action name nearly right",
         {QStringLiteral("keys"), QStringLiteral("writeQVS")},
         2,
         {QStringLiteral("no action 'writeQVS' takes keys here (did you mean 'writeQVX'?)")},
         {}},
        {"a key nearly right",
         {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("tablename=T"),
          QStringLiteral("in.csv"), QStringLiteral("o.qvx")},
         2,
         {QStringLiteral("writeQVX has no key 'tablename' (given as tablename=T); did you mean 'tableName'? Its "
                         "keys are ")},
         {}},
        {"a value out of range",
         {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("split=2"), QStringLiteral("in.csv"),
          QStringLiteral("o.qvx")},
         2,
         {QStringLiteral("the key 'split' of writeQVX takes 0 or 1, not '2'")},
         {}},
        {"a format code out of range",
         {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("dft=7"), QStringLiteral("in.csv"),
          QStringLiteral("o.hyper")},
         2,
         {QStringLiteral("the key 'dft' of WriteHyper takes an integer from 0 to 6, not '7'")},
         {}},
        {"a column that the input lacks",
         {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("Date=OrderDat,n"),
          QStringLiteral("--writer"), QStringLiteral("dateFormat=yyyy-MM-dd"), QStringLiteral("in.csv"),
          QStringLiteral("o.qvx")},
         0,
         {QStringLiteral("WARNING: writeQVX: the column 'OrderDat' of Date=OrderDat,n is not a column of the input "
                         "(did you mean 'OrderDate'?); its columns are OrderDate, n")},
         {QStringLiteral("'n' of")}},
        {"an undefined variable in a file name",
         {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("o%NOPE%.qvx")},
         0,
         {QStringLiteral("WARNING: writeQVX #2: the file name 'o%NOPE%.qvx' names the variable 'NOPE', which is not "
                         "defined")},
         {}},
        {"a TDE file",
         {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("o.tde")},
         1,
         {QStringLiteral("ERROR: Cannot initialize Tableau engine\nERROR: '%1': the TDE format cannot be written "
                         "here (this build's Tableau Extract API has no TDE engine); write a Hyper file instead, "
                         "such as '%2'")
              .arg(QDir(dir.path()).filePath(QStringLiteral("o.tde")), QDir(dir.path()).filePath(QStringLiteral("o.hyper")))},
         {}},
        {"a QVD file that is not there, for the converter",
         {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("bufferSize=1"),
          QStringLiteral("missing.qvd"), QStringLiteral("-")},
         1,
         {QStringLiteral("ERROR: Cannot open QVD file 'missing.qvd': No such file or directory")},
         {QStringLiteral("tessaril-run-")}},
        {"a QVD file that is not there, read in process",
         {QStringLiteral("convert"), QStringLiteral("missing.qvd"), QStringLiteral("-")},
         1,
         {QStringLiteral("missing.qvd': cannot open it: No such file or directory")},
         {QStringLiteral("tessaril-run-")}},
    };
    // The cases share one folder, so an output such as o.qvx may be left from an earlier case. The
    // checks therefore rest on the exit code and the log, not on which files exist.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.code) << r.err.toStdString();
        // This holds for each case: the one-letter column n must not be offered as a near match
        // for a longer name.
        EXPECT_FALSE(r.err.contains("did you mean 'n'")) << r.err.toStdString();
        for (const QString &s : c.says)
            EXPECT_TRUE(r.err.contains(s.toUtf8())) << r.err.toStdString();
        for (const QString &s : c.saysNot)
            EXPECT_FALSE(r.err.contains(s.toUtf8())) << r.err.toStdString();
    }
    // Standard input is read once: the run gets every row, and the columns
    // are not asked for beforehand.
    ProgramOptions piped;
    // Two rows are piped in so that a lost one would show in the count. Date=x names no column of
    // this input, yet the run must neither fail nor use up part of the input to find that out.
    piped.input = "OrderDate,n\n2024-01-31,1\n2024-02-01,2\n";
    const ProgramResult in = run({QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("Date=x"),
                                  QStringLiteral("--writer"), QStringLiteral("dateFormat=yyyy-MM-dd"), QStringLiteral("-"),
                                  QStringLiteral("piped.qvx")},
                                 dir.path(), piped);
    EXPECT_EQ(in.exitCode, 0) << in.err.toStdString();
    EXPECT_TRUE(in.err.contains("writeQVX #2: 2 rows in, 2 rows written")) << in.err.toStdString();

    // The action is found in spite of its case, and the list on standard output is headed by its
    // proper spelling.
    const ProgramResult keys = run({QStringLiteral("keys"), QStringLiteral("writeqvx")}, dir.path());
    EXPECT_TRUE(keys.out.contains("\nwriteQVX:\n")) << keys.out.toStdString();
    EXPECT_TRUE(keys.out.contains(" 0 one file, 1 one file per value of splitVar\n")) << keys.out.toStdString();

    // The converter checks its own options too. The comparison is with the whole of its standard
    // error, so the refusal of --threads must be the one thing it says, with no word about x.qvd,
    // which the test does not create.
    const ProgramResult threads =
        runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"), {QStringLiteral("--threads"), QStringLiteral("0"),
                                                                 QStringLiteral("x.qvd")});
    EXPECT_EQ(threads.exitCode, 2);
    EXPECT_EQ(threads.err, QByteArray("qvd2qvx: --threads takes a number from 1 to 256, not '0'\n"));
}

// What convert refuses with exit code 2, a graph file keeps with a warning, and the run goes on.
// The message therefore also says how the value is read.
TEST(RunnerMessages, AGraphFileWithKeysThatTheActionDoesNotTakeIsWarnedAbout)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a\n1\n");
    // Three attributes of the writer are wrong: tablename by its case, createDir by its value and
    // dft by its range. The others, among them split='0', are right and must stay without a
    // warning.
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph>\n<readCSV id='1' fileName='in.csv'/>\n"
                   "<writeQVX id='2' version='2.69' tablename='T' createDir='yes' split='0' dft='9' filename='o.qvx'/>\n"
                   "<link from='1:0' to='2:0'/>\n</graph>\n");
    const ProgramResult r = run({QStringLiteral("g.xml")}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("WARNING: writeQVX #2: it has no key 'tablename' (given as tablename=\"T\"), which is "
                               "kept but not used (did you mean 'tableName'?); its keys are filename, "))
        << r.err.toStdString();
    // A flag that is neither 0 nor 1 is read as 1 here, while the dft out of its range below keeps
    // its number, 9.
    EXPECT_TRUE(r.err.contains("WARNING: writeQVX #2: the key 'createDir' takes 0 or 1, not 'yes'; it is read as 1\n"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("WARNING: writeQVX #2: the key 'dft' takes an integer from 0 to 6, not '9'; it is "
                               "read as 9\n"))
        << r.err.toStdString();
    // The host's own attributes and keys that are right say nothing.
    EXPECT_EQ(r.err.count("WARNING"), 3) << r.err.toStdString();
    // The warnings do not stop the run: the file is written all the same.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("o.qvx"))));
}

// The warning is wanted only when the user left a choice open: an archive with one member, or a
// member named after '@', is read without a word.
TEST(RunnerMessages, AZipReadWithoutAMemberNameSaysWhichMemberItRead)
{
    QTemporaryDir dir;
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    ASSERT_TRUE(QFile::copy(fixture, dir.filePath(QStringLiteral("a.qvx"))));
    ASSERT_TRUE(QFile::copy(fixture, dir.filePath(QStringLiteral("b.qvx"))));
    ProgramOptions here;
    // zip runs inside the folder so that the members are stored under their bare names, as the
    // warning and '@b.qvx' expect them.
    here.workingDirectory = dir.path();
    ASSERT_EQ(runProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("two.zip"),
                                                 QStringLiteral("a.qvx"), QStringLiteral("b.qvx")},
                         here)
                  .exitCode,
              0);
    ASSERT_EQ(runProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("one.zip"),
                                                 QStringLiteral("a.qvx")},
                         here)
                  .exitCode,
              0);
    const ProgramResult two = run({QStringLiteral("convert"), QStringLiteral("two.zip"), QStringLiteral("-")}, dir.path());
    EXPECT_EQ(two.exitCode, 0) << two.err.toStdString();
    // The archive is given by its bare name, but the message names it by its full path.
    const QString archive = QDir(dir.path()).filePath(QStringLiteral("two.zip"));
    EXPECT_TRUE(two.err.contains(QStringLiteral("WARNING: the zip archive '%1' holds 2 members: 'a.qvx', its first, "
                                                "is read and the others are left (name one as '%1@MEMBER')")
                                     .arg(archive)
                                     .toUtf8()))
        << two.err.toStdString();
    const QStringList quiet[] = {{QStringLiteral("convert"), QStringLiteral("one.zip"), QStringLiteral("-")},
                                 {QStringLiteral("convert"), QStringLiteral("two.zip@b.qvx"), QStringLiteral("-")}};
    for (const QStringList &args : quiet) {
        const ProgramResult r = run(args, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("WARNING")) << r.err.toStdString();
        EXPECT_EQ(r.out, two.out);
    }
}

// Three layers are checked in turn: the record count taken from a QVD header, the text of the
// progress line for given numbers, and the line that a real run on a terminal ends with.
TEST(RunnerMessages, AQvdReadThroughTheConverterShowsItsShareAndTheTimeLeft)
{
    struct Case {
        const char *file;
        qint64 records;
    } cases[] = {{"lego_parts.qvd", 25993}, {"AAPL.qvd", 2746}, {"small.qvd", 606}, {"empty.qvd", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(qvdRecordCount(sharedDir() + QStringLiteral("/fixtures/qvd/") + QLatin1String(c.file)), c.records);
    }
    // A file that cannot be read gives 0, the same as a table without records, so 0 does not tell
    // the two apart.
    EXPECT_EQ(qvdRecordCount(QStringLiteral("no/such.qvd")), 0);

    // The converter reads the QVD, so no read position of this process says
    // how far the run is: the rows against the header's count do.
    InputProgress progress;
    // 250 rows in 10 seconds are 25 rows/s. The 750 that remain of 1000 take 750 / 25 = 30
    // seconds, shown as 0:30.
    progress.setRowTotal(1000);
    EXPECT_EQ(progress.line(250, 10.0), QStringLiteral("250 rows, 25 rows/s, 25% of 1000 rows, 0:30 left"));
    // With all rows read the share is 100% and the time left is dropped from the line.
    EXPECT_EQ(progress.line(1000, 40.0), QStringLiteral("1000 rows, 25 rows/s, 100% of 1000 rows"));
    InputProgress unknown;
    // Without a row total the line has neither a share nor a time left.
    EXPECT_EQ(unknown.line(250, 10.0), QStringLiteral("250 rows, 25 rows/s"));

    // A run on a terminal: the line at its end counts the header's rows.
    QTemporaryDir dir;
    ASSERT_TRUE(writeBigQvd(dir.filePath(QStringLiteral("big.qvd"))));
    int code = -1;
    // bufferSize is given because a key of readQVX sends the QVD through qvd2qvx; without one it
    // is read in process, where the row total would not be put to the test in the same way.
    const QByteArray screen = runOnTerminal(
        {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("bufferSize=1"), QStringLiteral("big.qvd"),
         QStringLiteral("out.csv")},
        dir.path(), &code);
    EXPECT_EQ(code, 0) << screen.toStdString();
    // The carriage return puts the line back at the start of the terminal's row, so this matches
    // the beginning of a redrawn line and not the tail of a longer number.
    EXPECT_TRUE(screen.contains("\r1039720 rows, ")) << screen.toStdString();
    EXPECT_TRUE(screen.contains(" rows/s, 100% of 1039720 rows")) << screen.toStdString();
}

// Ctrl-C on a terminal reaches the whole foreground group: the converter of
// a QVD ends by the same signal as the runner, and that is no failure of
// its own to report.
TEST(RunnerMessages, TheConvertersReasonStandsUnderTheRunnersMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/damaged.qvd"),
                            dir.filePath(QStringLiteral("t.qvd"))));
    const ProgramResult r = run({QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("bufferSize=1"),
                                 QStringLiteral("t.qvd"), QStringLiteral("-")},
                                dir.path());
    EXPECT_EQ(r.exitCode, 1);
    // The reason is indented by seven spaces, the width of "ERROR: ", so that it lines up under
    // the message it belongs to.
    EXPECT_TRUE(r.err.contains("ERROR: qvd2qvx could not convert 't.qvd' (exit code 1)\n"
                               "       its header does not parse ("))
        << r.err.toStdString();
    // Every line of the log starts with its level word or stands under one.
    for (const QByteArray &line : r.err.split('\n'))
        EXPECT_TRUE(line.isEmpty() || line.startsWith("ERROR: ") || line.startsWith("INFO: ") ||
                    line.startsWith("       "))
            << line.toStdString();
}

// The output goes to a FIFO that is not read, so the pipes fill up backwards from the writer to
// the converter. Once the converter is seen waiting, the whole process group gets SIGINT, the FIFO
// is drained, and the log must tell of an interrupt and not of a failed conversion.
TEST(RunnerMessages, AnInterruptWhileAQvdIsReadSaysThatTheRunWasInterrupted)
{
    QTemporaryDir dir;
    const QByteArray fifo = dir.filePath(QStringLiteral("out.csv")).toLocal8Bit();
    // The FIFO must exist before the runner starts, or the runner would create a plain file of
    // that name and nothing would ever wait.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Held open and not read until the signal: the writer, the reader and
    // then the converter wait, so that the converter is still running.
    const int out = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    // With O_NONBLOCK the open returns at once although no writer is there yet, and an open read
    // end lets the runner's own open for writing go through.
    ASSERT_GE(out, 0);
    ASSERT_TRUE(writeBigQvd(dir.filePath(QStringLiteral("big.qvd"))));
    QProcess p;
    p.setWorkingDirectory(dir.path());
    // This runs in the child before the program starts and makes it the leader of a new process
    // group. The signal to -pid below then reaches the runner and its converter but not the test
    // program.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
            {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("bufferSize=1"),
             QStringLiteral("big.qvd"), QStringLiteral("out.csv")});
    ASSERT_TRUE(p.waitForStarted());
    const QString tasks = QStringLiteral("/proc/%1/task").arg(p.processId());
    // One of the converter's threads waits to write into the full pipe.
    const auto converterWaits = [&tasks] {
        // Linux lists child processes per thread, under the thread that started them, so each
        // thread of the runner has to be looked at.
        for (const QString &t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QByteArray &c : readFileBytes(tasks + QLatin1Char('/') + t + QStringLiteral("/children")).split(' ')) {
                const QString child = QStringLiteral("/proc/") + QString::fromLatin1(c.trimmed());
                // The list of children ends with a space, which leaves an empty piece to skip. The
                // name in comm ends with a newline, hence the one in the comparison.
                if (c.trimmed().isEmpty() || readFileBytes(child + QStringLiteral("/comm")) != "qvd2qvx\n")
                    continue;
                // Any thread of the converter may be the one that writes. wchan names the kernel
                // function a thread sleeps in, and endsWith also accepts a longer name with this
                // ending.
                for (const QString &ct : QDir(child + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                    if (readFileBytes(child + QStringLiteral("/task/") + ct + QStringLiteral("/wchan")).endsWith("pipe_write"))
                        return true;
            }
        }
        return false;
    };
    // The wait may be short when the reader keeps up: seen once is enough.
    bool waits = false;
    // Up to 400 looks 25 ms apart, about 10 seconds in all; the assignment in the condition ends
    // the loop at the first hit.
    for (int i = 0; i < 400 && !(waits = converterWaits()); ++i)
        QThread::msleep(25);
    // The runner is ended and waited for before its log is read for the message. FAIL then leaves
    // the test.
    if (!waits) {
        p.kill();
        p.waitForFinished();
        FAIL() << "the converter did not wait to write: " << p.readAllStandardError().toStdString();
    }
    // As Ctrl-C on a terminal: the whole group.
    ::kill(-pid_t(p.processId()), SIGINT);
    ::fcntl(out, F_SETFL, 0);
    // O_NONBLOCK has been cleared by now, so read waits for data and the loop ends when the last
    // writer has closed the FIFO. Draining it also frees a writer that is still blocked in a
    // write.
    char buf[65536];
    while (::read(out, buf, sizeof buf) > 0) {
    }
    ::close(out);
    ASSERT_TRUE(p.waitForFinished(30000));
    // The runner exits by itself with 128 plus the signal number, 130 for SIGINT, as shells report
    // it.
    EXPECT_EQ(p.exitCode(), 128 + SIGINT);
    const QByteArray err = p.readAllStandardError();
    EXPECT_TRUE(err.contains("ERROR: interrupted after")) << err.toStdString();
    EXPECT_FALSE(err.contains("could not convert")) << err.toStdString();
}
