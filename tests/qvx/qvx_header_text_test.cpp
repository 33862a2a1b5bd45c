// Names in a QVX header are XML texts: whatever a column or a table is
// called, the header stays XML that a parser takes and that reads back as
// the names that were written.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

struct Header {
    QString error; // the parser's, empty when it took the whole header
    QString tableName;
    QStringList fieldNames;
};

Header parseHeader(const QByteArray &file)
{
    Header h;
    QXmlStreamReader xml(file.left(file.indexOf('\0')));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("TableName"))
            h.tableName = xml.readElementText();
        else if (xml.name() == QLatin1String("FieldName"))
            h.fieldNames << xml.readElementText();
    }
    if (xml.hasError())
        h.error = xml.errorString();
    return h;
}

} // namespace

TEST(QvxHeaderText, NamesThatXmlGivesAMeaningToAreWrittenAsTheirText)
{
    QTemporaryDir dir;
    struct Case {
        const char *what;
        QString name;    // as the CSV header gives it
        QString written; // as it reads back
    } cases[] = {
        {"the end of a CDATA section", QStringLiteral("x]]>y"), QStringLiteral("x]]>y")},
        {"markup characters", QStringLiteral("a&b<c>d"), QStringLiteral("a&b<c>d")},
        {"an entity's text", QStringLiteral("&amp;"), QStringLiteral("&amp;")},
        {"a carriage return", QStringLiteral("cr\rhere"), QStringLiteral("cr\rhere")},
        {"a tab", QStringLiteral("tab\there"), QStringLiteral("tab\there")},
        {"a character outside the BMP", QStringLiteral("\U0001F600 ok"), QStringLiteral("\U0001F600 ok")},
        // XML has no way to hold it, not even as a reference.
        {"a control character", QStringLiteral("ctl\x01x"), QStringLiteral("ctl\uFFFDx")},
    };
    QByteArray csv;
    QStringList expected;
    for (const Case &c : cases) {
        csv += '"' + c.name.toUtf8() + "\",";
        expected << c.written;
    }
    csv.chop(1);
    csv += "\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        csv += QByteArray::number(qulonglong(i)) + (i + 1 < std::size(cases) ? "," : "\n");
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);

    ProgramOptions options;
    options.workingDirectory = dir.path();
    const QString runner = distDir() + QStringLiteral("/bin/tessaril-run");
    const ProgramResult w =
        runProgram(runner,
                   {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("tableName=T]]>1 & <2>"),
                    QStringLiteral("in.csv"), QStringLiteral("out.qvx")},
                   options);
    ASSERT_EQ(w.exitCode, 0) << w.err.toStdString();
    const Header h = parseHeader(readFileBytes(dir.filePath(QStringLiteral("out.qvx"))));
    EXPECT_EQ(h.error, QString());
    EXPECT_EQ(h.tableName, QStringLiteral("T]]>1 & <2>"));
    ASSERT_EQ(h.fieldNames.size(), qsizetype(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(h.fieldNames[qsizetype(i)], cases[i].written);
    }

    // The project's own reader takes it too.
    const ProgramResult r =
        runProgram(runner, {QStringLiteral("convert"), QStringLiteral("out.qvx"), QStringLiteral("-")}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray back = r.out.left(r.out.indexOf("\n0,"));
    EXPECT_TRUE(back.contains("x]]>y,a&b<c>d,&amp;,\"cr\rhere\",tab\there,\xF0\x9F\x98\x80 ok,ctl\xEF\xBF\xBDx"))
        << back.toStdString();
}
