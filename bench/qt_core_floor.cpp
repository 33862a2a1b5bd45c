// The floor of every program that links Qt Core: it loads that library and
// the ones it needs, decodes its own name, as a program reads its arguments,
// and ends.

#include <QString>

int main(int, char **argv)
{
    return QString::fromLocal8Bit(argv[0]).isEmpty() ? 1 : 0;
}
