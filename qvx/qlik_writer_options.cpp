/*
 * Reads a Qlik writer's settings from the XML node of its action and writes them back as
 * attributes and child lists. An attribute that equals its default is left out on saving, and
 * loading then keeps the default the object started with, so both sides must agree on the key and
 * the default. saveAttributes has to run before saveLists, because in XML the attributes belong to
 * the start tag and the lists are children.
 */
#include "qlik_writer_options.h"

#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"

void QlikWriterOptions::load(const XMLNode &node)
{
    // The 3 here and the 3 that saveAttributes compares elapsedDateUnit with belong together: with
    // different numbers, a unit left out on saving would come back as another one.
    common.load(node, "elapsedDateUnit", 3);
    tableName = params::text(node, "tableName");
    splitVar = params::text(node, "splitVar");
    qlikDateFormat = params::text(node, "qlikDateFormat", qlikDateFormat);
    // The held value is the fallback because the constructor's argument sets it, so a literal here
    // would give both writers the same time format.
    qlikTimeFormat = params::text(node, "qlikTimeFormat", qlikTimeFormat);
    timeFormat = params::text(node, "timeFormat", timeFormat);
    advancedNaming = params::boolean(node, "advancedNaming", advancedNaming);
    split = params::integer(node, "split", split);
    timeCols = params::list(node, "Time");
    timeETCols = params::list(node, "TimeET");
    dualIntStringCols = params::list(node, "DualIntString");
    dualDoubleStringCols = params::list(node, "DualDoubleString");
}

void QlikWriterOptions::saveAttributes(QTextStream &out, const QlikWriterOptions &defaults, GlobalParameters *globals)
{
    // Not a const reference: the contracted file name is stored back into common.fileName, so
    // saving changes this object as well as the output.
    WriterOptions &c = common;
    params::putFlag(out, "writeAllColumns", c.writeAllColumns, true);
    params::putFlag(out, "writeAllRows", c.writeAllRows, true);
    params::putIfNot(out, "testCol", c.testCol);
    params::putIfNot(out, "testValue", c.testValue);
    params::putIfNot(out, "dateTimeFormat", c.dateTimeFormat);
    params::putIfNot(out, "timeFormat", timeFormat, defaults.timeFormat);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    params::putIfNot(out, "dateFormat", c.dateFormat);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "elapsedDateUnit", c.elapsedDateUnit, 3);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "split", split, 0);
    params::putIfNot(out, "splitVar", splitVar);
    params::putFlag(out, "advancedNaming", advancedNaming, false);
    // Compared with the caller's defaults because the Qlik time format differs per writer. For
    // writeQVX, HH:mm:ss is left out and anything else is written.
    params::putIfNot(out, "qlikDateFormat", qlikDateFormat, defaults.qlikDateFormat);
    params::putIfNot(out, "qlikTimeFormat", qlikTimeFormat, defaults.qlikTimeFormat);
    if (globals)
        c.fileName = globals->contractFile(c.fileName);
    params::put(out, "filename", c.fileName);
    if (!tableName.isEmpty())
        params::put(out, "tableName", tableName);
}

void QlikWriterOptions::saveLists(QTextStream &out) const
{
    params::putList(out, "ToWrite", common.toWrite);
    params::putList(out, "DateTime", common.dateTimeCols);
    params::putList(out, "DateTimeET", common.dateTimeETCols);
    params::putList(out, "Time", timeCols);
    params::putList(out, "TimeET", timeETCols);
    params::putList(out, "Date", common.dateCols);
    params::putList(out, "DateET", common.dateETCols);
    params::putList(out, "DualIntString", dualIntStringCols);
    params::putList(out, "DualDoubleString", dualDoubleStringCols);
}
