#include "TestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

void RewriteKeepingTime(const std::filesystem::path& file, const std::string& contents) {
    std::error_code ec;
    const std::filesystem::file_time_type old = std::filesystem::last_write_time(file, ec);
    if (ec) {
        ADD_FAILURE() << "no time of " << file << ": " << ec.message();
        return;
    }
    WriteFile(file, contents);
    std::filesystem::last_write_time(file, old, ec);
    if (ec) {
        ADD_FAILURE() << "cannot put back the time of " << file << ": " << ec.message();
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

SmallDisk::SmallDisk(const std::filesystem::path& where, std::size_t bytes) : where_(where) {
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("korvane-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
}

std::string SmallDisk::CannotMount() {
    if (::geteuid() != 0) {
        return "not root";
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mounts not private: ") + std::strerror(errno);
    }
    return {};
}

bool SmallDisk::Fill(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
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

void PutNumber(std::string& message, uint32_t number) {
    message.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void PutText(std::string& message, const std::string& text) {
    PutNumber(message, static_cast<uint32_t>(text.size()));
    message += text;
}

// What a run as another user gives back: the failures its checks reported, in their order, and its
// outcome. Across a pipe each is a record: 'F', the failure's kind, file, line and text, as it came;
// 'O' and the outcome last.
struct Answer {
    std::vector<testing::TestPartResult> failures;
    std::string outcome;
};

void PutFailure(std::string& records, const testing::TestPartResult& failure) {
    records += 'F';
    PutNumber(records, static_cast<uint32_t>(failure.type()));
    PutText(records, failure.file_name() != nullptr ? failure.file_name() : "");
    PutNumber(records, static_cast<uint32_t>(failure.line_number()));
    PutText(records, failure.message());
}

void PutOutcome(std::string& records, const std::string& outcome) {
    records += 'O';
    PutText(records, outcome);
}

std::string Records(const Answer& answer) {
    std::string records;
    for (const testing::TestPartResult& failure : answer.failures) {
        PutFailure(records, failure);
    }
    PutOutcome(records, answer.outcome);
    return records;
}

// The answer records tell of, up to one cut short (its writer ended while it wrote).
Answer Read(std::string_view records) {
    const auto number = [&](uint32_t& n) {
        if (records.size() < sizeof n) {
            return false;
        }
        std::memcpy(&n, records.data(), sizeof n);
        records.remove_prefix(sizeof n);
        return true;
    };
    const auto text = [&](std::string& t) {
        uint32_t size = 0;
        if (!number(size) || records.size() < size) {
            return false;
        }
        t = records.substr(0, size);
        records.remove_prefix(size);
        return true;
    };
    Answer answer;
    while (!records.empty()) {
        const char kind = records.front();
        records.remove_prefix(1);
        uint32_t type = 0;
        std::string file;
        uint32_t line = 0;
        std::string message;
        if (kind == 'F' && number(type) && text(file) && number(line) && text(message)) {
            answer.failures.emplace_back(static_cast<testing::TestPartResult::Type>(type),
                                         file.empty() ? nullptr : file.c_str(), static_cast<int>(line),
                                         message.c_str());
        } else if (kind != 'O' || !text(answer.outcome)) {
            break;
        }
    }
    return answer;
}

// In a child: sends each failure the body's checks report through the pipe as it comes, for the test
// to report at the same place; the child's own record of it would end with the child.
class FailureRelay : public testing::ScopedFakeTestPartResultReporter {
public:
    FailureRelay(InterceptMode mode, int pipe)
        : ScopedFakeTestPartResultReporter(mode, &unused_), pipe_(pipe) {}

    void ReportTestPartResult(const testing::TestPartResult& result) override {
        if (!result.failed()) {
            return;
        }
        std::string record;
        PutFailure(record, result);
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        WriteAll(pipe_, record.data(), record.size());
    }

private:
    testing::TestPartResultArray unused_;
    int pipe_;
};

// What `fd` gives while the process `child` runs, and what is left in it once the child ended: never
// up to the pipe's end, which what the child left running may hold off. What is left in the child's
// process group is ended then; the child itself is left to reap.
std::string ReadWhileRunning(pid_t child, int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Readable once the child ends; without one, a look every 10 ms.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::string text;
    bool open = true;
    const auto drain = [&] {
        char buffer[4096];
        while (open) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                open = false;
            } else if (errno == EAGAIN) {
                return;
            }
        }
    };
    for (;;) {
        drain();
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == child) {
            break;
        }
        pollfd watch[2] = {{open ? fd : -1, POLLIN, 0}, {ended, POLLIN, 0}};
        ::poll(watch, 2, ended >= 0 ? -1 : 10);
    }
    if (ended >= 0) {
        ::close(ended);
    }
    // The child is not reaped yet, so its number names its group still: what it left there ends now.
    ::kill(-child, SIGKILL);
    drain();
    return text;
}

// The children of `parent` now, from every process's stat line (its parent's number follows its
// state, after the name's closing parenthesis: a name may hold blanks and parentheses).
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(it->path() / "stat");
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue; // ended since the folder was listed
        }
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

// Ends and reaps every child of this process but `kept`, those it adopted included, until none is left:
// a process that a dying one started comes to this one when it is a subreaper, and is ended at the next
// look.
void EndChildrenBut(const std::vector<pid_t>& kept) {
    const pid_t self = ::getpid();
    for (;;) {
        std::vector<pid_t> left;
        for (const pid_t child : ChildrenOf(self)) {
            if (std::find(kept.begin(), kept.end(), child) == kept.end()) {
                left.push_back(child);
            }
        }
        if (left.empty()) {
            return;
        }
        for (const pid_t child : left) {
            ::kill(child, SIGKILL);
        }
        for (const pid_t child : left) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// In the child or its runner: sends the outcome and ends.
[[noreturn]] void EndTelling(int fd, const std::string& outcome) {
    std::string record;
    PutOutcome(record, outcome);
    ::_exit(WriteAll(fd, record.data(), record.size()) ? 0 : 2);
}

// In the child: ends as `status` tells of the runner's end, so that the parent reads the runner's.
[[noreturn]] void EndAs(int status) {
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        // The runner left its core already, where cores are kept.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

// The answer of `body` in a child that became nobody. A root that cannot become nobody cannot run the
// check: skipped, with the reason.
//
// The child, still root, only holds the run: it is a subreaper, so that every process the body starts
// stays its descendant whatever group or session it makes for itself (a daemon that left its parent
// included), and it forks the runner that becomes nobody and runs the body. Once the runner ended,
// crashed included, the child ends every process left before it ends itself.
Answer AnswerAsNobody(const std::function<std::string()>& body,
                      const std::vector<std::filesystem::path>& reach) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {{}, FailedCall("pipe")};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const std::string failed = FailedCall("fork");
        ::close(ends[0]);
        ::close(ends[1]);
        return {{}, failed};
    }
    if (child == 0) {
        // Whatever happens, the child and the runner end here and never return into the test runner.
        try {
            ::close(ends[0]);
            // A group of its own, which ends with the run.
            ::setpgid(0, 0);
            if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                EndTelling(ends[1], FailedCall("prctl(PR_SET_CHILD_SUBREAPER)"));
            }
            const pid_t runner = ::fork();
            if (runner == 0) {
                const std::string why = WhyNotNobody();
                std::string outcome = "s" + why;
                if (why.empty()) {
                    // The threads the body starts report through the process's reporter, its own
                    // thread through its thread's.
                    const FailureRelay anyThread(FailureRelay::INTERCEPT_ALL_THREADS, ends[1]);
                    const FailureRelay thisThread(FailureRelay::INTERCEPT_ONLY_CURRENT_THREAD, ends[1]);
                    outcome = Outcome(body, reach);
                }
                EndTelling(ends[1], outcome);
            }
            if (runner < 0) {
                EndTelling(ends[1], FailedCall("fork"));
            }
            int status = 0;
            while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(ends[1]);
            EndChildrenBut({});
            EndAs(status);
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ends[1]);
    Answer answer = Read(ReadWhileRunning(child, ends[0]));
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        answer.outcome = Failed("the child as nobody ended by signal " + std::to_string(WTERMSIG(status)) +
                                " (" + ::strsignal(WTERMSIG(status)) + ")");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.outcome.empty()) {
        answer.outcome = Failed("the child as nobody ended with status " +
                                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return answer;
}

// The answer of `body` run here, as the user of now: this process holds what the body starts for the
// time (a subreaper), so that whatever it left running, in a group or a session of its own included,
// ends before the answer. The children this process had before are left alone.
Answer AnswerHere(const std::function<std::string()>& body, const std::vector<std::filesystem::path>& reach) {
    int wasSubreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper);
    const bool holds = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    const std::vector<pid_t> before = ChildrenOf(::getpid());
    Answer answer{{}, Outcome(body, reach)};
    if (holds) {
        EndChildrenBut(before);
        if (wasSubreaper == 0) {
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    }
    return answer;
}

// `body`'s answer as a user the file modes hold back: nobody where this process is root's, else the
// user of now, whose checks report into the test themselves.
Answer AnswerAsAnotherUser(const std::function<std::string()>& body,
                           const std::vector<std::filesystem::path>& reach) {
    return ::geteuid() == 0 ? AnswerAsNobody(body, reach) : AnswerHere(body, reach);
}

// The run an answer tells of, its failures reported in the test, each at its own place.
AnotherUserRun Reported(const Answer& answer) {
    for (const testing::TestPartResult& failure : answer.failures) {
        // ADD_FAILURE_AT's own road, which keeps a fatal failure fatal.
        GTEST_MESSAGE_AT_(failure.file_name(), failure.line_number(), failure.message(), failure.type())
            << "(in the check run as nobody)";
    }
    return Told(answer.outcome);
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

void PutTexts(std::string& message, const std::vector<std::string>& texts) {
    PutNumber(message, static_cast<uint32_t>(texts.size()));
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

// The answer of the request's check as another user.
Answer Serve(const CheckRequest& request) {
    return AnswerAsAnotherUser(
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
        PutText(reply, Records(Serve(request)));
        if (!WriteAll(answers, reply.data(), reply.size())) {
            ::_exit(0);
        }
    }
}

} // namespace

AnotherUserRun AsAnotherUser(const std::function<std::string()>& body,
                             const std::vector<std::filesystem::path>& reach) {
    return Reported(AnswerAsAnotherUser(body, reach));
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
    Answer answer;
    NobodyHelper& helper = Helper();
    {
        std::lock_guard lock(helper.mutex);
        if (helper.requests >= 0) {
            for (char** e = environ; *e != nullptr; ++e) {
                request.environment.emplace_back(*e);
            }
            std::string records;
            if (SendRequest(helper.requests, request) && GetText(helper.answers, records)) {
                answer = Read(records);
            } else {
                answer.outcome = Failed("the helper that runs the checks as nobody did not answer");
            }
        } else {
            answer = Serve(request);
        }
    }
    return Reported(answer);
}

} // namespace testsupport
