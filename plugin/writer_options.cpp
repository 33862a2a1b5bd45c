#include "writer_options.h"

#include "param_xml.h"

void WriterOptions::load(const XMLNode &node, const char *elapsedDateKey, int elapsedDateDefault)
{
    fileName = params::text(node, "filename");
    checkNameCollision = params::boolean(node, "checkNameCollision", true);
    createDir = params::boolean(node, "createDir", false);
    writeAllColumns = params::boolean(node, "writeAllColumns", true);
    toWrite = params::list(node, "ToWrite");
    writeAllRows = params::boolean(node, "writeAllRows", true);
    testCol = params::text(node, "testCol");
    testValue = params::text(node, "testValue");
    dft = params::integer(node, "dft", 0);
    dateFormat = params::text(node, "dateFormat");
    dtft = params::integer(node, "dtft", 0);
    dateTimeFormat = params::text(node, "dateTimeFormat");
    refDate = params::text(node, "refDate");
    refDateTime = params::text(node, "refDateTime");
    elapsedDateUnit = params::integer(node, elapsedDateKey, elapsedDateDefault);
    elapsedDateTimeUnit = params::integer(node, "elapsedDateTimeUnit", 2);
    dateCols = params::list(node, "Date");
    dateTimeCols = params::list(node, "DateTime");
    dateETCols = params::list(node, "DateET");
    dateTimeETCols = params::list(node, "DateTimeET");
}
