#pragma once

// The secure boot on simulated PKI phones that verify every proof with their public keys, through the
// loaded link libraries: the host's key files (HCM 1024 bits, the others 2048) and pki_data.ini in the
// working folder as the security dialog writes it, the phone's public keys beside it, and a sequencer
// whose boot-ROM steps a test can run one by one.

#include "DialogueRoads.h"

#include "PkiProofs.h"
#include "TestKeys.h"
#include "security/PkiIni.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace seqtest {

class SecureSequencer : public CTestSequencer {
public:
    using CSequencer::SendRootKey;
    int DwlMainLoader() { return CSequencer::ProcessDwlMainLoader(); }
    int DwlLoaderOfMainLoader() { return CSequencer::ProcessDwlLoaderOfMainLoader(); }
    int Verified(uint32_t address, std::span<const uint8_t> image) {
        return CSequencer::VerifiedDownload(address, image);
    }
};

// A simulated phone on either link.
struct PkiPhone : RoadPhone {
    std::vector<phonesim::Bytes> Params(int command) {
        return Inspect([command](phonesim::PhoneCore& core) {
            std::vector<phonesim::Bytes> out;
            for (const auto& c : core.Recorded()) {
                if (c.command == command) {
                    out.push_back(c.params);
                }
            }
            return out;
        });
    }
    std::vector<int> Commands() {
        return Inspect([](phonesim::PhoneCore& core) {
            std::vector<int> out;
            for (const auto& c : core.Recorded()) {
                out.push_back(c.command);
            }
            return out;
        });
    }
    uint32_t Calls(int command) {
        return Inspect([command](phonesim::PhoneCore& core) { return core.Calls(command); });
    }
    phonesim::PersonalityKind Current() {
        return Inspect([](phonesim::PhoneCore& core) { return core.Current(); });
    }
    phonesim::Bytes ProductId() {
        return Inspect([](phonesim::PhoneCore& core) { return core.GetChip().Identity().productId; });
    }
};

// The key rows of the security dialog: selected, size index (0: 1024 bits), sign algorithm, kind.
inline security::PkiIniChoices DefaultChoices(bool firstType) {
    security::PkiIniChoices c;
    c.root = {true, 1, SIGN_SHA256, 0};
    if (firstType) {
        c.hcm = {true, 0, SIGN_SHA256, CHALLENGE_MAGIC_HIGH};
        c.dwl = {true, 1, SIGN_SHA256, CHALLENGE_RANDOM};
    } else {
        c.hcm = {true, 0, SIGN_SHA256, CHALLENGE_RANDOM};
        c.debug = {true, 1, SIGN_SHA512, CHALLENGE_MAGIC};
        c.dwl = {true, 1, SIGN_SHA256, CHALLENGE_PRODUCT_ID};
    }
    return c;
}

// The flag of a key row as the dialog writes it.
inline uint32_t FlagOf(uint8_t kind, const security::PkiKeyChoice& k) {
    return static_cast<uint32_t>(kind) << 24 | static_cast<uint32_t>(k.challengeIndex) << 20 |
           static_cast<uint32_t>(k.signIndex) << 16 | (k.sizeIndex == 0 ? 0x80u : 0x100u);
}

class SecureBootFixture : public DialogueFixture {
protected:
    void SetUp() override {
        DialogueFixture::SetUp();
        Fresh();
        InstallKeys(phonesim::test::GoodKeys());
        // The AES key of the folder, which nothing of the secure boot may copy anywhere.
        WorkFile(security::SECRET_KEY_NAME, "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
        std::filesystem::create_directories(dir / "phone");
        phonesim::test::WritePublicKey(dir / "phone" / "root.pub", phonesim::test::GoodKeys().root);
        phonesim::test::WritePublicKey(dir / "phone" / "chp.pub", phonesim::test::GoodKeys().chipset);
    }
    void TearDown() override {
        ExpectNoSecretsLeft();
        DialogueFixture::TearDown();
    }

    // A new sequencer on slot 0, its reports cleared.
    void Fresh() {
        seq.reset();
        auto s = std::make_unique<SecureSequencer>();
        secure = s.get();
        seq = std::move(s);
        host.Attach(*seq, 0);
        host.ClearReports(0);
        framesSent = 0;
    }

    void InstallKeys(const phonesim::test::PkiKeySet& keys) {
        testkeys::Install(dir.path(), PKI_KEY_ROOT, keys.root);
        testkeys::Install(dir.path(), PKI_KEY_HCM, keys.hcm);
        testkeys::Install(dir.path(), PKI_KEY_DEBUG, keys.debug);
        testkeys::Install(dir.path(), PKI_KEY_DWL, keys.dwl);
        testkeys::Install(dir.path(), PKI_KEY_CHIPSET, keys.chipset);
    }

    // pki_data.ini of the rows, from the key files of `folder` (the working folder by default), with
    // the chipset key that no dialog writes.
    std::string IniText(const security::PkiIniChoices& choices, bool firstType, bool chipset = true,
                        const std::filesystem::path& folder = {}) {
        CSecurityPKI keys;
        keys.SetKeyDirectory(folder.empty() ? dir.path().string() : folder.string());
        std::string text = security::BuildPkiIniText(keys, choices, firstType);
        if (chipset) {
            text += security::PkiLine("chipset_key_flag", "0x1") + "\r\n";
        }
        return text;
    }
    void WriteIni(const std::string& text) { WorkFile(security::PKI_INI_NAME, text); }

    // The phone's keys: a PKI chip of the target provisioned with the good root and chipset keys.
    std::string PhoneKeys(int targetId, const std::string& extra = "") const {
        return "Target=" + std::to_string(targetId) +
               "\nProtection=pki\nRootPublicKey=" + (dir / "phone" / "root.pub").string() +
               "\nChipsetPublicKey=" + (dir / "phone" / "chp.pub").string() + "\n" + extra;
    }
    // The phone plugged or started, its link open in the worker (steps run as jobs from here).
    PkiPhone Open(bool usb, const std::string& keys, int com) {
        PkiPhone phone;
        if (usb) {
            phone.usb = OpenUsb(keys);
        } else {
            phone.serial = OpenSerial(keys, com);
        }
        return phone;
    }
    // The phone for a whole run (the host plays the window from START on).
    PkiPhone Road(bool usb, const std::string& keys, int com) {
        PkiPhone phone;
        EXPECT_TRUE(Serve(usb, keys + "\nReenumerateDelay=0\nRecord=1\n", com, phone));
        return phone;
    }

    // The boot-ROM dialogue as a job; false when it ended the run.
    bool Dialogue() {
        return host.Run(*seq, [this] {
            if (const int r = seq->RunBootRomDialogue(); r != 1) {
                throw r;
            }
        });
    }
    // The one-stage loader download of the boot-ROM phase as a job.
    bool DownloadMainLoader() {
        return host.Run(*seq, [this] { secure->DwlMainLoader(); });
    }

    // A signature by the key file of `keyId` in the working folder.
    std::string Sign(int keyId, int signAlgorithm, std::span<const uint8_t> data) {
        CSecurityPKI keys;
        keys.SetKeyDirectory(dir.path().string());
        std::string hex;
        EXPECT_EQ(keys.SignData(data, keyId, signAlgorithm, hex), 1) << keys.GetErrorText();
        return hex;
    }
    // A precomputed loader signature file of the algorithm holding `hex`.
    void WriteHexa(int signAlgorithm, const std::string& hex) {
        const security::LoaderSignatureNames& names = security::LoaderSignatureNamesFor(signAlgorithm);
        WorkFile(names.precomputed, std::string(names.digestName) + "(dwl_msg_chall.txt)= " + hex);
    }

    // The bytes the boot ROM handed out, in the order received, from the reports that show them last
    // byte first ("Thread Id : 00, Random Nb - ...").
    std::vector<phonesim::Bytes> Shown(const std::string& label) const {
        std::vector<phonesim::Bytes> out;
        const std::string prefix = "Thread Id : 00, " + label + " - ";
        for (const std::string& i : Infos()) {
            if (i.rfind(prefix, 0) == 0) {
                phonesim::Bytes b = testkeys::FromHex(i.substr(prefix.size()));
                std::reverse(b.begin(), b.end());
                out.push_back(b);
            }
        }
        return out;
    }

    // A key proof as the chip reads it, checked field by field: flag, modulus, R, the root key's
    // certificate over flag and modulus, the key's signature over `message`, then `tail`.
    void ExpectProof(const phonesim::Bytes& p, uint32_t flag, EVP_PKEY* key, int signAlgorithm,
                     std::span<const uint8_t> message, const phonesim::Bytes& tail = {}) {
        EVP_PKEY* root = phonesim::test::GoodKeys().root;
        const phonesim::Bytes modulus = testkeys::Modulus(key);
        const size_t l = modulus.size();
        const size_t r = testkeys::Modulus(root).size();
        ASSERT_EQ(p.size(), 2 * l + r + 8 + tail.size());
        uint32_t sentFlag = 0;
        uint32_t sentR = 0;
        CSequencer::ReadU32Le(p.data(), sentFlag);
        CSequencer::ReadU32Le(p.data() + 4 + l, sentR);
        EXPECT_EQ(sentFlag, flag);
        EXPECT_TRUE(std::equal(modulus.begin(), modulus.end(), p.begin() + 4));
        EXPECT_EQ(sentR, r);
        const std::span<const uint8_t> certified(p.data(), 4 + l);
        EXPECT_TRUE(testkeys::Verify(root, kRootSign, certified,
                                     security::BytesToHex(std::span(p).subspan(8 + l, r))))
            << "certificate";
        EXPECT_TRUE(testkeys::Verify(key, signAlgorithm, message,
                                     security::BytesToHex(std::span(p).subspan(8 + l + r, l))))
            << "signature";
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), p.end() - static_cast<std::ptrdiff_t>(tail.size())));
    }

    // No private key text and no AES key anywhere but in their own files: not in any other file of
    // the working folder (the main log among them), not in a report.
    void ExpectNoSecretsLeft() {
        std::vector<std::string> secrets;
        std::vector<std::filesystem::path> others;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (!e.is_regular_file()) {
                continue;
            }
            const std::string name = e.path().filename().string();
            if (name.find(".pem") != std::string::npos) {
                std::istringstream lines(testsupport::ReadFile(e.path()));
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("-----", 0) != 0 && line.size() >= 16) {
                        secrets.push_back(line);
                    }
                }
            } else if (name == security::SECRET_KEY_NAME) {
                secrets.push_back(testsupport::ReadFile(e.path()));
            } else {
                others.push_back(e.path());
            }
        }
        ASSERT_FALSE(secrets.empty());
        std::vector<std::pair<std::string, std::string>> places;
        for (const auto& f : others) {
            places.emplace_back(f.filename().string(), testsupport::ReadFile(f));
        }
        for (const Report& r : host.Reports(0)) {
            places.emplace_back("a report", r.text);
        }
        for (const auto& [where, text] : places) {
            for (const std::string& s : secrets) {
                EXPECT_EQ(text.find(s), std::string::npos) << "key material in " << where;
            }
        }
    }

    static constexpr int kRootSign = SIGN_SHA256;
    SecureSequencer* secure = nullptr;
};

} // namespace seqtest
