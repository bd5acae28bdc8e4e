#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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

namespace {
timespec g_firstLook{};
} // namespace

int TimesOfTheFirstLook(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) {
        return -1;
    }
    if (g_firstLook.tv_sec == 0) {
        ::clock_gettime(CLOCK_REALTIME, &g_firstLook);
        g_firstLook.tv_nsec |= 1;
    }
    st->st_mtim = g_firstLook;
    st->st_ctim = g_firstLook;
    return 0;
}

void ForgetFirstLook() {
    g_firstLook = {};
}

timespec FirstLook() {
    return g_firstLook;
}

void AfterLastChangeTick(const std::filesystem::path& file) {
    const auto changed = [](const std::filesystem::path& f) {
        struct stat st {};
        EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto last = changed(file);
    // A file made beside it takes the time of change its next change would.
    const std::filesystem::path probe = file.parent_path() / (file.filename().string() + ".tick");
    for (;;) {
        WriteFile(probe, "");
        const bool later = changed(probe) > last;
        std::filesystem::remove(probe);
        if (later) {
            return;
        }
        ::usleep(1000);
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

CommandRun RunCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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

namespace {

constexpr uid_t kNobody = 65534;

// Leaves root for nobody, without root's groups; "" when it did, else which step failed and why (a
// root without the right to change its user: a container that dropped it).
std::string WhyNotNobody() {
    const auto failed = [](const char* step) {
        const int error = errno;
        return std::string("root cannot become nobody here (") + step + ": " + std::strerror(error) + ")";
    };
    if (::setgroups(0, nullptr) != 0) {
        return failed("setgroups");
    }
    if (::setgid(kNobody) != 0) {
        return failed("setgid");
    }
    if (::setuid(kNobody) != 0) {
        return failed("setuid");
    }
    return "";
}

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

// Why the user this process runs as cannot reach `reach` (a folder above one of them is closed to
// other users), or "".
std::string Unreached(const std::vector<std::filesystem::path>& reach) {
    for (const std::filesystem::path& folder : reach) {
        if (::access(folder.c_str(), X_OK) != 0) {
            return std::string(::geteuid() == kNobody ? "nobody" : "this user") + " cannot enter " +
                   folder.string() + ": a folder above it is closed to other users (TMPDIR may name another)";
        }
    }
    return "";
}

// `body`'s text where the user of now reaches `reach`, else why not, or why the body did not end well;
// the first byte tells the three apart ('t', 's', 'f') where the text crosses a pipe. A body that throws
// ends here: in a child, its exception would go on into the test runner, which would run the rest of
// the program as that user.
std::string Outcome(const std::function<std::string()>& body,
                    const std::vector<std::filesystem::path>& reach) {
    const std::string unreached = Unreached(reach);
    if (!unreached.empty()) {
        return "s" + unreached;
    }
    try {
        return "t" + body();
    } catch (const std::exception& e) {
        return std::string("fthe check threw: ") + e.what();
    } catch (...) {
        return "fthe check threw";
    }
}

// Why a run did not end well, as an outcome.
std::string Failed(const std::string& why) {
    return "f" + why;
}

// The outcome of a call that failed with errno.
std::string FailedCall(const char* call) {
    const int error = errno;
    return Failed(std::string(call) + ": " + std::strerror(error));
}

// The run an outcome tells of.
AnotherUserRun Told(const std::string& outcome) {
    AnotherUserRun run;
    if (outcome.rfind('s', 0) == 0) {
        run.skipped = outcome.substr(1);
    } else if (outcome.rfind('t', 0) == 0) {
        run.text = outcome.substr(1);
    } else {
        run.failed = outcome.rfind('f', 0) == 0 ? outcome.substr(1) : "no outcome came back";
    }
    return run;
}

// The outcome of `body` in a child that became nobody. A root that cannot become nobody cannot run the
// check: skipped, with the reason.
std::string OutcomeAsNobody(const std::function<std::string()>& body,
                            const std::vector<std::filesystem::path>& reach) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return FailedCall("pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const std::string failed = FailedCall("fork");
        ::close(ends[0]);
        ::close(ends[1]);
        return failed;
    }
    if (child == 0) {
        // Whatever happens, the child ends here and never returns into the test runner.
        try {
            ::close(ends[0]);
            const std::string why = WhyNotNobody();
            const std::string text = why.empty() ? Outcome(body, reach) : "s" + why;
            ::_exit(WriteAll(ends[1], text.data(), text.size()) ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return Failed("the child as nobody ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                      ::strsignal(WTERMSIG(status)) + ")");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        return Failed("the child as nobody ended with status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return text;
}

// `body`'s outcome as a user the file modes hold back: nobody where this process is root's, else the
// user of now.
std::string OutcomeAsAnotherUser(const std::function<std::string()>& body,
                                 const std::vector<std::filesystem::path>& reach) {
    return ::geteuid() == 0 ? OutcomeAsNobody(body, reach) : Outcome(body, reach);
}

struct CheckRequest {
    AnotherUserCheck check = nullptr;
    std::string argument;
    std::vector<std::string> environment; // empty: the child's own
    std::vector<std::string> reach;
};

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

bool SendRequest(int fd, const CheckRequest& request) {
    std::string message;
    const auto check = reinterpret_cast<uintptr_t>(request.check);
    message.append(reinterpret_cast<const char*>(&check), sizeof check);
    PutText(message, request.argument);
    PutTexts(message, request.environment);
    PutTexts(message, request.reach);
    return WriteAll(fd, message.data(), message.size());
}

bool ReceiveRequest(int fd, CheckRequest& request) {
    uintptr_t check = 0;
    if (!ReadAll(fd, &check, sizeof check)) {
        return false;
    }
    request.check = reinterpret_cast<AnotherUserCheck>(check);
    return GetText(fd, request.argument) && GetTexts(fd, request.environment) && GetTexts(fd, request.reach);
}

// The outcome of the request's check as another user.
std::string Serve(const CheckRequest& request) {
    return OutcomeAsAnotherUser(
        [&] {
            if (!request.environment.empty()) {
                ::clearenv();
                for (const std::string& e : request.environment) {
                    ::putenv(::strdup(e.c_str()));
                }
            }
            return request.check(request.argument);
        },
        {request.reach.begin(), request.reach.end()});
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
        CheckRequest request;
        if (!ReceiveRequest(requests, request)) {
            ::_exit(0); // the test program ended
        }
        std::string reply;
        PutText(reply, Serve(request));
        if (!WriteAll(answers, reply.data(), reply.size())) {
            ::_exit(0);
        }
    }
}

} // namespace

AnotherUserRun AsAnotherUser(const std::function<std::string()>& body,
                             const std::vector<std::filesystem::path>& reach) {
    return Told(OutcomeAsAnotherUser(body, reach));
}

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

AnotherUserRun AsAnotherUser(AnotherUserCheck check, const std::string& argument,
                             const std::vector<std::filesystem::path>& reach) {
    CheckRequest request{check, argument, {}, {reach.begin(), reach.end()}};
    std::string outcome;
    NobodyHelper& helper = Helper();
    {
        std::lock_guard lock(helper.mutex);
        if (helper.requests >= 0) {
            for (char** e = environ; *e != nullptr; ++e) {
                request.environment.emplace_back(*e);
            }
            if (!SendRequest(helper.requests, request) || !GetText(helper.answers, outcome)) {
                outcome = Failed("the helper that runs the checks as nobody did not answer");
            }
        } else {
            outcome = Serve(request);
        }
    }
    return Told(outcome);
}

} // namespace testsupport
