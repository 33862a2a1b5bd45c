// The engine process: a private hyperd started for the caller, reached
// through a socket in a folder of its own, and ended with it.

#include "hyperapi_p.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace hyperapi;

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

std::string libraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&hyper_instance_create), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        const size_t slash = p.rfind('/');
        return slash == std::string::npos ? "." : p.substr(0, slash);
    }
    return ".";
}

// The socket's whole path must fit a socket address: TMPDIR is used when it
// leaves room for it, else /tmp.
bool socketFolderFits(const std::string &base)
{
    const size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
    return base.size() + std::strlen("/hyper-XXXXXX/.s.PGSQL.NNNNN.lock") <= room;
}

constexpr const char *ownerLockName = "/owner.lock";

// Folders of engines whose process was killed (kill -9 leaves no time to
// remove them): this user's "hyper-*" folders in base whose owner lock is
// free and holds its owner's pid. A folder without one is not ours to
// judge; one with an empty one is being set up (its owner writes the pid
// once it holds the lock, a moment after making it), unless it has been
// empty for a minute.
void removeStaleFolders(const std::string &base)
{
    DIR *d = ::opendir(base.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "hyper-", 6) != 0 || std::strlen(e->d_name) != 12)
            continue;
        const std::string folder = base + "/" + e->d_name;
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = ::open((folder + ownerLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat lock;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &lock) == 0 &&
            (lock.st_size > 0 || lock.st_mtime < std::time(nullptr) - 60))
            ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        ::close(fd);
    }
    ::closedir(d);
}

bool makeSocketFolder(std::string *folder, int *ownerLock)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (!socketFolderFits(base))
        base = "/tmp";
    std::string pattern = base + "/hyper-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    removeStaleFolders(base);
    if (!::mkdtemp(buf.data()))
        return false;
    *folder = buf.data();
    *ownerLock = ::open((*folder + ownerLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (*ownerLock >= 0 && ::flock(*ownerLock, LOCK_EX) != 0) {
        ::close(*ownerLock);
        *ownerLock = -1;
    }
    if (*ownerLock >= 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        (void)!::write(*ownerLock, pid.data(), pid.size());
    }
    return true;
}

} // namespace

extern "C" {

hyper_error_t *hyper_create_instance_parameters(hyper_parameters_t **parameters, bool)
{
    *parameters = new hyper_parameters_t;
    return nullptr;
}

hyper_error_t *hyper_create_connection_parameters(const hyper_instance_t *instance, hyper_parameters_t **parameters)
{
    *parameters = new hyper_parameters_t;
    (*parameters)->instance = instance;
    if (instance)
        (*parameters)->values["endpoint"] = instance->endpoint;
    return nullptr;
}

hyper_error_t *hyper_parameters_set(hyper_parameters_t *parameters, const char *key, const char *value)
{
    if (!parameters || !key)
        return makeError("no parameters or no key");
    parameters->values[key] = value ? value : "";
    return nullptr;
}

void hyper_parameters_destroy(hyper_parameters_t *parameters)
{
    delete parameters;
}

hyper_error_t *hyper_instance_create(const char *hyperPath, bool, const hyper_parameters_t *,
                                     hyper_instance_t **instance)
{
    *instance = nullptr;
    const std::string program = hyperPath && *hyperPath ? std::string(hyperPath) : libraryFolder() + "/hyper/hyperd";
    if (::access(program.c_str(), X_OK) != 0)
        return makeError("cannot run the Hyper engine '" + program + "': " + std::strerror(errno));
    // A private folder for the socket: only this user can reach the engine.
    std::string folder;
    int ownerLock = -1;
    if (!makeSocketFolder(&folder, &ownerLock))
        return makeError(std::string("cannot make a folder for the engine: ") + std::strerror(errno));
    auto *inst = new hyper_instance_t;
    inst->dir = folder;
    inst->ownerLock = ownerLock;
    inst->endpoint = "tab.domain://" + inst->dir + "/domain/.s.PGSQL." + std::to_string(inst->port);
    const std::string listen = "--listen-connection=" + inst->endpoint;
    const std::string logDir = "--log-dir=" + inst->dir;
    const std::string out = inst->dir + "/hyperd.out";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The engine ends with the process that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0)
            ::dup2(nul, 0);
        ::execl(program.c_str(), program.c_str(), "run", "--skip-license", "--no-password",
                "--init-user=tableau_internal_user", listen.c_str(), logDir.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        hyper_instance_close(inst);
        return makeError(std::string("cannot start the Hyper engine: ") + std::strerror(errno));
    }
    inst->pid = pid;
    const std::string info = connectionInfo(inst->dir, inst->port, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (PQping(info.c_str()) == PQPING_OK)
            break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            std::string said;
            if (FILE *f = std::fopen(out.c_str(), "r")) {
                char line[512];
                while (std::fgets(line, sizeof line, f))
                    said += line;
                std::fclose(f);
            }
            inst->pid = ::waitpid(pid, &status, WNOHANG) == 0 ? pid : -1;
            hyper_instance_close(inst);
            return makeError("the Hyper engine did not start: " + said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *instance = inst;
    return nullptr;
}

const char *hyper_instance_get_endpoint_descriptor(const hyper_instance_t *instance)
{
    return instance ? instance->endpoint.c_str() : "";
}

void hyper_instance_close(hyper_instance_t *instance)
{
    if (!instance)
        return;
    if (instance->pid > 0) {
        ::kill(instance->pid, SIGTERM);
        int status = 0;
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ::waitpid(instance->pid, &status, WNOHANG) == instance->pid;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ::kill(instance->pid, SIGKILL);
            ::waitpid(instance->pid, &status, 0);
        }
    }
    if (!instance->dir.empty())
        ::nftw(instance->dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (instance->ownerLock >= 0)
        ::close(instance->ownerLock);
    delete instance;
}

} // extern "C"
