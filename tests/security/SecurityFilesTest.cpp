#include "security/SecurityFiles.h"
#include "security/Security.h"

#include "BadFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(LoaderSignatureFiles, ComputedFileReadsBackUnderThePrecomputedName) {
    const std::string signature = std::string(256, '0') + std::string(256, 'f');
    struct Case {
        int algorithm;
        const char* computed;
        const char* precomputed;
        const char* prefix;
    } cases[] = {
        {SIGN_SHA1, "dwl_signature_sha1.txt", "dwl_signature_sha1.hexa", "sha1(dwl_msg_chall.txt)= "},
        {SIGN_SHA256, "dwl_signature_sha256.txt", "dwl_signature_sha256.hexa", "sha256(dwl_msg_chall.txt)= "},
        {SIGN_SHA512, "dwl_signature_sha512.txt", "dwl_signature_sha512.hexa", "sha512(dwl_msg_chall.txt)= "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.computed);
        testsupport::TempDir dir;
        ASSERT_TRUE(security::WriteLoaderSignature(dir.path().string(), c.algorithm, signature));
        EXPECT_EQ(testsupport::ReadFile(dir / c.computed), c.prefix + signature);
        std::string text;
        std::string error;
        EXPECT_EQ(security::ReadLoaderSignature(dir.path().string(), c.algorithm, text, error),
                  security::SignatureFile::NotFound);
        fs::rename(dir / c.computed, dir / c.precomputed);
        ASSERT_EQ(security::ReadLoaderSignature(dir.path().string(), c.algorithm, text, error),
                  security::SignatureFile::Found)
            << error;
        EXPECT_EQ(text, signature);
    }
}

TEST(LoaderSignatureFiles, PrecomputedFiles) {
    using security::SignatureFile;
    const std::string p25(25, '#');
    const std::string p27(27, '#');
    struct Case {
        const char* name;
        int algorithm;
        const char* file;
        std::string content;
        SignatureFile result;
        std::string text;
    } cases[] = {
        {"sha1 skips 25", 0, "dwl_signature_sha1.hexa", p25 + "0a1B", SignatureFile::Found, "0a1B"},
        {"sha256 skips 27", 1, "dwl_signature_sha256.hexa", p27 + "c0de", SignatureFile::Found, "c0de"},
        {"sha512 skips 27", 2, "dwl_signature_sha512.hexa", p27 + "beef", SignatureFile::Found, "beef"},
        {"line end is not part of it", 1, "dwl_signature_sha256.hexa", p27 + "c0de\r\n", SignatureFile::Found,
         "c0de"},
        {"512 digits", 0, "dwl_signature_sha1.hexa", p25 + std::string(512, 'a'), SignatureFile::Found,
         std::string(512, 'a')},
        {"more than 512 digits", 0, "dwl_signature_sha1.hexa", p25 + std::string(514, 'a'),
         SignatureFile::Invalid, ""},
        {"not hexadecimal", 1, "dwl_signature_sha256.hexa", p27 + "c0dz", SignatureFile::Invalid, ""},
        {"nothing after the prefix", 1, "dwl_signature_sha256.hexa", p27, SignatureFile::Invalid, ""},
        {"shorter than the prefix", 2, "dwl_signature_sha512.hexa", "sha512", SignatureFile::Invalid, ""},
        {"another algorithm's file", 1, "dwl_signature_sha1.hexa", p25 + "c0de", SignatureFile::NotFound, ""},
        {"name in another case", 0, "DWL_Signature_SHA1.hexa", p25 + "c0de", SignatureFile::Found, "c0de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::WriteFile(dir / c.file, c.content);
        std::string text = "unchanged";
        std::string error;
        EXPECT_EQ(security::ReadLoaderSignature(dir.path().string(), c.algorithm, text, error), c.result);
        if (c.result == SignatureFile::Found) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(text, "unchanged");
            EXPECT_EQ(error.empty(), c.result == SignatureFile::NotFound) << error;
        }
    }
}

TEST(LoaderSignatureFiles, OnlyAMissingFileIsComputed) {
    using security::SignatureFile;
    using testsupport::BadFile;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> place;
        SignatureFile result;
        std::function<std::string(const fs::path&)> error; // what names the file, or "" for none
    };
    const auto none = [](const fs::path&) { return std::string(); };
    std::vector<Case> cases = {
        {"no file", [](const fs::path&) {}, SignatureFile::NotFound, none},
        {"a link to no file", [](const fs::path& p) { fs::create_symlink("gone.hexa", p); },
         SignatureFile::NotFound, none},
    };
    for (const BadFile kind : {BadFile::Fifo, BadFile::DevZeroLink, BadFile::Folder, BadFile::LinkLoop}) {
        cases.push_back({testsupport::Name(kind),
                         [kind](const fs::path& p) { testsupport::PlaceBadFile(kind, p, 0); },
                         SignatureFile::Invalid,
                         [kind](const fs::path& p) { return testsupport::RefusalText(kind, p, ""); }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const fs::path path = dir / "dwl_signature_sha256.hexa";
        c.place(path);
        std::string text = "unchanged";
        std::string error;
        SignatureFile result = SignatureFile::Found;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({path}, [&] {
            result = security::ReadLoaderSignature(dir.path().string(), SIGN_SHA256, text, error);
        }));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text, "unchanged");
        EXPECT_EQ(error, c.error(path));
    }
}

// The same for a file the user may not read, taken by one the file modes hold back (nobody where the
// test runs as root, who reads every file). Nobody may enter its folder, so that the file's own mode is
// what denies it.
TEST(LoaderSignatureFiles, AFileWithoutTheRightToReadItIsInvalidAndNamed) {
    testsupport::TempDir dir;
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path path = dir / "dwl_signature_sha256.hexa";
    testsupport::WriteFile(path, std::string(27, '#') + "c0de");
    fs::permissions(path, fs::perms::none);
    const testsupport::AnotherUserRun run = testsupport::AsAnotherUser(
        [&] {
            std::string text = "unchanged";
            std::string error;
            const security::SignatureFile result =
                security::ReadLoaderSignature(dir.path().string(), SIGN_SHA256, text, error);
            return std::string(result == security::SignatureFile::Invalid ? "invalid" : "not invalid") +
                   ", " + text + ", " + error;
        },
        {dir.path()});
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_EQ(*run.text,
              "invalid, unchanged, " + path.string() + " cannot be read (" + std::strerror(EACCES) + ")");
}

TEST(SecureData, WhatIsNoFileTakesNoLine) {
    using testsupport::BadFile;
    for (const BadFile kind : {BadFile::Fifo, BadFile::DevZeroLink, BadFile::Folder, BadFile::LinkLoop}) {
        SCOPED_TRACE(testsupport::Name(kind));
        testsupport::TempDir dir;
        const fs::path data = dir / "secure_data.txt";
        testsupport::PlaceBadFile(kind, data, 0);
        struct stat before {};
        ASSERT_EQ(::lstat(data.c_str(), &before), 0);
        bool kept = true;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({data}, [&] {
            kept = security::AppendSecureData(dir.path().string(), "root_key_modulus", "0102");
        }));
        EXPECT_FALSE(kept);
        struct stat after {};
        ASSERT_EQ(::lstat(data.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST(SecureData, LinesKeepTheSettingsSyntax) {
    EXPECT_EQ(security::PkiLine("root_key_modulus", "ab"), "root_key_modulus    = ab");
    EXPECT_EQ(security::PkiLine("dwlexec_key_modulus", "ab"), "dwlexec_key_modulus = ab");
    EXPECT_EQ(security::PkiLine("hcm_certificate", ""), "hcm_certificate     = ");

    testsupport::TempDir dir;
    ASSERT_TRUE(security::AppendSecureData(dir.path().string(), "root_key_modulus", "0102"));
    ASSERT_TRUE(security::AppendSecureData(dir.path().string(), "hcm_certificate", "0304"));
    EXPECT_EQ(testsupport::ReadFile(dir / "secure_data.txt"),
              "root_key_modulus    = 0102\r\nhcm_certificate     = 0304\r\n");
    EXPECT_FALSE(security::AppendSecureData((dir / "no such folder").string(), "root_key_modulus", "0102"));
}

TEST(SecureData, LinesOfSeveralWorkersStayWhole) {
    testsupport::TempDir dir;
    const std::string folder = dir.path().string();
    constexpr int kWorkers = 8;
    constexpr int kLines = 40;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&folder, w] {
            const std::string value(512, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i) {
                security::AppendSecureData(folder, "debug_certificate", value);
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    std::istringstream in(testsupport::ReadFile(dir / "secure_data.txt"));
    std::string line;
    int count[kWorkers] = {};
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 22u + 512u + 1u);
        ASSERT_EQ(line.substr(0, 22), "debug_certificate   = ");
        const char c = line[22];
        ASSERT_EQ(line.substr(22), std::string(512, c) + "\r");
        ++count[c - 'a'];
    }
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(count[w], kLines);
    }
}
