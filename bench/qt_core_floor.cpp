// The floor of every program that links Qt Core: it loads that library and
// the ones it needs, decodes its own name, as a program reads its arguments,
// and ends. Given a library, it loads that one too, as the runner loads its
// plug-ins (exit code 1 when it cannot).
//
//   bench_qt_core_floor [LIBRARY]

#include <QString>

#include <cstdio>
#include <dlfcn.h>

int main(int argc, char **argv)
{
    if (QString::fromLocal8Bit(argv[0]).isEmpty())
        return 1;
    if (argc > 1 && !::dlopen(argv[1], RTLD_LAZY)) {
        std::fprintf(stderr, "bench_qt_core_floor: %s\n", ::dlerror());
        return 1;
    }
    return 0;
}
