#include "write_csv.h"

#include "host_action_support.h"

#include <QFile>

#include <cerrno>
#include <cstring>

ActionWriteCSV::ActionWriteCSV(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    params.fileName = QString::fromUtf8(xmltoa(node.getAttribute("fileName")));
    params.delimiter = QString::fromUtf8(xmltoa(node.getAttribute("delimiter"), ","));
}

ActionItem *ActionWriteCSV::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteCSV(node, globals);
}

void ActionWriteCSV::saveParameters(QTextStream &out)
{
    saveAI(out, "writeCSV", 1.0);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    out << " fileName='" << ToXMLStringTool::toXML(params.fileName) << '\'';
    if (params.delimiter != QLatin1String(","))
        out << " delimiter='" << ToXMLStringTool::toXML(params.delimiter) << '\'';
    out << "/>\n";
}

void ActionWriteCSV::setRunRoutine()
{
    installRunRoutine(&ActionWriteCSV::writeRow);
}

bool ActionWriteCSV::init()
{
    if (params.fileName.isEmpty())
        return failHostAction(this, QStringLiteral("writeCSV: no file name"));
    ActionItem::init();
    m_delim = csvDelimiter(params.delimiter);
    m_headerDone = false;
    m_name = expandFile(params.fileName);
    if (m_globals && m_globals->noOutput())
        return false;
    if (m_name == QLatin1String("-")) {
        m_out = stdout;
        m_ownsFile = false;
    } else {
        m_out = std::fopen(QFile::encodeName(m_name).constData(), "wb");
        if (!m_out)
            return failHostAction(this, QStringLiteral("Cannot open CSV file '%1' for writing: %2")
                                            .arg(m_name, QString::fromLocal8Bit(std::strerror(errno))));
        m_ownsFile = true;
        std::setvbuf(m_out, nullptr, _IOFBF, 1 << 20);
    }
    return false;
}

bool ActionWriteCSV::writeFailed()
{
    return failHostAction(this, QStringLiteral("Cannot write CSV file '%1': %2")
                                    .arg(m_name, QString::fromLocal8Bit(std::strerror(errno))));
}

bool ActionWriteCSV::close()
{
    ActionItem::close();
    if (!m_out)
        return false;
    const bool bad = std::fflush(m_out) != 0 || std::ferror(m_out);
    if (m_ownsFile)
        std::fclose(m_out);
    m_out = nullptr;
    // A file that did not reach the disk whole must not count as written.
    if (bad && !m_errorFlag)
        writeFailed();
    return false;
}

namespace {

void appendField(QByteArray &line, const QString &text, bool isText, char delim)
{
    if (text.isNull())
        return; // a missing value is an empty field
    const QByteArray bytes = text.toUtf8();
    const bool quote = isText && (bytes.isEmpty() || bytes.contains(delim) || bytes.contains('"') ||
                                  bytes.contains('\n') || bytes.contains('\r'));
    if (!quote) {
        line += bytes;
        return;
    }
    line += '"';
    for (char c : bytes) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

} // namespace

bool ActionWriteCSV::writeRow()
{
    OneRow *in = getNextRowFromInPin(0);
    if (!in)
        return true;
    if (m_out) {
        if (!m_headerDone) {
            m_line.clear();
            for (int i = 0; i < in->nCol(); ++i) {
                if (i)
                    m_line += m_delim;
                appendField(m_line, in->colName(i), true, m_delim);
            }
            m_line += '\n';
            if (std::fwrite(m_line.constData(), 1, size_t(m_line.size()), m_out) != size_t(m_line.size()))
                return writeFailed();
            m_headerDone = true;
        }
        m_line.clear();
        const auto &metas = in->getMetaDataDeep();
        for (int i = 0; i < in->nCol(); ++i) {
            if (i)
                m_line += m_delim;
            const int t = metas[size_t(i)].type;
            appendField(m_line, in->col(i), t != MetaTypeInteger && t != MetaTypeFloat, m_delim);
        }
        m_line += '\n';
        if (std::fwrite(m_line.constData(), 1, size_t(m_line.size()), m_out) != size_t(m_line.size()))
            return writeFailed();
    }
    getOutputRowForOutputPin(0)->copyFrom(*in);
    setRowReadyForOutput(0);
    return false;
}
