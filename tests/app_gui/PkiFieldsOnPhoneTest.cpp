// The security settings' keys and files on a simulated PKI chip: the OTP fields file, read as the OTP
// file it is and burnt, gives the chip the hash of the root key that pki_data.ini names, so the chip
// takes that root key and the unlock certified by it, and refuses another root key.

#include "Commands.h"
#include "MessageHost.h"
#include "PkiProofs.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "TestTargets.h"

#include "panel/OtpFieldsText.h"
#include "panel/SecurityConfigModel.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/PhoneCore.h"
#include "platform/ui/ScriptedDialogs.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <gtest/gtest.h>

using namespace phonesim;
using namespace phonesim::test;

namespace {

constexpr int kSendRootKey = 60;
constexpr uint8_t kStatusRefused = 9;

struct Answer {
    uint8_t status = 0;
    int result = 0;
    bool operator==(const Answer&) const = default;
};
void PrintTo(const Answer& a, std::ostream* os) {
    *os << "{status " << int(a.status) << ", result " << a.result << "}";
}
constexpr Answer kOk{};
constexpr Answer kRefused{kStatusRefused, 316};

Answer Send(PhoneCore& phone, int command, ByteView payload) {
    Bytes message{phonesim::FindLinkCommand(command)->opcode};
    message.insert(message.end(), payload.begin(), payload.end());
    const PhoneCore::Reply r = phone.Download(message);
    return {r.status, r.result};
}

Bytes FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(security::HexToBytes(hex, bytes)) << hex;
    return bytes;
}

// What the security settings made in one folder: keys of 1024 bits for the root and HCM rows (SHA-256,
// the HCM unlock signing the random number), pki_data.ini and the OTP fields file, and pki_data.ini as
// the sequencer reads it.
struct Settings {
    Settings(int targetId, const std::filesystem::path& folder)
        : made(std::filesystem::create_directories(folder)), target(MakeTarget(targetId, {}, 0)),
          security(CSecurityConfigModel::MakeSecurity(dialogs)),
          model(*target, *security, folder.string(), {&dialogs, {}, [] { return true; }}) {
        EXPECT_TRUE(model.OnInitDialog());
        model.RowAt(CSecurityConfigModel::Root) = {1, 0, SIGN_SHA256, 0, true};
        model.RowAt(CSecurityConfigModel::Hcm) = {1, 0, SIGN_SHA256, CHALLENGE_RANDOM, true};
        model.OnGenerateKeys();
        model.WritePkiIni();
        model.WriteOtpFields();
        EXPECT_TRUE(dialogs.History().empty());
        reader.SetKeyDirectory(folder.string());
        EXPECT_EQ(reader.ReadPkiIni(CIniFile((folder / "pki_data.ini").string())), 1)
            << reader.GetErrorText();
        keys = reader.GetKeys();
    }

    Bytes RootKey() const {
        Bytes out = U32(keys.root_key_flag);
        const Bytes modulus = FromHex(keys.root_key_modulus);
        out.insert(out.end(), modulus.begin(), modulus.end());
        return out;
    }
    // UNLOCK_HCM: flag, modulus, the certificate's length and the certificate, the signature of the
    // challenge with the HCM key.
    Bytes HcmUnlock(ByteView challenge) {
        Bytes out = U32(keys.hcm_key_flag);
        const Bytes modulus = FromHex(keys.hcm_key_modulus);
        const Bytes certificate = FromHex(keys.hcm_certificate);
        out.insert(out.end(), modulus.begin(), modulus.end());
        PutU32Le(out, static_cast<uint32_t>(certificate.size()));
        out.insert(out.end(), certificate.begin(), certificate.end());
        std::string signature;
        EXPECT_EQ(reader.SignData(challenge, PKI_KEY_HCM, SIGN_SHA256, signature), 1)
            << reader.GetErrorText();
        const Bytes signed_ = FromHex(signature);
        out.insert(out.end(), signed_.begin(), signed_.end());
        return out;
    }

    bool made;
    platform::ui::CScriptedDialogs dialogs;
    std::unique_ptr<CTargetConfig> target;
    std::unique_ptr<CSecurityPKI> security;
    CSecurityConfigModel model;
    CSecurityPKI reader;
    PkiKeys keys;
};

// The fields file through the OTP file reader of the target type, then each word it marks burnt, as
// the boot ROM's OTP burn sends them (word index, little-endian value).
void BurnFields(PhoneCore& phone, const CTargetConfig& target, const std::filesystem::path& file) {
    const int length = target.GetOtpLength();
    std::vector<int> otp(OtpArraySize(length), 0);
    const bool first = target.IsDunaroFamily() == 1;
    const OtpFileResult read = first ? CTargetConfig::ReadOtpFileByAddress("Dunaro-3", file.string(), otp,
                                                                           static_cast<unsigned>(length))
                                     : CTargetConfig::ReadOtpFileByIndex("Velbo-1", file.string(), otp,
                                                                         static_cast<unsigned>(length));
    EXPECT_EQ(read, OTP_FILE_REGISTERS_MISSING) << "the file names the PKI registers only";
    int named = 0;
    for (int w = 0; w < length / 32; ++w) {
        if (otp[static_cast<std::size_t>(3 * w)] != 1) {
            continue;
        }
        ++named;
        const auto value = static_cast<uint32_t>(otp[static_cast<std::size_t>(3 * w + 2)]);
        const Bytes name = first ? Bytes{static_cast<uint8_t>(otp[static_cast<std::size_t>(3 * w + 1)] >> 8),
                                         static_cast<uint8_t>(otp[static_cast<std::size_t>(3 * w + 1)])}
                                 : Bytes{static_cast<uint8_t>(w)};
        // The chip's factory protection bits of 0x104 already hold the feature bits: burnt words take no
        // second write on this chip.
        const uint32_t present = ReadU32Le(MessageHost(phone).Send(cmd::BrReadOtp, name, 4).rx, 0);
        if ((present & value) == value && present != 0) {
            continue;
        }
        Bytes frame{static_cast<uint8_t>(w)};
        PutU32Le(frame, value);
        ASSERT_EQ(Send(phone, cmd::BrBurnOtp, frame), kOk) << w;
    }
    EXPECT_EQ(named, first ? 9 : 5) << "first type: 0x104 and 0x108..0x10F; others: words 10..14";
}

TEST(PkiFieldsOnPhone, TheBurntFieldsLetTheChipTakeTheRootKeyAndUnlockOfTheSettings) {
    for (const bool first : {true, false}) {
        testsupport::TempDir dir;
        Settings mine(first ? kDunaro3 : kVelbo1, dir / "mine");
        Settings other(first ? kDunaro3 : kVelbo1, dir / "other");

        PhoneConfig config = first ? FirstTypePkiPhone() : PkiPhone(PellixPhone());
        config.pki.rootModulus = FromHex(mine.keys.root_key_modulus);
        config.pki.rootKeyFlag = mine.keys.root_key_flag;
        config.pki.rootHashPreset = false;

        PhoneCore blank(config);
        if (first) {
            EXPECT_EQ(Send(blank, kSendRootKey, mine.RootKey()), kRefused) << "no hash burnt yet";
        }
        const Bytes unburnt = MessageHost(blank).Send(cmd::BrGetRandom, {}, 16).rx;
        EXPECT_EQ(Send(blank, cmd::UnlockHcm, mine.HcmUnlock(unburnt)), kRefused) << first;

        PhoneCore phone(config);
        BurnFields(phone, *mine.target, dir / "mine" / kOtpFieldsFileName);
        if (first) {
            EXPECT_EQ(Send(phone, kSendRootKey, other.RootKey()), kRefused) << "another root key";
            EXPECT_EQ(Send(phone, kSendRootKey, mine.RootKey()), kOk);
        }
        const Bytes random = MessageHost(phone).Send(cmd::BrGetRandom, {}, 16).rx;
        ASSERT_EQ(random.size(), 16u);
        EXPECT_EQ(Send(phone, cmd::UnlockHcm, other.HcmUnlock(random)), kRefused)
            << first << ": certified by another root key";
        EXPECT_EQ(Send(phone, cmd::UnlockHcm, mine.HcmUnlock(random)), kOk) << first;

        // A chip whose OTP holds another root key's hash refuses these keys.
        PhoneConfig foreign = config;
        foreign.pki.rootModulus = FromHex(other.keys.root_key_modulus);
        foreign.pki.rootKeyFlag = other.keys.root_key_flag;
        PhoneCore otherChip(foreign);
        BurnFields(otherChip, *other.target, dir / "other" / kOtpFieldsFileName);
        if (first) {
            EXPECT_EQ(Send(otherChip, kSendRootKey, mine.RootKey()), kRefused);
        }
        const Bytes r = MessageHost(otherChip).Send(cmd::BrGetRandom, {}, 16).rx;
        EXPECT_EQ(Send(otherChip, cmd::UnlockHcm, mine.HcmUnlock(r)), kRefused) << first;
    }
}

} // namespace
