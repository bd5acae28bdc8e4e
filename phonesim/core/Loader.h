#pragma once

#include <optional>
#include <set>

#include "app_target/source/Crc.h"
#include "phonesim/core/Personality.h"
#include "phonesim/core/Records.h"

namespace phonesim {

// A loader running in RAM: the loader of the main loader (RAM destinations only) or the main
// loader (flash, RAM and OTP). Its state — address, memory device, partition context, verify
// switch, CRC arming — starts afresh each time a loader starts; what it wrote stays in the chip.
class Loader : public Personality {
public:
    Loader(Chip& chip, const LoaderImageInfo& image);

    PersonalityKind Kind() const override;
    Decoded Decode(ByteView message) const override;
    Outcome Handle(ByteView message) override;
    void DropPayload() override {
        payloadLength_.reset();
        stream_.reset();
    }
    bool TakeBlock(ByteView block) override;
    void CutBlocks(uint64_t bytes) override;
    Outcome EndBlocks() override;
    // An erase announces the time of the units it covers.
    uint32_t AnnouncedMs(ByteView message) const override;

    const LoaderParams& Params() const { return params_; }

private:
    using Entry = CommandEntry<Loader>;
    static const Entry* Find(ByteView message);
    enum class Device { None, Flash, Ram, Otp };

    Outcome Accept(ByteView params);
    Outcome SetAddress(ByteView params);
    Outcome GetMemoryDevice(ByteView params);
    Outcome SetParameters(ByteView params);
    Outcome Erase(ByteView params);
    Outcome LoadHeader(ByteView params);
    Outcome Payload(ByteView data);
    Outcome ReadData(ByteView params);
    Outcome Version(ByteView params);
    Outcome InitBbm(ByteView params);
    Outcome FormatBbm(ByteView params);
    Outcome GetRcb(ByteView params);
    Outcome PartitionNumber(ByteView params);
    Outcome StartPartition(ByteView params);
    Outcome PartitionMode(ByteView params);
    Outcome AesHeader(ByteView params);
    Outcome Verify(ByteView params);
    Outcome CheckCrc(ByteView params);
    Outcome Status(ByteView params);
    Outcome EmmcCid(ByteView params);
    Outcome BurnOtp(ByteView params);
    Outcome ReadOtp(ByteView params);
    Outcome ReadIds(ByteView params);
    Outcome RamConfig(ByteView params);
    Outcome Execute(ByteView params);
    Outcome ExecuteBootRom(ByteView params);

    bool Supports(uint32_t bit) const { return (image_.supports & bit) != 0; }
    // Offset in the current device of a bus or flash address; none below its base.
    std::optional<uint64_t> DeviceOffset(uint32_t address) const;
    // Position of the next read or write in the view the partition mode selects.
    std::optional<uint64_t> Cursor();
    bool RawView() const { return raw_ && memory_ != nullptr && memory_->HasSpare(); }
    // Where a write of `length` bytes begins, or the refusal (not yet made) that stores nothing.
    struct WriteStart {
        std::optional<uint64_t> at;
        uint8_t status = 0;
        std::string why;
    };
    WriteStart BeginWrite(uint64_t length);
    // Stores `data` at `at`, placing bad blocks as the loader does; the outcome of a failure part-way
    // (what lay before it is stored), none when all of it is.
    std::optional<Outcome> Store(uint64_t at, ByteView data);
    std::optional<Outcome> StoreBytes(uint64_t at, ByteView data);
    // Takes the bytes just stored at [at, at + length) into the followed CRC, or drops it.
    void FollowCrc(uint64_t at, uint64_t length, uint64_t changesBefore);
    bool ReadsBack(uint64_t at, ByteView data) const;
    Outcome Written(uint64_t length) const;
    Outcome WriteAt(ByteView data);
    Outcome PayloadLengthRefused(uint64_t length, uint32_t expected);
    Outcome VerifyRefused(uint64_t at);
    // The serial first stage brings the main loader into the internal RAM without a memory query.
    void TakeInternalRam();
    // NAND, Pellix and eMMC are written from 0 and run through the window of their interface: an
    // execute there boots the memory from its start.
    bool AtBootWindow() const;
    // The offset of `address` in a NAND, Pellix or eMMC device of the run, which no code runs from.
    std::optional<uint64_t> InFlashNotRunInPlace(uint32_t address) const;
    // A read of the OTP word at the chip's secure address, right after the address was set.
    bool AtSecureAddress() const;
    uint32_t EraseMs(uint32_t length) const;
    Outcome ControlBlockChunk(uint32_t words, uint8_t refusal);
    MemoryType DeviceMemType() const;
    void ResetParams();

    static const Entry kTable[];

    Chip& chip_;
    LoaderImageInfo image_;
    LoaderParams params_;

    uint32_t address_ = 0;
    std::optional<uint64_t> cursor_;
    Device device_ = Device::None;
    Memory* memory_ = nullptr;
    uint64_t base_ = 0;
    MemoryType memType_ = MemoryType::NotDetected;

    bool raw_ = false;
    uint32_t partitionId_ = 0;
    uint32_t partitionNumber_ = 0;
    bool partitionStarted_ = false;
    bool aesHeader_ = false; // stored; the data stays plain
    bool verify_ = false;
    uint32_t ramConfig_ = 0;

    // The CRC of an armed range over its bytes as stored. A raw binary's range holds pages of `page`
    // bytes each followed by `spare` bytes that do not count; with a page of 0 every byte counts.
    class RangeCrc {
    public:
        RangeCrc() = default;
        RangeCrc(uint32_t page, uint32_t spare) : page_(page), spare_(spare) {}
        // The next stored bytes of the range.
        void Update(ByteView stored);
        uint32_t Register() const { return crc_.Register(); }
        // Stored bytes that hold `counted` bytes of the CRC.
        uint64_t Span(uint64_t counted) const;

    private:
        uint32_t page_ = 0;
        uint32_t spare_ = 0;
        uint64_t at_ = 0; // stored bytes taken so far
        Crc crc_;
    };
    // What the verdict reads of the armed range starting at `start` (a standard offset): the bytes sent
    // for the partition as they were written, or their pages alone when the armed length counts only
    // those.
    struct CrcCount {
        bool asSent = true;
        uint64_t from = 0; // in the view it is read in
        uint64_t span = 0; // stored bytes read
        bool raw = false;  // read in the raw view
        RangeCrc crc;
    };
    CrcCount Counted(uint64_t start) const;
    // The raw position of a standard offset of a memory with a spare area.
    uint64_t RawPosition(uint64_t offset) const;

    bool crcArmed_ = false;
    uint32_t crcExpected_ = 0;
    uint32_t crcLength_ = 0;
    std::optional<uint64_t> crcStart_;
    // How far the bytes stored since the arming reach, in the view they were written in.
    struct Sent {
        const Memory* memory = nullptr;
        bool raw = false;
        uint64_t end = 0;
    };
    std::optional<Sent> sent_;
    // The CRC of the armed range as sent, taken as the loader stores it, block by block while the stored
    // bytes are still in cache: the verdict takes it when it counts the range as sent and nothing changed
    // the memory since its last block, and reads the range again otherwise.
    struct FollowedCrc {
        const Memory* memory = nullptr;
        bool raw = false;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t changes = 0; // the memory's count after the last block taken
        Crc crc;
    };
    std::optional<FollowedCrc> followed_;

    std::optional<uint32_t> payloadLength_;
    // The payload taken block by block.
    struct Stream {
        uint32_t expected = 0;
        uint64_t taken = 0;
        WriteStart start;
        std::optional<Outcome> failure; // met part-way: nothing more is stored
        bool verifyFailed = false;
    };
    std::optional<Stream> stream_;
    Bytes otpList_;
    std::set<uint32_t> unplaceable_; // bad blocks the reservoir could not take

    uint8_t previousOpcode_ = 0xFF;
    uint32_t rcbVersion_ = 0;
    Bytes rcb_;
    size_t rcbAt_ = 0;
};

} // namespace phonesim
