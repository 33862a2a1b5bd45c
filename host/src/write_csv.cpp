#include "write_csv.h"

#include "host_action_support.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t bufferSize = 1 << 20;

bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

ActionWriteCSV::ActionWriteCSV(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    params.fileName = QString::fromUtf8(xmltoa(node.getAttribute("fileName")));
    params.delimiter = QString::fromUtf8(xmltoa(node.getAttribute("delimiter"), ","));
}

ActionWriteCSV::~ActionWriteCSV()
{
    discard();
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
    discard();
    if (!csvDelimiter(params.delimiter, &m_delim))
        return failOnDelimiter(this, params.delimiter);
    m_headerDone = false;
    m_name = expandFile(params.fileName);
    if (m_globals && m_globals->noOutput())
        return false;
    if (!openOutput())
        return failHostAction(this, QStringLiteral("Cannot open CSV file '%1' for writing: %2")
                                        .arg(m_name, QString::fromLocal8Bit(std::strerror(errno))));
    if (!m_buf)
        m_buf.reset(new char[bufferSize]);
    m_used = 0;
    return false;
}

bool ActionWriteCSV::openOutput()
{
    if (m_name == QLatin1String("-")) {
        std::fflush(stdout);
        m_fd = STDOUT_FILENO;
        m_ownsFd = false;
        return true;
    }
    // Through a link, the file it points to is the one replaced.
    m_target = m_name;
    QFileInfo info(m_name);
    if (info.isSymLink())
        m_target = info.exists() ? info.canonicalFilePath() : info.symLinkTarget();
    const QByteArray target = QFile::encodeName(m_target);
    struct stat st;
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a FIFO is written in place: it cannot be replaced.
        m_fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC);
        m_ownsFd = m_fd >= 0;
        return m_ownsFd;
    }
    const QString folder = QFileInfo(m_target).absolutePath();
    const QString base = QFileInfo(m_target).fileName();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString temp = QStringLiteral("%1/.%2.%3.tmp")
                                 .arg(folder, base)
                                 .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const QByteArray t = QFile::encodeName(temp);
        // 0666 less the umask, as for any new file; a replaced file keeps its mode.
        const int fd = ::open(t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (exists)
            (void)::fchmod(fd, st.st_mode & 07777);
        m_fd = fd;
        m_ownsFd = true;
        m_temp = temp;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool ActionWriteCSV::drain()
{
    const bool ok = writeAll(m_fd, m_buf.get(), m_used);
    m_used = 0;
    return ok;
}

void ActionWriteCSV::discard()
{
    if (m_fd >= 0 && m_ownsFd)
        ::close(m_fd);
    m_fd = -1;
    m_ownsFd = false;
    if (!m_temp.isEmpty())
        ::unlink(QFile::encodeName(m_temp).constData());
    m_temp.clear();
    m_used = 0;
}

bool ActionWriteCSV::writeFailed(int err)
{
    return failHostAction(this, QStringLiteral("Cannot write CSV file '%1': %2")
                                    .arg(m_name, QString::fromLocal8Bit(std::strerror(err))));
}

bool ActionWriteCSV::close()
{
    ActionItem::close();
    if (m_fd < 0)
        return false;
    const bool failedRun = m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed);
    if (failedRun) {
        discard();
        return false;
    }
    int err = 0;
    if (!drain())
        err = errno;
    if (m_ownsFd && ::close(m_fd) != 0 && !err)
        err = errno;
    m_fd = -1;
    m_ownsFd = false;
    // A file that did not reach the disk whole must not count as written.
    if (!err && !m_temp.isEmpty() &&
        ::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_target).constData()) != 0)
        err = errno;
    if (err) {
        discard();
        writeFailed(err);
        return false;
    }
    m_temp.clear();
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
    if (m_fd >= 0) {
        m_line.clear();
        if (!m_headerDone) {
            for (int i = 0; i < in->nCol(); ++i) {
                if (i)
                    m_line += m_delim;
                appendField(m_line, in->colName(i), true, m_delim);
            }
            m_line += '\n';
            m_headerDone = true;
        }
        const auto &metas = in->getMetaDataDeep();
        for (int i = 0; i < in->nCol(); ++i) {
            if (i)
                m_line += m_delim;
            const int t = metas[size_t(i)].type;
            appendField(m_line, in->col(i), t != MetaTypeInteger && t != MetaTypeFloat, m_delim);
        }
        m_line += '\n';
        const size_t n = size_t(m_line.size());
        if (m_used + n > bufferSize && !drain())
            return writeFailed(errno);
        if (n > bufferSize) {
            if (!writeAll(m_fd, m_line.constData(), n))
                return writeFailed(errno);
        } else {
            std::memcpy(m_buf.get() + m_used, m_line.constData(), n);
            m_used += n;
        }
    }
    getOutputRowForOutputPin(0)->copyFrom(*in);
    setRowReadyForOutput(0);
    return false;
}
