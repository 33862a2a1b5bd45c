// qvd2qvx: converts a Qlik QVD file into a QVX file, the converter that
// readQVX runs.
//
//   qvd2qvx FILE.qvd             writes FILE.qvx beside it
//   qvd2qvx IN.qvd -o OUT.qvx
//   qvd2qvx IN.qvd -o -          writes to standard output
//   qvd2qvx --keep-duals ...     keeps number-and-text values as duals

#include "qvd/qvd_converter.h"
#include "qvd/qvd_file.h"
#include "qvd/qvd_output.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char usage[] = "Usage: qvd2qvx [--keep-duals] [--threads N] FILE.qvd [-o OUT.qvx]\n"
                     "Converts a Qlik QVD file into a QVX file: FILE.qvx beside it unless -o names another\n"
                     "(- for standard output).\n"
                     "Columns whose values are all numbers become number fields (integers where every value\n"
                     "is a whole number from 0 to 4294967293), other columns text fields. With --keep-duals,\n"
                     "a column of numbers that carry a text of their own (dates, formatted numbers) becomes a\n"
                     "dual field, so that both parts are kept. Large tables are converted by several threads;\n"
                     "--threads sets how many (1 for one).\n"
                     "Exit code 0 on success; otherwise a message on standard error and 1 (2 for bad arguments).\n";

// Returns the exit code 1, so that main can report and leave in one statement. Standard error
// keeps the message out of the table bytes when these go to standard output.
int fail(const QString &file, const QString &why)
{
    std::fprintf(stderr, "qvd2qvx: %s: %s\n", file.toUtf8().constData(), why.toUtf8().constData());
    return 1;
}

// The temporary output, as the signal handler needs it: an interrupted
// conversion removes it and leaves the earlier file as it was.
char temporaryPath[PATH_MAX + 1];
volatile sig_atomic_t haveTemporary = 0;

void onSignal(int sig)
{
    if (haveTemporary)
        ::unlink(temporaryPath);
    static const char message[] = "qvd2qvx: interrupted\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(128 + sig);
}

void removeOnSignals(const QString &temporary)
{
    const QByteArray name = QFile::encodeName(temporary);
    if (!name.isEmpty() && size_t(name.size()) < sizeof temporaryPath) {
        std::memcpy(temporaryPath, name.constData(), size_t(name.size()) + 1);
        haveTemporary = 1;
    }
}

// The arguments as Qt's application object gave them, which the converter
// does without: making one costs more than a small conversion. That object
// took its debugger's switch for itself, with its value ("-qmljsdebugger=V"
// or "-qmljsdebugger V", one dash or two).
QStringList programArguments(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i][0] == '-' && argv[i][1] == '-' ? argv[i] + 1 : argv[i];
        if (std::strncmp(a, "-qmljsdebugger=", 15) == 0)
            continue;
        if (std::strcmp(a, "-qmljsdebugger") == 0 && i + 1 < argc) {
            ++i;
            continue;
        }
        args << QString::fromLocal8Bit(argv[i]);
    }
    return args;
}

// Whether the C library may word its errors in a language of the user's:
// not when the environment names the C locale (which ignores LANGUAGE) or
// C.UTF-8 with no LANGUAGE, the usual case, where loading the locale only
// costs a tenth of a millisecond.
bool errorsMayBeTranslated()
{
    const char *name = "";
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (!*name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        return false;
    const char *language = std::getenv("LANGUAGE");
    const bool noLanguage = !language || !*language;
    return !(noLanguage && (std::strcmp(name, "C.UTF-8") == 0 || std::strcmp(name, "C.utf8") == 0));
}

} // namespace

int main(int argc, char **argv)
{
    // System errors in messages are worded in the user's language; numbers
    // and everything else keep the C locale.
    if (errorsMayBeTranslated()) {
        std::setlocale(LC_CTYPE, "");
        std::setlocale(LC_MESSAGES, "");
    }
    struct sigaction stop = {};
    stop.sa_handler = onSignal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);
    const QStringList args = programArguments(argc, argv);
    bool keepDuals = false;
    int threads = 0;
    QString in, out;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        bool ok = true;
        if (a == QLatin1String("--keep-duals")) {
            keepDuals = true;
        } else if (a == QLatin1String("-o") && i + 1 < args.size()) {
            out = args[++i];
        } else if (a == QLatin1String("--threads") && i + 1 < args.size()) {
            const QString n = args[++i];
            threads = n.toInt(&ok);
            if (!ok || threads < 1 || threads > 256) {
                std::fprintf(stderr, "qvd2qvx: --threads takes a number from 1 to 256, not '%s'\n",
                             n.toUtf8().constData());
                return 2;
            }
        } else if (in.isEmpty() && !a.startsWith(QLatin1String("-"))) {
            in = a;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "qvd2qvx: unexpected argument '%s'\n%s", a.toUtf8().constData(), usage);
            return 2;
        }
    }
    if (in.isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (out.isEmpty())
        out = in.left(in.size() - 1) + QLatin1Char('x');
    if (QFileInfo(out).absoluteFilePath() == QFileInfo(in).absoluteFilePath())
        return fail(in, QStringLiteral("the output would replace the input; name it with -o"));

    QvdFile qvd;
    QString error;
    if (!qvd.open(in, &error))
        return fail(in, error);
    QvdConverter converter(&qvd);
    if (!converter.prepare(keepDuals, &error))
        return fail(in, error);

    QvdOutput output;
    // Signals are held while the file is made, so that none comes between
    // its making and its name reaching the handler.
    sigset_t held, before;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before);
    const bool opened = output.open(out, in, &error);
    if (opened)
        removeOnSignals(output.temporaryName());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!opened)
        return fail(in, error);
    const bool written = converter.run(
        threads, [&output](const char *data, size_t size, QString *e) { return output.write(data, size, e); }, &error);
    if (!written || !output.commit(&error))
        return fail(in, error);
    return 0;
}
