/*
 * Plays the boot ROM's side of the link: the first byte of a message selects a row of one table,
 * Handle checks the parameter length and calls the row's handler, and the returned Outcome carries
 * an answer, a busy time or a switch to the image that takes over. Plain loading shares one moving
 * address: SetAddress sets it, LoadFrame and GetData advance it, and Execute starts the chip at
 * it. The serial-only secure load instead gathers text in SecureLoadData, which CheckSecureLoad
 * judges, stores and starts. The chip's protection decides whether Execute, the signature and the
 * PKI challenges are available.
 */
#include "phonesim/core/BootRom.h"

#include <cstdio>

#include "phonesim/core/Timing.h"

namespace phonesim {

namespace {
constexpr uint8_t kOtpRefused = 3; // any code during an OTP command reaches the host as its OTP error
// As an upper bound this can never be exceeded, so such a row accepts parameters of any length.
constexpr size_t kAny = SIZE_MAX;
// The answer byte of the secure-load check.
constexpr uint8_t kSecureLoadAccepted = 0;
constexpr uint8_t kSecureLoadRefused = 52;

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}
} // namespace

// A row holds the opcode, the link command number, the fewest and most parameter bytes, the status
// of a length refusal and the handler. Handlers read their fixed parameters without a check of
// their own and rely on these bounds: 0x42 takes exactly 5 bytes, a register index and a 32-bit
// value, and 0x4C at most 1025, a count byte and 1024 bytes of data.
const BootRom::Entry BootRom::kTable[] = {
    {0x53, 4, 4, 4, kStatusNotDone, &BootRom::SetAddress},
    {0x48, 5, 2, 2, kStatusNotDone, &BootRom::Accept},
    {0x4C, 6, 1, 1025, kStatusNotDone, &BootRom::LoadFrame},
    {0x47, 7, 1, 1, kStatusNotDone, &BootRom::GetData},
    {0x57, 8, 9, 9, kOtpRefused, &BootRom::Accept},
    {0x4A, 9, 0, 0, kStatusNotDone, &BootRom::Execute},
    {0x45, 10, 1, 1, kStatusNotDone, &BootRom::Execute},
    {0x43, 13, 0, 0, kStatusNotDone, &BootRom::Signature},
    {0x50, 14, 0, 0, kStatusNotDone, &BootRom::ProductId},
    {0x54, 15, 0, kAny, kStatusNotDone, &BootRom::Accept},
    {0x52, 2, 0, kAny, kStatusNotDone, &BootRom::Accept},
    {0x42, 36, 5, 5, kOtpRefused, &BootRom::BurnOtp},
    {0x55, 37, 1, 1, kStatusNotDone, &BootRom::Accept},
    {0x56, 38, 0, 0, kStatusNotDone, &BootRom::Version},
    {0x58, 39, 1, 2, kOtpRefused, &BootRom::ReadOtp},
    {0x3F, 54, 0, 0, kStatusNotDone, &BootRom::Version},
    {0x16, 51, 0, kAny, kStatusNotDone, &BootRom::Synchro},
    {0xFF, 52, 0, kAny, kStatusNotDone, &BootRom::SecureLoadData},
    {0x30, 53, 0, kAny, kStatusNotDone, &BootRom::CheckSecureLoad},
    {0x3E, 32, 0, 0, kStatusNotDone, &BootRom::Accept},
    {0x41, 57, 0, kAny, kStatusNotDone, &BootRom::UnlockHcm},
    {0x46, 58, 0, kAny, kStatusNotDone, &BootRom::UnlockDebug},
    {0x4B, 59, 0, kAny, kStatusNotDone, &BootRom::UnlockChipset},
    {0x49, 60, 0, kAny, kStatusNotDone, &BootRom::SendRootKey},
    {0x4D, 61, 0, 0, kStatusNotDone, &BootRom::MagicNumber},
    {0x4E, 62, 0, 0, kStatusNotDone, &BootRom::Random},
    {0x59, 63, 0, kAny, kStatusNotDone, &BootRom::VerifDwlKey},
    {0x5A, 64, 0, kAny, kStatusNotDone, &BootRom::VerifDwlExec},
};

BootRom::BootRom(Chip& chip) : chip_(chip), pki_(chip) {
    // The boot ROM starts from the protection its OTP holds now.
    chip_.Boot();
    // Must follow Boot(), which settles the protection read here. A key file that yields no key is
    // no error at this point: key_ stays empty and Signature refuses later.
    if (chip_.Protected().kind == Protection::Aes) {
        key_ = ReadAesKeyFile(chip_.Config().aesKeyFile);
    }
}

const BootRom::Entry* BootRom::Find(ByteView message) {
    return FindCommand<BootRom>(kTable, message);
}

Decoded BootRom::Decode(ByteView message) const {
    const Entry* e = Find(message);
    // An opcode without a row decodes to command 0, a number no row uses.
    return {e == nullptr ? 0 : e->command, true};
}

Outcome BootRom::Handle(ByteView message) {
    const Entry* e = Find(message);
    if (e == nullptr) {
        return Refuse(chip_, kStatusNotDone,
                      message.empty() ? "boot ROM: empty message"
                                      : "boot ROM: unknown opcode " + Hex(message[0]));
    }
    const ByteView params = message.subspan(1);
    // The refusal status comes from the row, so a wrong length in an OTP command is reported as an
    // OTP failure and not as the general one.
    if (params.size() < e->minParams || params.size() > e->maxParams) {
        return Refuse(chip_, e->refusal,
                      "boot ROM: command " + std::to_string(e->command) + " with " +
                          std::to_string(params.size()) + " parameter bytes");
    }
    return (this->*(e->handler))(params);
}

// For commands that are acknowledged without any effect on the simulated chip; the length check in
// Handle is the only test they get.
Outcome BootRom::Accept(ByteView) {
    return {};
}

Outcome BootRom::SerialOnly() {
    return Refuse(chip_, kStatusNotDone, "boot ROM: a serial-link command came over USB");
}

Outcome BootRom::Synchro(ByteView) {
    return OverSerial() ? Outcome{} : SerialOnly();
}

// The secure serial load takes a first stage as Intel HEX text, frame after frame without an address,
// and starts it once the check command has found it sound.
Outcome BootRom::SecureLoadData(ByteView p) {
    if (!OverSerial()) {
        return SerialOnly();
    }
    // Hex text needs at least two characters for each byte plus the framing of its records, so the
    // limit is four characters for each byte of RAM. The 4ull keeps the product in 64 bits. On a
    // refusal the gathered text is dropped, and the next frame begins a new load.
    if (secureText_.size() + p.size() > 4ull * chip_.Identity().internalRamSize) {
        secureText_.clear();
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: secure load text larger than the internal RAM can take");
    }
    secureText_.insert(secureText_.end(), p.begin(), p.end());
    Outcome o;
    o.busyMs = timing::TransferMs(chip_.Config(), p.size());
    return o;
}

Outcome BootRom::CheckSecureLoad(ByteView) {
    if (!OverSerial()) {
        return SerialOnly();
    }
    const std::string text(secureText_.begin(), secureText_.end());
    // Emptied before any verdict, so after a failed check the whole text has to be sent again.
    secureText_.clear();
    Outcome o;
    // The verdict travels as an answer byte and not through Refuse. It starts as refused, so each
    // early return below reports a refusal, and it changes only after the image is written.
    o.answer = {kSecureLoadRefused};
    // The PKI check is made on the text as received, before it is decoded.
    if (chip_.Protected().kind == Protection::Pki &&
        !pki_.SecureLoadVerified(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
        return o;
    }
    uint32_t at = 0;
    const auto image = DecodeIntelHex(text, &at);
    if (!image) {
        chip_.Log("boot ROM: secure load of " + std::to_string(text.size()) +
                  " bytes that are not Intel HEX");
        return o;
    }
    // Addresses of the text below the internal RAM count from its base.
    const uint32_t base = chip_.Identity().internalRamBase;
    // With a base of 0x80000, text for 0x100 goes to 0x80100, while text for 0x80100 stays where
    // it is.
    const uint32_t address = at < base ? base + at : at;
    const auto spot = chip_.OnBus(address, image->size(), false);
    // Narrower than LoadFrame: an address in another RAM is on the bus but is still refused here.
    if (!spot || spot->memory != &chip_.InternalRam()) {
        chip_.Log("boot ROM: secure load of " + std::to_string(image->size()) + " bytes at " + Hex(address) +
                  " outside the internal RAM");
        return o;
    }
    spot->memory->Write(spot->offset, *image, false);
    o.answer = {kSecureLoadAccepted};
    o.next = StartImage(chip_, *spot->memory, spot->offset, 0);
    return o;
}

Outcome BootRom::SetAddress(ByteView p) {
    address_ = ReadU32Le(p, 0);
    // Keeps the beginning of the load while address_ moves on with the frames; StartOnLastByte
    // finds the image header there and measures the progress from it.
    loadStart_ = address_;
    return {};
}

// Loads reach every RAM of the chip: the internal RAM, the S/D-DRAM and RAM on the external bus.
Outcome BootRom::LoadFrame(ByteView p) {
    const ByteView data = p.subspan(1);
    // The count byte is the frame's length in words, minus one.
    if (p[0] != static_cast<uint8_t>(static_cast<int>(data.size() / 4) - 1)) {
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: frame of " + std::to_string(data.size()) + " bytes with count byte " +
                          std::to_string(p[0]));
    }
    const auto spot = chip_.OnBus(address_, data.size(), false);
    if (!spot) {
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: load of " + std::to_string(data.size()) + " bytes at " + Hex(address_) +
                          " outside the chip's RAM");
    }
    spot->memory->Write(spot->offset, data, false);
    const uint32_t at = address_;
    // Has to happen before StartOnLastByte, which takes address_ as the end of what is loaded.
    // `at` keeps the frame's own address for pki_.
    address_ += static_cast<uint32_t>(data.size());
    Outcome o;
    o.busyMs = timing::TransferMs(chip_.Config(), data.size());
    o.next = StartOnLastByte(data.size());
    pki_.Loaded(at, data, o);
    return o;
}

// An open chip that is not of the first type starts an application it loaded as soon as its last
// byte is in; loaders and images with a signature area wait for the execute.
std::optional<Switch> BootRom::StartOnLastByte(size_t frameSize) {
    if (chip_.Protected().kind != Protection::None || chip_.Identity().addressedOtp) {
        return std::nullopt;
    }
    const auto spot = chip_.OnBus(loadStart_, sizeof(LoaderImageHeader), false);
    Bytes header;
    if (!spot || !spot->memory->Read(spot->offset, sizeof(LoaderImageHeader), false, header).ok()) {
        return std::nullopt;
    }
    // The size comes from the header read back out of RAM, so it does not matter how the header
    // was split into frames.
    const uint64_t size = ClaimedImageSize(header);
    const uint64_t after = address_ - loadStart_;
    // True only for the frame that crosses the end of the image, so a start happens once. With a
    // claimed size of 2500 and frames of 1024 bytes, `after` is 1024, 2048 and 3072: the first two
    // are too short, the third passes because 2500 lies above 2048, and a fourth would fail
    // because 2500 is not above 3072.
    if (size == 0 || size > after || size <= after - frameSize) {
        return std::nullopt; // not an image, or this frame does not carry its last byte
    }
    const auto image = ImageAt(chip_, *spot->memory, spot->offset);
    if (!image || image->kind != ImageKind::Application || image->signatureOffset != 0) {
        return std::nullopt;
    }
    chip_.Log("boot ROM: the last byte of application " + std::to_string(image->resourceId) +
              " is in; it starts");
    return StartImage(chip_, *spot->memory, spot->offset, 0);
}

// The parameter is the number of words minus one: 0 reads 4 bytes, 255 reads 1024. The sources are
// tried in order, the protection word for a single-word read only, then the OTP registers, then
// memory. The address advances after a successful read, so repeated commands read on, and stays
// put after a refusal.
Outcome BootRom::GetData(ByteView p) {
    const size_t n = (static_cast<size_t>(p[0]) + 1) * 4;
    Outcome o;
    if (n == 4 && address_ == chip_.Identity().otpSecureAddress) {
        // Where the protected-chip test looks, the chip maps its protection register.
        PutU32Le(o.answer, chip_.ProtectionWord());
    } else if (const auto reg = chip_.OtpRegisterAt(address_)) {
        for (size_t i = 0; i < n / 4; ++i) {
            PutU32Le(o.answer, chip_.OtpRegisters().Word(*reg + static_cast<uint32_t>(i)));
        }
    } else if (const auto spot = chip_.OnBus(address_, n, true)) {
        spot->memory->Read(spot->offset, n, false, o.answer);
    } else {
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: read of " + std::to_string(n) + " bytes at " + Hex(address_) +
                          " outside memory");
    }
    address_ += static_cast<uint32_t>(n);
    return o;
}

// Serves both execute commands: the one without a parameter starts with delay 0, the other with
// its byte times 100, so 5 gives 500.
Outcome BootRom::Execute(ByteView p) {
    if (chip_.Protected().kind == Protection::Pki) {
        return Refuse(chip_, kStatusNotDone, "boot ROM: PKI chip refuses to start an unverified image");
    }
    const uint32_t delay = p.empty() ? 0 : p[0] * 100u;
    Outcome o;
    const auto spot = chip_.OnBus(address_, 1, false);
    if (!spot) {
        chip_.Log("boot ROM: execute at " + Hex(address_) + " outside RAM: the chip runs away");
        // Not a refusal: the command itself ends normally, and the failure shows only in the
        // switch to the silent personality.
        o.next = Switch{PersonalityKind::Silent, std::nullopt, delay};
        return o;
    }
    o.next = StartImage(chip_, *spot->memory, spot->offset, delay);
    return o;
}

Outcome BootRom::Signature(ByteView) {
    const ChipIdentity& id = chip_.Identity();
    const Bytes signature = ChipDigest(id, "signature", id.signatureLength);
    // The label carries a counter, so successive requests use different labels. The counter moves
    // on even when the request is refused below.
    const Bytes nonce = ChipDigest(id, "nonce" + std::to_string(challenges_++), 13);
    const bool encrypted = chip_.Protected().kind == Protection::Aes;
    if (encrypted && !key_) {
        const std::string& file = chip_.Config().aesKeyFile;
        return Refuse(chip_, kStatusNotDone,
                      file.empty() ? std::string("boot ROM: AES-protected chip without an AesKeyFile")
                                   : "boot ROM: no usable AES key in " + file);
    }
    const auto answer =
        SignatureAnswer(signature, id.signatureReturn, encrypted ? &*key_ : nullptr, id.aesMode == 1, nonce);
    if (!answer) {
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: signature of " + std::to_string(id.signatureReturn) +
                          " bytes cannot be built for this chip");
    }
    Outcome o;
    o.answer = *answer;
    return o;
}

Outcome BootRom::ProductId(ByteView) {
    Outcome o;
    o.answer = chip_.Identity().productId;
    return o;
}

// Two opcodes lead here, 0x56 as command 38 and 0x3F as command 54; both get the same ROM version.
Outcome BootRom::Version(ByteView) {
    Outcome o;
    o.answer = chip_.Identity().romVersion;
    return o;
}

Outcome BootRom::ReadOtp(ByteView p) {
    Otp& otp = chip_.OtpRegisters();
    // One byte names a register by index; two bytes name it by address, high byte first.
    const std::optional<uint32_t> index =
        p.size() == 1 ? std::optional<uint32_t>(p[0]) : otp.IndexOf(p[0] << 8 | p[1]);
    if (!index || *index >= 64) {
        return Refuse(chip_, kOtpRefused, "boot ROM: read of an OTP register the chip does not have");
    }
    Outcome o;
    PutU32Le(o.answer, otp.Word(*index));
    return o;
}

Outcome BootRom::BurnOtp(ByteView p) {
    const uint32_t index = p[0];
    const uint32_t value = ReadU32Le(p, 1);
    const Otp::BurnResult r = chip_.OtpRegisters().Burn(index, value);
    if (r != Otp::BurnResult::Ok) {
        // Indexed by the numeric value of the BurnResult. The empty first text stands for Ok,
        // which never gets here; a further result needs its text at the matching place.
        static const char* const kWhy[] = {"", "locked", "not on this chip"};
        return Refuse(chip_, kOtpRefused,
                      "boot ROM: OTP register " + std::to_string(index) + " " + kWhy[static_cast<int>(r)]);
    }
    return {};
}

Outcome BootRom::MagicNumber(ByteView) {
    if (chip_.Protected().kind != Protection::Pki) {
        return Refuse(chip_, kStatusNotDone, "boot ROM: magic number asked of a chip without PKI protection");
    }
    Outcome o;
    o.answer = pki_.MagicNumber();
    // An empty number means the chip has none to offer, so the host gets a refusal and not an
    // empty answer.
    if (o.answer.empty()) {
        return Refuse(chip_, kStatusNotDone, "boot ROM: this chip signs random challenges only");
    }
    return o;
}

// Bound to the same protection as MagicNumber, but the challenge is passed on as pki_ makes it,
// without a test for an empty one.
Outcome BootRom::Random(ByteView) {
    if (chip_.Protected().kind != Protection::Pki) {
        return Refuse(chip_, kStatusNotDone,
                      "boot ROM: random challenge asked of a chip without PKI protection");
    }
    Outcome o;
    o.answer = pki_.NewRandom();
    return o;
}

} // namespace phonesim
