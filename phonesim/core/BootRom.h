#pragma once

#include <optional>

#include "phonesim/core/Personality.h"
#include "phonesim/core/PkiChip.h"
#include "phonesim/core/Signature.h"

namespace phonesim {

// The chip's boot ROM: identity, OTP, loads into its RAM in frames, execute, signature, and on
// PKI chips the challenges, the root key, the signed unlocks and the signed loader (PkiChip).
class BootRom : public Personality {
public:
    explicit BootRom(Chip& chip);

    PersonalityKind Kind() const override { return PersonalityKind::BootRom; }
    Decoded Decode(ByteView message) const override;
    Outcome Handle(ByteView message) override;

private:
    using Entry = CommandEntry<BootRom>;
    static const Entry* Find(ByteView message);

    Outcome Accept(ByteView params);
    Outcome SetAddress(ByteView params);
    Outcome LoadFrame(ByteView params);
    Outcome GetData(ByteView params);
    Outcome Execute(ByteView params);
    Outcome Signature(ByteView params);
    Outcome ProductId(ByteView params);
    Outcome Version(ByteView params);
    Outcome ReadOtp(ByteView params);
    Outcome BurnOtp(ByteView params);
    Outcome SendRootKey(ByteView params) { return pki_.SendRootKey(params); }
    Outcome UnlockChipset(ByteView params) { return pki_.UnlockChipset(params); }
    Outcome UnlockHcm(ByteView params) { return pki_.UnlockHcm(params); }
    Outcome UnlockDebug(ByteView params) { return pki_.UnlockDebug(params); }
    Outcome VerifDwlKey(ByteView params) { return pki_.VerifDwlKey(params); }
    Outcome VerifDwlExec(ByteView params) { return pki_.VerifDwlExec(address_, params); }
    Outcome MagicNumber(ByteView params);
    Outcome Random(ByteView params);
    Outcome Synchro(ByteView params);
    Outcome SecureLoadData(ByteView params);
    Outcome CheckSecureLoad(ByteView params);
    std::optional<Switch> StartOnLastByte(size_t frameSize);
    bool OverSerial() const { return chip_.Config().link == LinkKind::Serial; }
    Outcome SerialOnly();

    static const Entry kTable[];

    Chip& chip_;
    uint32_t address_ = 0;
    uint32_t loadStart_ = 0;  // where the load in progress began
    uint32_t challenges_ = 0; // advances the nonce of encrypted signatures
    std::optional<AesKey> key_;
    Bytes secureText_; // the first stage of a secure serial load, as Intel HEX text
    PkiChip pki_;
};

} // namespace phonesim
