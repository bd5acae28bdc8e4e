#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave read-only folders behind; make them writable so the removal succeeds.
    // A link is left alone: the change would reach what it names (a test's link to /dev/zero).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Fixture(const std::string& relative) {
    return std::filesystem::path(KORVANE_FIXTURES_DIR) / relative;
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << file;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<unsigned char> ReadBytes(const std::filesystem::path& file) {
    std::string s = ReadFile(file);
    return {s.begin(), s.end()};
}

void WriteFile(const std::filesystem::path& file, const std::string& contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        ADD_FAILURE() << "cannot write " << file;
    }
}

int DemoSetup(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path programs = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const std::string command = "sh '" + Fixture("../../scripts/demo-setup").string() + "' '" +
                                folder.string() + "' '" + programs.string() + "' >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path OutputDir() {
    const char* env = std::getenv("KORVANE_TEST_OUTPUT");
    std::filesystem::path dir =
        env != nullptr ? env : std::filesystem::temp_directory_path() / "korvane-test-output";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

void WithFileSizeLimit(std::size_t bytes, const std::function<void()>& write) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = bytes;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        std::signal(SIGXFSZ, oldHandler);
        FAIL() << "setrlimit failed";
    }
    write();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
}

bool BecomeNobody() {
    constexpr uid_t kNobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

namespace {

// How a child that runs a check as nobody ends when the check did not run.
constexpr int kCannotBecomeNobody = 100;
constexpr int kCannotReach = 101; // + the index of the folder
constexpr std::size_t kMostReach = 20;

struct NobodyRequest {
    NobodyCheck check = nullptr;
    std::string argument;
    std::vector<std::string> environment;
    std::vector<std::string> reach;
};

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return false;
        }
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

void PutText(std::string& message, const std::string& text) {
    const auto size = static_cast<uint32_t>(text.size());
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message += text;
}

void PutTexts(std::string& message, const std::vector<std::string>& texts) {
    const auto count = static_cast<uint32_t>(texts.size());
    message.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const std::string& text : texts) {
        PutText(message, text);
    }
}

bool GetText(int fd, std::string& text) {
    uint32_t size = 0;
    if (!ReadAll(fd, &size, sizeof size)) {
        return false;
    }
    text.resize(size);
    return ReadAll(fd, text.data(), size);
}

bool GetTexts(int fd, std::vector<std::string>& texts) {
    uint32_t count = 0;
    if (!ReadAll(fd, &count, sizeof count)) {
        return false;
    }
    texts.resize(count);
    for (std::string& text : texts) {
        if (!GetText(fd, text)) {
            return false;
        }
    }
    return true;
}

bool SendRequest(int fd, const NobodyRequest& request) {
    std::string message;
    const auto check = reinterpret_cast<uintptr_t>(request.check);
    message.append(reinterpret_cast<const char*>(&check), sizeof check);
    PutText(message, request.argument);
    PutTexts(message, request.environment);
    PutTexts(message, request.reach);
    return WriteAll(fd, message.data(), message.size());
}

bool ReceiveRequest(int fd, NobodyRequest& request) {
    uintptr_t check = 0;
    if (!ReadAll(fd, &check, sizeof check)) {
        return false;
    }
    request.check = reinterpret_cast<NobodyCheck>(check);
    return GetText(fd, request.argument) && GetTexts(fd, request.environment) && GetTexts(fd, request.reach);
}

// In the child: the request's environment, nobody, the folders, the check.
[[noreturn]] void RunRequest(const NobodyRequest& request) {
    ::clearenv();
    for (const std::string& e : request.environment) {
        ::putenv(::strdup(e.c_str()));
    }
    if (!BecomeNobody()) {
        ::_exit(kCannotBecomeNobody);
    }
    for (std::size_t i = 0; i < request.reach.size() && i < kMostReach; ++i) {
        if (::access(request.reach[i].c_str(), X_OK) != 0) {
            ::_exit(kCannotReach + static_cast<int>(i));
        }
    }
    ::_exit(request.check(request.argument));
}

// The helper's pipes (its requests, its answers) and a lock for the tests' threads.
struct NobodyHelper {
    std::mutex mutex;
    int requests = -1;
    int answers = -1;
};

NobodyHelper& Helper() {
    static NobodyHelper helper;
    return helper;
}

[[noreturn]] void ServeRequests(int requests, int answers) {
    for (;;) {
        NobodyRequest request;
        if (!ReceiveRequest(requests, request)) {
            ::_exit(0); // the test program ended
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(requests);
            ::close(answers);
            RunRequest(request);
        }
        int status = -1;
        if (child < 0 || ::waitpid(child, &status, 0) != child) {
            status = -1;
        }
        if (!WriteAll(answers, &status, sizeof status)) {
            ::_exit(0);
        }
    }
}

} // namespace

bool StartNobodyHelper() {
    int requests[2];
    int answers[2];
    if (::geteuid() != 0 || ::pipe2(requests, O_CLOEXEC) != 0) {
        return true;
    }
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return true;
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        ServeRequests(requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    if (helper < 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        return true;
    }
    Helper().requests = requests[1];
    Helper().answers = answers[0];
    return true;
}

NobodyRun RunAsNobody(NobodyCheck check, const std::string& argument,
                      const std::vector<std::filesystem::path>& reach) {
    NobodyRun run;
    if (::geteuid() != 0) {
        run.skipped = "only root can become another user";
        return run;
    }
    NobodyRequest request{check, argument, {}, {}};
    for (char** e = environ; *e != nullptr; ++e) {
        request.environment.emplace_back(*e);
    }
    for (const auto& folder : reach) {
        request.reach.push_back(folder.string());
    }
    int status = -1;
    NobodyHelper& helper = Helper();
    {
        std::lock_guard lock(helper.mutex);
        if (helper.requests >= 0) {
            if (!SendRequest(helper.requests, request) || !ReadAll(helper.answers, &status, sizeof status)) {
                status = -1;
            }
        } else {
            const pid_t child = ::fork();
            if (child == 0) {
                RunRequest(request);
            }
            if (child < 0 || ::waitpid(child, &status, 0) != child) {
                status = -1;
            }
        }
    }
    if (status == -1) {
        run.answer = -1;
    } else if (WIFSIGNALED(status)) {
        run.answer = 128 + WTERMSIG(status);
    } else if (WEXITSTATUS(status) == kCannotBecomeNobody) {
        run.skipped = "cannot become nobody (uid 65534)";
    } else if (WEXITSTATUS(status) >= kCannotReach &&
               WEXITSTATUS(status) < kCannotReach + static_cast<int>(kMostReach)) {
        run.skipped = "nobody cannot enter " + request.reach[WEXITSTATUS(status) - kCannotReach] +
                      ": a folder above it is closed to other users (TMPDIR may name another)";
    } else {
        run.answer = WEXITSTATUS(status);
    }
    return run;
}

} // namespace testsupport
