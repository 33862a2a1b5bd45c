/*
 * Checks how the actions turn XML records into parameters and back into text. The fixture points
 * the user settings at a temporary folder, then load builds an action from a record and save
 * returns the text it writes. A table of default and fully changed records drives the round trip,
 * and its changed records also serve the test that looks into single fields. Settings, graph
 * folder and document version influence the defaults or the saved names, so a test sets them
 * before it calls load. The last test runs an action far enough to see its engine lookup fail.
 */
#include "support/test_support.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "plugin/plugin_entry.h"
#include "qvx/action_read_qvx.h"
#include "qvx/action_write_qvx.h"
#include "tde/action_write_tableau.h"

#include "tessaril/global_parameters.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class Params : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keep the user's own settings out of the converter path default.
        ASSERT_TRUE(settingsDir.isValid());
        // The path has to be redirected before a QSettings object is opened, because objects that
        // already exist keep their old location.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        // The table expects an empty convertorPath by default, which holds only while this key is
        // absent.
        QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril")).remove(QStringLiteral("QVD2QVXPath"));
        globals.setGraphDir(QStringLiteral("/data/graphs"));
    }

    // Tries the plugin's indexes until one gives an action with the wanted class name, then lets
    // that prototype build the real action from the record. The prototype is destroyed on return,
    // so the result has to stand on its own. An unknown class name gives a test failure and null.
    std::unique_ptr<ActionItem> load(const char *className, const QByteArray &xml)
    {
        std::unique_ptr<ActionItem> proto;
        for (int i = 0; i < 5 && !proto; ++i) {
            std::unique_ptr<ActionItem> a(static_cast<TessarilPluginInterface *>(
                                              qt_plugin_instance()->qt_metacast("TessarilPluginInterface/1.0"))
                                              ->createAction(i, 0));
            if (a && qstrcmp(a->getClassName(), className) == 0)
                proto = std::move(a);
        }
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and the null return is handled separately.
        EXPECT_TRUE(proto) << className;
        if (!proto)
            return nullptr;
        // An empty byte array stands for a record without attributes, which leaves each parameter
        // at its default.
        const XMLNode node = xml.isEmpty() ? XMLNode::emptyNode() : XMLNode::parseString(xml, className);
        return std::unique_ptr<ActionItem>(proto->createFromXML(node, &globals));
    }

    static QString save(ActionItem *a)
    {
        QString text;
        QTextStream out(&text);
        a->saveParameters(out);
        out.flush();
        return text;
    }

    QTemporaryDir settingsDir;
    // Loaded actions are given a pointer to this object; as a fixture member it outlives the local
    // actions of a test body.
    GlobalParameters globals;
};

struct Case {
    const char *className;
    const char *allDefaults; // saved text of a record with every default
    const char *allChanged;  // a record with every field changed, as saved
};

// The order matters: LoadedValuesLandInTheirFields picks records by position, 1 for ReadHyper, 2
// for WriteHyper and 3 for writeQVX. The strings are compared character by character, so attribute
// order, line breaks and escapes such as &#10; are part of the expectation.
const Case cases[] = {
    {"readQVX", "<readQVX id='0' version='2.08' fileName='' convertorPath=''/>\n",
     "<readQVX id='3' version='2.08' fileName='in/t.qvd' bufferSize='16' convertorPath='/opt/q &amp; d/qvd2qvx' "
     "convertorOptions='2'/>\n"},
    {"ReadHyper", "<ReadHyper id='0' version='3.24'/>\n",
     "<ReadHyper id='3' version='3.24' schemaName='S&lt;1&gt;' tableName='T&apos;s' fileName='/other/h.hyper' "
     "sql='SELECT &quot;a&quot;&#10;FROM &quot;%SN%&quot;.&quot;%TN%&quot;' limit='4000000000' millis='1'/>\n"},
    {"WriteHyper", "<WriteHyper id='0' version='2.22'>\n</WriteHyper>\n",
     "<WriteHyper id='3' version='2.22' tableName='T' schema='S' mode='1' filename='out/x.hyper' rowBuffSz='5000' "
     "checkNameCollision='0' createDir='1' writeAllColumns='0' writeAllRows='0' testCol='tc' testValue='tv' "
     "dateFormat='yyyyMMdd' dateTimeFormat='yyyy-MM-dd hh:mm' dft='1' dtft='6' elapsedTimeUnit='3' "
     "elapsedDateTimeUnit='0' refDate='20200101 00:00:00' refDateTime='20200101 12:00:00'>\n"
     "  <ToWrite><s>a</s><s>b</s></ToWrite>\n  <Date><s>d</s></Date>\n  <DateTime><s>dt</s></DateTime>\n"
     "  <DateET><s>de</s></DateET>\n  <DateTimeET><s>dte</s></DateTimeET>\n  <Spatial><s>geo</s></Spatial>\n"
     "</WriteHyper>\n"},
    {"writeQVX", "<writeQVX id='0' version='2.69' filename=''>\n</writeQVX>\n",
     "<writeQVX id='3' version='2.69' checkNameCollision='0' createDir='1' useBlock='1' emptyFile='1' blockSize='8' "
     "writeAllColumns='0' writeAllRows='0' testCol='tc' testValue='tv' dateTimeFormat='yyyy-MM-dd hh:mm:ss' "
     "timeFormat='hh:mm' dtft='5' elapsedDateTimeUnit='1' refDateTime='19700101 00:00:00' dateFormat='dd/MM/yyyy' "
     "dft='2' elapsedDateUnit='4' refDate='20240101 00:00:00' split='1' splitVar='Region' advancedNaming='1' "
     "qlikDateFormat='DD.MM.YYYY' qlikTimeFormat='hh:mm' filename='%OUT%/sales.qvx' tableName='Sales &amp; more'>\n"
     "  <ToWrite><s>a</s><s>a</s></ToWrite>\n  <DateTime><s>dt</s></DateTime>\n  <DateTimeET><s>dte</s></DateTimeET>\n"
     "  <Time><s>t</s></Time>\n  <TimeET><s>te</s></TimeET>\n  <Date><s>d</s></Date>\n  <DateET><s>de</s></DateET>\n"
     "  <DualIntString><s>di</s></DualIntString>\n  <DualDoubleString><s>dd</s></DualDoubleString>\n"
     "</writeQVX>\n"},
    {"writeTDE", "<writeTDE id='0' version='2.08' filename=''></writeTDE>\n",
     "<writeTDE id='3' version='2.08' engine='0' mode='1' checkNameCollision='0' createDir='1' writeAllColumns='0' "
     "writeAllRows='0' testCol='tc' testValue='tv' dateFormat='d' dateTimeFormat='dt' refDate='r' refDateTime='rt' "
     "dft='3' dtft='4' elapsedTimeUnit='0' elapsedDateTimeUnit='4' filename='x.tde'>\n"
     "  <ToWrite><s>a</s></ToWrite>\n  <Date><s>d</s></Date>\n  <DateTime><s>dt</s></DateTime>\n"
     "  <DateET><s>de</s></DateET>\n  <DateTimeET><s>dte</s></DateTimeET>\n  <Spatial><s>g</s></Spatial></writeTDE>\n"},
};

} // namespace

TEST_F(Params, AllDefaultsAndAllChangedRecordsSaveExactlyAndRoundTrip)
{
    for (const Case &c : cases) {
        auto defaults = load(c.className, QByteArray());
        ASSERT_TRUE(defaults);
        EXPECT_EQ(save(defaults.get()), QString::fromUtf8(c.allDefaults)) << c.className;

        auto changed = load(c.className, c.allChanged);
        ASSERT_TRUE(changed);
        const QString saved = save(changed.get());
        EXPECT_EQ(saved, QString::fromUtf8(c.allChanged)) << c.className;
        // Loading the text just written and saving it once more must change nothing, which catches
        // escapes that are decoded or encoded twice.
        auto again = load(c.className, saved.toUtf8());
        EXPECT_EQ(save(again.get()), saved) << c.className;
    }
}

TEST_F(Params, LoadedValuesLandInTheirFields)
{
    auto w = load("writeQVX", cases[3].allChanged);
    // The static_cast is unchecked and relies on load having matched the class name. The reference
    // points into the action, so w must stay alive while p is used.
    const auto &p = static_cast<ActionWriteQVX *>(w.get())->params;
    EXPECT_EQ(p.common.elapsedDateUnit, 4);
    EXPECT_EQ(p.common.elapsedDateTimeUnit, 1);
    EXPECT_EQ(p.blockSize, 8);
    EXPECT_TRUE(p.useBlock && p.emptyFile && p.advancedNaming);
    EXPECT_FALSE(p.common.checkNameCollision);
    // The record lists the same column twice, and both entries must survive in order.
    EXPECT_EQ(p.common.toWrite, (QStringList{QStringLiteral("a"), QStringLiteral("a")}));
    EXPECT_EQ(p.dualDoubleStringCols, QStringList{QStringLiteral("dd")});
    EXPECT_EQ(p.tableName, QStringLiteral("Sales & more"));
    EXPECT_EQ(p.timeFormat, QStringLiteral("hh:mm"));

    auto h = load("WriteHyper", cases[2].allChanged);
    const auto &hp = static_cast<ActionWriteHyper *>(h.get())->params;
    // The record's elapsedTimeUnit='3' lands in elapsedDateUnit, the same field that writeQVX
    // fills from an attribute called elapsedDateUnit.
    EXPECT_EQ(hp.common.elapsedDateUnit, 3);
    EXPECT_EQ(hp.rowBuffSz, 5000);
    EXPECT_EQ(hp.schema, QStringLiteral("S"));
    EXPECT_EQ(hp.common.dtft, 6);

    auto r = load("ReadHyper", cases[1].allChanged);
    const auto &rp = static_cast<ActionReadHyper *>(r.get())->params;
    // 4000000000 is above 2147483647, so a signed 32-bit step on the way would spoil it.
    EXPECT_EQ(rp.limit, 4000000000u);
    // Entities are decoded, with &#10; becoming a line feed, but the %SN% and %TN% marks stay
    // unexpanded in the parameters.
    EXPECT_EQ(rp.sql, QStringLiteral("SELECT \"a\"\nFROM \"%SN%\".\"%TN%\""));
}

TEST_F(Params, FileNamesAreContractedAgainstTheGraphFolderWhenSaved)
{
    // The file lies under the graph folder /data/graphs set by the fixture, so only in/t.qvx
    // should remain.
    auto a = load("readQVX", "<readQVX fileName='/data/graphs/in/t.qvx'/>");
    EXPECT_TRUE(save(a.get()).contains(QStringLiteral(" fileName='in/t.qvx'")));
    EXPECT_EQ(static_cast<ActionReadQVX *>(a.get())->params.fileName, QStringLiteral("in/t.qvx"));
}

TEST_F(Params, TheConverterPathDefaultsToTheUserSetting)
{
    QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril")).setValue(QStringLiteral("QVD2QVXPath"), QStringLiteral("/opt/conv"));
    auto a = load("readQVX", "<readQVX fileName='t.qvx'/>");
    EXPECT_EQ(static_cast<ActionReadQVX *>(a.get())->params.convertorPath, QStringLiteral("/opt/conv"));
    // An attribute in the record wins over the user setting, which is still present here.
    auto b = load("readQVX", "<readQVX fileName='t.qvx' convertorPath='/mine'/>");
    EXPECT_EQ(static_cast<ActionReadQVX *>(b.get())->params.convertorPath, QStringLiteral("/mine"));
}

TEST_F(Params, TheTdeEngineDefaultFollowsTheDocumentVersion)
{
    // The default is chosen while the record is loaded, so the version must be set first. A record
    // without an engine attribute gets 0 at version 1.6 and 1 at 1.7.
    globals.setDocumentVersion(1.6);
    auto old = load("writeTDE", "<writeTDE filename='x.tde'/>");
    EXPECT_EQ(static_cast<ActionWriteTableau *>(old.get())->params.engine, 0);
    globals.setDocumentVersion(1.7);
    auto recent = load("writeTDE", "<writeTDE filename='x.tde'/>");
    EXPECT_EQ(static_cast<ActionWriteTableau *>(recent.get())->params.engine, 1);
}

TEST_F(Params, ActionsWhoseEngineIsNotInstalledFailTheirRunWithAClearMessage)
{
    // These tests run outside the installed layout: no Tableau folders.
    RecordingUI ui;
    auto a = load("writeTDE", "<writeTDE filename='x.tde'/>");
    // init returns true even though the engine is missing; the failure shows in the error flag,
    // the run status and the message.
    EXPECT_TRUE(a->init());
    EXPECT_TRUE(a->m_errorFlag);
    EXPECT_EQ(globals.runStatus(), GlobalParameters::Failed);
    const QStringList errors = ui.texts(1);
    // Guards the call to last() below, which must not be made on an empty list.
    ASSERT_FALSE(errors.isEmpty());
    // Only the start is compared, because the text goes on with the place that was searched.
    EXPECT_TRUE(errors.last().startsWith(QStringLiteral("ERROR: Cannot load/find Tableau engine DLL's.\nI am searching for '")))
        << errors.last().toStdString();
    a->close();
}
