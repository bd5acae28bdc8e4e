// Saves of pki_data.ini and of the key files killed between any two of their steps: the name always
// holds a whole file, and the next save leaves the file, its backup and nothing else.

#include "security/PkiIni.h"
#include "security/SecureFile.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int g_stepsLeft = 0;

void KillAtTheLastStep() {
    if (--g_stepsLeft == 0) {
        ::raise(SIGKILL);
    }
}

// Runs `save` in a child killed at its `step`-th step; true when it was killed, false when the save
// ended before.
bool KilledAtStep(int step, const std::function<bool()>& save) {
    const pid_t child = ::fork();
    if (child == 0) {
        g_stepsLeft = step;
        security::detail::SetReplaceStepHookForTesting(KillAtTheLastStep);
        ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save failed";
    return false;
}

bool IsPem(const std::string& text) {
    return text.starts_with("-----BEGIN RSA PRIVATE KEY-----\n") &&
           text.ends_with("-----END RSA PRIVATE KEY-----\n");
}

std::set<std::string> Files(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

} // namespace

TEST(KilledSave, LeavesAWholeFileAtTheName) {
    struct Case {
        const char* what;
        const char* oldName; // the file the save replaces
        const char* name;
        std::function<void(const fs::path&)> placeOld;
        std::function<bool(const fs::path&)> save;
        std::function<bool(const std::string&)> isNew;
    };
    const auto oldSettings = [](const char* name) {
        return [name](const fs::path& dir) { testsupport::WriteFile(dir / name, "[pki_keys]\r\nold\r\n"); };
    };
    const auto writeSettings = [](const fs::path& dir) {
        return security::WritePkiIni(dir.string(), "[pki_keys]\r\nnew\r\n");
    };
    const auto newSettings = [](const std::string& text) { return text == "[pki_keys]\r\nnew\r\n"; };
    const Case cases[] = {
        {"pki_data.ini", "pki_data.ini", "pki_data.ini", oldSettings("pki_data.ini"), writeSettings,
         newSettings},
        {"pki_data.ini in another letter case", "PKI_data.ini", "pki_data.ini", oldSettings("PKI_data.ini"),
         writeSettings, newSettings},
        {"a key file", "hcm_private_key.pem", "hcm_private_key.pem",
         [](const fs::path& dir) { testkeys::Install(dir, PKI_KEY_HCM, 1024); },
         [](const fs::path& dir) {
             CSecurityPKI pki;
             pki.SetKeyDirectory(dir.string());
             return pki.GenerateKey(1024, PKI_KEY_HCM) == 1;
         },
         IsPem},
    };
    for (const Case& c : cases) {
        int step = 1;
        for (;; ++step) {
            SCOPED_TRACE(testing::Message() << c.what << ", killed at step " << step);
            testsupport::TempDir dir;
            c.placeOld(dir.path());
            const std::string old = testsupport::ReadFile(dir / c.oldName);
            if (!KilledAtStep(step, [&] { return c.save(dir.path()); })) {
                break;
            }
            const fs::path found = security::FindInFolder(dir.path().string(), c.name);
            ASSERT_TRUE(fs::is_regular_file(found)) << "no " << c.name << " at all";
            const std::string left = testsupport::ReadFile(found);
            EXPECT_TRUE(left == old || c.isNew(left)) << left;

            // The next save clears what the killed one left.
            ASSERT_TRUE(c.save(dir.path()));
            EXPECT_TRUE(c.isNew(testsupport::ReadFile(dir / c.name)));
            EXPECT_EQ(testsupport::ReadFile(dir / (std::string(c.name) + ".bck")), left);
            std::set<std::string> files = Files(dir.path());
            if (std::string(c.oldName) != c.name) {
                files.erase(c.oldName); // killed before it was removed: the new name wins
            }
            EXPECT_EQ(files, (std::set<std::string>{c.name, std::string(c.name) + ".bck"}));
        }
        EXPECT_GT(step, 1) << c.what << ": no step was ever reached";
    }
}
