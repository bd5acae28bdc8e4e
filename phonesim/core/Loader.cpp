/*
 * Plays a loader running on the phone, looking up the host's messages in an opcode table and
 * carrying them out on the Chip's memories and OTP. GetMemoryDevice selects the memory, SetAddress
 * the place, and cursor_ then carries consecutive reads and writes forward. A load header makes
 * the next message raw payload, which arrives whole through Handle or in pieces through TakeBlock
 * and EndBlocks; memory data ends up in Store either way. A CRC check is armed before the data and
 * its verdict asked afterwards, so Store also keeps track of what was written.
 */
#include "phonesim/core/Loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app_target/source/Crc.h"
#include "phonesim/core/Timing.h"

namespace phonesim {

namespace {

// Target codes the host maps to its results for the command that meets them.
constexpr uint8_t kBadBlock = 3;        // write: bad block discovered
constexpr uint8_t kVerifyFailed = 7;    // write: read-back differs
constexpr uint8_t kWriteAddress = 0x13; // write: address outside the memory
constexpr uint8_t kBbmError = 0x23;     // write: bad-block management failed
constexpr uint8_t kWriteLength = 0x43;  // write: length does not fit
constexpr uint8_t kRcbFull = 0x53;      // write: the reservoir cannot take another block
constexpr uint8_t kBadBlockInfo = 0x93; // write: would clear a factory bad-block marker
constexpr uint8_t kReadFailed = 2;      // read (and CRC read) failed
constexpr uint8_t kReadRange = 0x12;    // read: length or range error
constexpr uint8_t kReadAddress = 0x42;  // read: start address outside the memory
constexpr uint8_t kEraseFailed = 4;
constexpr uint8_t kReservoirFull = 8; // set address: the bad block there cannot be placed
constexpr uint8_t kMemoryDevice = 14;
constexpr uint8_t kBbmOrCrc = 6;        // BBM init failed; CRC mismatch
constexpr uint32_t kRawBinaryId = 0xFF; // a partition written as plain data, spare bytes and all

// As an upper bound in the table, lets a command take parameters of unlimited length.
constexpr size_t kAny = SIZE_MAX;
constexpr uint64_t kMaxRead = 32768; // the host never reads more in one answer
constexpr uint64_t kMaxRcbChunk = 4096;
// Limit in bytes for the OTP word lists, applied to the load header, the burn length and the read
// request alike.
constexpr uint32_t kMaxOtpList = 4096;

// OTP answer status bits.
constexpr uint32_t kOtpUnknownCommand = 0x01;
constexpr uint32_t kOtpNoLockBits = 0x02;
constexpr uint32_t kOtpGeneralLock = 0x04;
constexpr uint32_t kOtpNotBurnt = 0x08;
// Goes into the record of a single register; the overall status gets kOtpNotBurnt for it instead.
constexpr uint32_t kOtpOtherError = 0x0B;

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

MemoryType MemTypeOf(MemoryKind kind) {
    switch (kind) {
    case MemoryKind::Nor:
        return MemoryType::Nor;
    case MemoryKind::Nand:
        return MemoryType::Nand;
    case MemoryKind::Pellix:
        return MemoryType::Pellix;
    case MemoryKind::Emmc:
        return MemoryType::Emmc;
    case MemoryKind::Ram:
        return MemoryType::Ram;
    }
    return MemoryType::NotDetected;
}

Bytes Words(const std::vector<uint32_t>& words) {
    Bytes out;
    for (uint32_t w : words) {
        PutU32Le(out, w);
    }
    return out;
}

// A tail of fewer than four bytes is dropped, so Payload and ReadOtp refuse lists that are not
// whole words before they get here.
std::vector<uint32_t> WordsOf(ByteView bytes) {
    std::vector<uint32_t> words;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        words.push_back(ReadU32Le(bytes, at));
    }
    return words;
}

} // namespace

// The columns are opcode, link command number, fewest and most parameter bytes (opcode not
// counted), the status that refuses a wrong count, and the handler. Handlers read their parameters
// at fixed positions without checking the length again, so the minimum must cover what they read:
// InitBbm reads a word at 4 and needs 8.
const Loader::Entry Loader::kTable[] = {
    {0x53, 19, 4, 4, kStatusNotDone, &Loader::SetAddress},
    {0x44, 20, 4, 4, kMemoryDevice, &Loader::GetMemoryDevice},
    {0x45, 21, 4, 4, kEraseFailed, &Loader::Erase},
    {0x4C, 22, 4, 4, kWriteLength, &Loader::LoadHeader},
    {0x47, 23, 4, 4, kReadRange, &Loader::ReadData},
    {0x54, 24, 0, kAny, kStatusNotDone, &Loader::Accept},
    {0x55, 25, 0, kAny, kStatusNotDone, &Loader::Accept},
    {0x56, 26, 0, 0, kStatusNotDone, &Loader::Version},
    {0x46, 27, 0, 0, kStatusNotDone, &Loader::Accept},
    {0x49, 28, 8, 8, kBbmOrCrc, &Loader::InitBbm},
    {0x58, 29, 4, 4, kStatusNotDone, &Loader::PartitionNumber},
    {0x50, 30, 4, 4, kStatusNotDone, &Loader::StartPartition},
    {0x3A, 31, 0, 0, kStatusNotDone, &Loader::EmmcCid},
    {0x3E, 32, 0, 0, kStatusNotDone, &Loader::Accept},
    {0x00, 33, 0, kAny, kStatusNotDone, &Loader::Accept},
    {0x3D, 34, 4, 4, kStatusNotDone, &Loader::Verify},
    {0x41, 35, 8, 8, kStatusNotDone, &Loader::PartitionMode},
    {0x4B, 40, 4, 4, kStatusNotDone, &Loader::FormatBbm},
    {0x48, 41, 4, 4, kStatusNotDone, &Loader::AesHeader},
    {0x4D, 42, 84, 180, kStatusNotDone, &Loader::SetParameters},
    {0x24, 43, 8, 8, kStatusNotDone, &Loader::CheckCrc},
    {0x23, 44, 0, 0, kStatusNotDone, &Loader::Status},
    {0x4E, 45, 8, 8, kStatusNotDone, &Loader::GetRcb},
    {0x51, 46, 4, 4, kStatusNotDone, &Loader::BurnOtp},
    {0x4F, 47, 8, kMaxOtpList, kStatusNotDone, &Loader::ReadOtp},
    {0x57, 48, 0, 0, kStatusNotDone, &Loader::ReadIds},
    {0x42, 49, 0, kAny, kStatusNotDone, &Loader::Accept},
    {0x59, 50, 0, 0, kStatusNotDone, &Loader::Accept},
    {0x52, 16, 0, kAny, kStatusNotDone, &Loader::Accept},
    {0x4A, 17, 1, 1, kStatusNotDone, &Loader::Execute},
    {0x43, 18, 1, 1, kStatusNotDone, &Loader::ExecuteBootRom},
    {0x3B, 65, 4, 4, kStatusNotDone, &Loader::RamConfig},
    {0x08, 55, 0, kAny, kStatusNotDone, &Loader::Accept},
};

Loader::Loader(Chip& chip, const LoaderImageInfo& image) : chip_(chip), image_(image) {
    ResetParams();
}

PersonalityKind Loader::Kind() const {
    return image_.kind == ImageKind::MainLoader ? PersonalityKind::MainLoader
                                                : PersonalityKind::LoaderOfMainLoader;
}

const Loader::Entry* Loader::Find(ByteView message) {
    return FindCommand<Loader>(kTable, message);
}

// Changes no state and judges by payloadLength_ and previousOpcode_, so it must see a message
// before Handle does. The second value is false for a message that continues a command: a payload
// after its header (command 22) or a further control-block chunk.
Decoded Loader::Decode(ByteView message) const {
    if (payloadLength_) {
        return {22, false};
    }
    const Entry* e = Find(message);
    if (e == nullptr) {
        return {0, true};
    }
    // The chunks of a control-block read repeat their opcode.
    const bool chunk = (message[0] == 0x49 || message[0] == 0x4E) && previousOpcode_ == message[0];
    return {e->command, !chunk};
}

Outcome Loader::Handle(ByteView message) {
    // Tested before the table lookup, since the first byte of a payload is data and could equal an
    // opcode. For the same reason previousOpcode_ gets the header's opcode and not message[0]: a
    // data byte of 0x49 would make the next InitBbm pass for a further chunk.
    if (payloadLength_) {
        previousOpcode_ = 0x4C;
        return Payload(message);
    }
    const Entry* e = Find(message);
    if (e == nullptr) {
        return Refuse(chip_, kStatusNotDone,
                      message.empty() ? "loader: empty message"
                                      : "loader: unknown opcode " + Hex(message[0]));
    }
    const ByteView params = message.subspan(1);
    Outcome o;
    if (params.size() < e->minParams || params.size() > e->maxParams) {
        o = Refuse(chip_, e->refusal,
                   "loader: command " + std::to_string(e->command) + " with " +
                       std::to_string(params.size()) + " parameter bytes");
    } else {
        o = (this->*(e->handler))(params);
    }
    // Set after the handler has run, because InitBbm and GetRcb compare it with their own opcode
    // to tell a first request from a further chunk. A message with a wrong parameter count is
    // recorded too; an unknown opcode is not.
    previousOpcode_ = message[0];
    return o;
}

// Runs at construction and on each memory query, so a new query discards what SetParameters took
// from the host. A configured raw transfer size of 0 stands for one page with its spare bytes,
// such as 2048 + 64 = 2112, or for the plain transfer size on a memory without spare.
void Loader::ResetParams() {
    const LoaderAnswers& a = chip_.Config().loader;
    const Memory* flash = chip_.Flash();
    const bool spare = flash != nullptr && flash->HasSpare();
    params_ = {};
    params_.TransferSize = a.transferSize;
    params_.TransferRawSize = a.transferRawSize != 0
                                  ? a.transferRawSize
                                  : (spare ? flash->PageSize() + flash->SpareSize() : a.transferSize);
    params_.RxBufferType = a.rxBufferType;
    params_.RxBufferSize = a.rxBufferSize;
    params_.ReadBufferSize = a.readBufferSize;
    params_.ReservoirSize = chip_.Nand() != nullptr ? chip_.Nand()->ReservoirBlocks() : 0;
    params_.RamConfig = a.ramConfig;
    params_.MainLoaderFlag = Kind() == PersonalityKind::LoaderOfMainLoader ? 1 : 0;
    params_.CrcPageSize = spare ? flash->PageSize() : 0;
}

// Checks only the lower bound; an offset past the end of the memory is returned like any other.
// While no device or the OTP is selected there is no offset at all.
std::optional<uint64_t> Loader::DeviceOffset(uint32_t address) const {
    if ((device_ != Device::Flash && device_ != Device::Ram) || address < base_) {
        return std::nullopt;
    }
    return address - base_;
}

// Worked out at first use after a reset, so a PartitionMode sent after SetAddress still decides
// whether the position counts spare bytes. From then on accesses move cursor_ while address_ stays
// where the host put it.
std::optional<uint64_t> Loader::Cursor() {
    if (!cursor_) {
        const auto offset = DeviceOffset(address_);
        if (!offset) {
            return std::nullopt;
        }
        cursor_ = RawView() ? RawPosition(*offset) : *offset;
    }
    return cursor_;
}

uint64_t Loader::RawPosition(uint64_t offset) const {
    // A raw position counts pages with their spare bytes.
    const uint64_t page = memory_->PageSize();
    // With pages of 2048 and 64 spare bytes, offset 5000 is byte 904 of page 2, so its raw
    // position is 2 * 2112 + 904 = 5128.
    return offset / page * (page + memory_->SpareSize()) + offset % page;
}

MemoryType Loader::DeviceMemType() const {
    return memType_;
}

Outcome Loader::Accept(ByteView) {
    return {};
}

Outcome Loader::SetAddress(ByteView p) {
    address_ = ReadU32Le(p, 0);
    cursor_.reset();
    const auto offset = DeviceOffset(address_);
    NandFlash* nand = chip_.Nand();
    if (offset && nand != nullptr && memory_ == nand) {
        const uint32_t block = static_cast<uint32_t>(*offset / nand->BlockSize());
        // StoreBytes reports a bad block to the host and notes it here when the reservoir had no
        // room. The full reservoir is refused only now, when the host comes back to that block,
        // unless Replace succeeds this time.
        if (unplaceable_.count(block) != 0) {
            if (!nand->Replace(block)) {
                return Refuse(chip_, kReservoirFull,
                              "loader: bad block " + std::to_string(block) + " and no reservoir block left");
            }
            unplaceable_.erase(block);
        }
    }
    // Only the first address after arming marks the start of the CRC range; later ones move the
    // write position and leave the start alone.
    if (crcArmed_ && !crcStart_) {
        crcStart_ = offset;
    }
    return {};
}

// Selects the memory for the commands that follow and answers the loader's parameters and then the
// device id, also when nothing is found. Codes 0 and 6 look at address_, so the host has to set
// the address before asking.
Outcome Loader::GetMemoryDevice(ByteView p) {
    const uint32_t code = ReadU32Le(p, 0);
    const MemorySetup& setup = chip_.Config().memory;
    Memory* flash = chip_.Flash();
    ResetParams();
    // Cleared before the search, so a query that finds nothing does not leave the previous memory
    // selected.
    device_ = Device::None;
    memory_ = nullptr;
    base_ = 0;
    FlashDeviceId id{};
    id.MemType = static_cast<uint8_t>(MemoryType::NotDetected);
    auto detectFlash = [&](MemoryKind want, uint32_t support) {
        if (flash == nullptr || setup.kind != want || !Supports(support)) {
            return;
        }
        if (want == MemoryKind::Nor &&
            (address_ < setup.base || address_ - uint64_t{setup.base} >= flash->UserSize())) {
            return; // no NOR behind that chip select
        }
        device_ = Device::Flash;
        memory_ = flash;
        // NOR is addressed on the bus and the other flash kinds from 0. With NOR based at
        // 0x40000000, address 0x40020000 is offset 0x20000; on NAND an address is the offset
        // itself.
        base_ = want == MemoryKind::Nor ? setup.base : 0;
        id = setup.part.id;
        id.MemType = static_cast<uint8_t>(MemTypeOf(want));
    };
    switch (code) {
    case 0:
        detectFlash(MemoryKind::Nor, kSupportNor);
        break;
    case 1:
        detectFlash(MemoryKind::Nand, kSupportNand);
        break;
    case 2:
        detectFlash(MemoryKind::Emmc, kSupportEmmc);
        break;
    case 4:
        detectFlash(MemoryKind::Pellix, kSupportPellix);
        break;
    case 3:
        if (chip_.Sdram() != nullptr && Supports(kSupportRam)) {
            device_ = Device::Ram;
            memory_ = chip_.Sdram();
            base_ = chip_.Identity().sdramBase;
            id.MemType = static_cast<uint8_t>(MemoryType::SdDram);
        }
        break;
    case 6:
        if (const auto spot = chip_.OnBus(address_, 1, false); spot && Supports(kSupportRam)) {
            device_ = Device::Ram;
            memory_ = spot->memory;
            // Recovers the base of the region: address 0x11000 found at offset 0x1000 gives
            // 0x10000, with which DeviceOffset leads back to the same spot.
            base_ = address_ - spot->offset;
            id.MemType = static_cast<uint8_t>(MemoryType::Ram);
        }
        break;
    case 7:
        // Burning OTP: the loader reports the memory it drives and takes the word lists next.
        if (Supports(kSupportOtp)) {
            device_ = Device::Otp;
            if (flash != nullptr) {
                id = setup.part.id;
                id.MemType = static_cast<uint8_t>(MemTypeOf(setup.kind));
            } else {
                id.MemType = static_cast<uint8_t>(MemoryType::Ram);
            }
        }
        break;
    default:
        break;
    }
    memType_ = static_cast<MemoryType>(id.MemType);
    chip_.Log("loader: memory query " + std::to_string(code) + " finds type " + std::to_string(id.MemType));
    Outcome o;
    AppendRecord(o.answer, params_);
    AppendRecord(o.answer, id);
    return o;
}

// Compares the host's picture of the flash with the configured part and takes over its parameters
// only when they agree. RAM has no geometry to compare, so there only the frame's length counts.
Outcome Loader::SetParameters(ByteView frame) {
    if (device_ != Device::Flash && device_ != Device::Ram) {
        return Refuse(chip_, kStatusNotDone, "loader: parameter frame before a memory was detected");
    }
    size_t kindRecord = 0;
    switch (memType_) {
    case MemoryType::Nor:
        kindRecord = sizeof(NorFlashParams);
        break;
    case MemoryType::Nand:
        kindRecord = sizeof(NandFlashParams);
        break;
    case MemoryType::Pellix:
        kindRecord = sizeof(PellixFlashParams);
        break;
    default:
        break;
    }
    // Only NOR, NAND and Pellix add a third record. The length must match exactly because the
    // records are then read at fixed offsets in the frame.
    const size_t expected = sizeof(LoaderParams) + sizeof(FlashCommonParams) + kindRecord;
    if (frame.size() != expected) {
        return Refuse(chip_, kStatusNotDone,
                      "loader: parameter frame of " + std::to_string(frame.size()) + " bytes, " +
                          std::to_string(expected) + " expected for memory type " +
                          std::to_string(static_cast<int>(memType_)));
    }
    const auto common = ReadRecord<FlashCommonParams>(frame, sizeof(LoaderParams));
    const size_t kindAt = sizeof(LoaderParams) + sizeof(FlashCommonParams);
    std::string mismatch;
    // Collects the differences instead of stopping at the first, so that one refusal names them
    // together.
    auto check = [&mismatch](const char* name, uint32_t host, uint32_t own) {
        if (host != own) {
            mismatch += std::string(mismatch.empty() ? "" : ", ") + name + " " + std::to_string(host) +
                        " (flash has " + std::to_string(own) + ")";
        }
    };
    const FlashPart& part = chip_.Config().memory.part;
    if (memType_ == MemoryType::Nor || memType_ == MemoryType::Nand || memType_ == MemoryType::Pellix) {
        check("DataWidth", common.DataWidth, part.dataWidth);
        check("NbBlock", common.NbBlock, part.nbBlock);
        check("BlockSize", common.BlockSize, part.blockKWords);
        check("BlockSizeBytes", common.BlockSizeBytes, part.blockSizeBytes);
    }
    if (memType_ == MemoryType::Nand) {
        const auto nand = ReadRecord<NandFlashParams>(frame, kindAt);
        check("PageSize", nand.PageSize, part.pageSize);
        check("SpareSize", nand.SpareSize, part.spareSize);
    } else if (memType_ == MemoryType::Pellix) {
        const auto pellix = ReadRecord<PellixFlashParams>(frame, kindAt);
        check("PageSize", pellix.PageSize, part.pageSize);
        check("SpareSize", pellix.SpareSize, part.spareSize);
    } else if (memType_ == MemoryType::Emmc) {
        const FlashCommonParams own = chip_.EmmcGeometry();
        check("NbBlock", common.NbBlock, own.NbBlock);
        check("BlockSizeBytes", common.BlockSizeBytes, own.BlockSizeBytes);
    }
    // Nothing of the host's record has been taken up to here, so a refused frame leaves params_
    // unchanged.
    if (!mismatch.empty()) {
        return Refuse(chip_, kStatusNotDone, "loader: parameter frame does not match the flash: " + mismatch);
    }
    const LoaderParams host = ReadRecord<LoaderParams>(frame, 0);
    const LoaderAnswers& own = chip_.Config().loader;
    // The loader takes a smaller transfer size, never a larger one; the write test has no effect.
    if (host.TransferSize != 0 && host.TransferSize <= own.transferSize) {
        params_.TransferSize = host.TransferSize;
    }
    // Measured against the current value, so repeated frames can only lower it until a memory
    // query resets it. The transfer size above is measured against the configuration and may rise
    // again up to that.
    if (host.TransferRawSize != 0 && host.TransferRawSize <= params_.TransferRawSize) {
        params_.TransferRawSize = host.TransferRawSize;
    }
    params_.TestAddress = host.TestAddress;
    params_.TestSize = host.TestSize;
    params_.LocationMemType = host.LocationMemType;
    params_.MainLoaderFlag = host.MainLoaderFlag;
    params_.DisableBbm = host.DisableBbm;
    params_.ForceInternalRam = host.ForceInternalRam;
    params_.DisableEcc = host.DisableEcc;
    params_.SkipReadErrors = host.SkipReadErrors;
    params_.CrcPageSize = host.CrcPageSize;
    Outcome o;
    AppendRecord(o.answer, params_);
    return o;
}

Outcome Loader::Erase(ByteView p) {
    const uint32_t length = ReadU32Le(p, 0);
    const auto offset = DeviceOffset(address_);
    if (!offset) {
        return Refuse(chip_, kEraseFailed, "loader: erase at " + Hex(address_) + " without a memory there");
    }
    const MemResult r = memory_->Erase(*offset, length);
    if (!r.ok()) {
        return Refuse(chip_, kEraseFailed,
                      "loader: erase of " + std::to_string(length) + " bytes at " + Hex(address_) +
                          " outside the user area");
    }
    // The next read or write starts from address_ again and not where the last access stopped.
    cursor_.reset();
    Outcome o;
    o.busyMs = EraseMs(length);
    return o;
}

// Serves both Erase and AnnouncedMs, so the time announced for an erase is the time it then
// reports. The time depends on the units touched, not on the bytes asked for.
uint32_t Loader::EraseMs(uint32_t length) const {
    const auto offset = DeviceOffset(address_);
    return offset ? timing::EraseMs(chip_.Config(), memory_->Kind(), memory_->UnitsIn(*offset, length)) : 0;
}

// Gives the duration of an erase before Handle carries it out. A pending payload gives 0, as its
// first byte could pass for the erase opcode; the five bytes are that opcode and its length word.
uint32_t Loader::AnnouncedMs(ByteView message) const {
    const Entry* e = payloadLength_ ? nullptr : Find(message);
    if (e == nullptr || e->handler != &Loader::Erase || message.size() != 5) {
        return 0;
    }
    return EraseMs(ReadU32Le(message, 1));
}

Outcome Loader::LoadHeader(ByteView p) {
    const uint32_t length = ReadU32Le(p, 0);
    if (device_ == Device::Otp && length > kMaxOtpList) {
        return Refuse(chip_, kWriteLength, "loader: OTP word list of " + std::to_string(length) + " bytes");
    }
    // A header of length 0 announces nothing, so the next message is read as a command and not as
    // payload.
    if (length != 0) {
        payloadLength_ = length;
    }
    return {};
}

// Used by Payload and EndBlocks alike, so a wrong length is answered the same whether the payload
// came whole or in blocks.
Outcome Loader::PayloadLengthRefused(uint64_t length, uint32_t expected) {
    return Refuse(chip_, kWriteLength,
                  "loader: payload of " + std::to_string(length) + " bytes after a header of " +
                      std::to_string(expected));
}

Outcome Loader::VerifyRefused(uint64_t at) {
    return Refuse(chip_, kVerifyFailed, "loader: verify failed after the write at " + Hex(at));
}

Outcome Loader::Payload(ByteView data) {
    const uint32_t expected = *payloadLength_;
    // Cleared before the checks, so that after a refused payload too the next message is a command
    // again.
    payloadLength_.reset();
    if (data.size() != expected) {
        return PayloadLengthRefused(data.size(), expected);
    }
    if (device_ == Device::Otp) {
        if (data.size() % 4 != 0) {
            return Refuse(chip_, kWriteLength,
                          "loader: OTP word list of " + std::to_string(data.size()) +
                              " bytes, not whole words");
        }
        // Only kept here; the list takes effect when BurnOtp follows.
        otpList_.assign(data.begin(), data.end());
        return {};
    }
    return WriteAt(data);
}

// Lets a serial first-stage loader write without a memory query: if no device is selected and
// address_ lies in internal RAM, that RAM becomes the device. BeginWrite calls it before Cursor,
// which would otherwise find no memory.
void Loader::TakeInternalRam() {
    if (device_ != Device::None || image_.kind != ImageKind::SerialFirstStage) {
        return;
    }
    const auto spot = chip_.OnBus(address_, 1, false);
    if (spot && spot->memory == &chip_.InternalRam()) {
        device_ = Device::Ram;
        memory_ = spot->memory;
        base_ = chip_.Identity().internalRamBase;
        memType_ = MemoryType::Ram;
    }
}

// These flash kinds have base_ 0, so the window's bus address is not an offset into them and is
// compared with address_ directly.
bool Loader::AtBootWindow() const {
    return device_ == Device::Flash && memory_ != nullptr && memory_->Kind() != MemoryKind::Nor &&
           address_ == chip_.Config().memory.base;
}

// One byte inside the user area is enough here, as the address is a jump target and not a range.
std::optional<uint64_t> Loader::InFlashNotRunInPlace(uint32_t address) const {
    const auto offset = DeviceOffset(address);
    if (!offset || device_ != Device::Flash || memory_ == nullptr || memory_->Kind() == MemoryKind::Nor ||
        memory_->Range(*offset, 1, false) != MemStatus::Ok) {
        return std::nullopt;
    }
    return offset;
}

// An unset cursor_ means that no access has gone on from the address yet. Once a read or write has
// placed it, address_ may still hold the secure address while the data comes from further on in
// the memory.
bool Loader::AtSecureAddress() const {
    return !cursor_ && address_ == chip_.Identity().otpSecureAddress;
}

// Checks the whole length before a byte is stored and returns either the position or the status
// and reason of the refusal. WriteAt and TakeBlock both start here, so both refuse the same writes
// in the same way.
Loader::WriteStart Loader::BeginWrite(uint64_t length) {
    TakeInternalRam();
    const auto cursor = Cursor();
    if (!cursor) {
        return {std::nullopt, kWriteAddress, "loader: write at " + Hex(address_) + " without a memory there"};
    }
    // Reached when the host sent no address after arming the CRC; the range then starts at the
    // address set earlier.
    if (crcArmed_ && !crcStart_) {
        crcStart_ = DeviceOffset(address_);
    }
    switch (memory_->Range(*cursor, length, RawView())) {
    case MemStatus::OutOfRange:
        return {std::nullopt, kWriteAddress, "loader: write at " + Hex(*cursor) + " outside the memory"};
    case MemStatus::PastEnd:
        return {std::nullopt, kWriteLength,
                "loader: write of " + std::to_string(length) + " bytes runs past the end"};
    default:
        return {cursor, 0, {}};
    }
}

Outcome Loader::WriteAt(ByteView data) {
    const WriteStart start = BeginWrite(data.size());
    if (!start.at) {
        return Refuse(chip_, start.status, start.why);
    }
    if (auto failed = Store(*start.at, data)) {
        return std::move(*failed);
    }
    if (verify_ && !ReadsBack(*start.at, data)) {
        return VerifyRefused(*start.at);
    }
    return Written(data.size());
}

// Stores one piece of a payload as it arrives. A false result means the block was not taken and
// belongs to a message that Handle needs whole. Errors are only remembered here, and EndBlocks
// reports them.
bool Loader::TakeBlock(ByteView block) {
    if (!stream_) {
        if (!payloadLength_ || device_ == Device::Otp) {
            return false; // a message, or an OTP word list: taken whole
        }
        stream_ = Stream{};
        stream_->expected = *payloadLength_;
        // Done once, at the first block and for the full announced length, so a payload that would
        // not fit stores none of its blocks.
        stream_->start = BeginWrite(*payloadLength_);
    }
    Stream& s = *stream_;
    // Past the announced length nothing is stored: the payload is refused at its end.
    if (s.start.at && !s.failure && s.taken + block.size() <= s.expected) {
        const uint64_t at = *s.start.at + s.taken;
        // A failed store ends the storing for the rest of the payload. A failed read-back does
        // not, just as WriteAt stores the whole data before it compares.
        s.failure = Store(at, block);
        s.verifyFailed = s.verifyFailed || (!s.failure && verify_ && !ReadsBack(at, block));
    }
    // Counts blocks that were not stored as well, since EndBlocks compares the length received
    // with the one announced.
    s.taken += block.size();
    return true;
}

// Lowers the count of bytes taken and sets the cursor to match; it never raises the count. With a
// start of 0x1000 and 600 bytes taken, a cut to 512 puts the cursor at 0x1200.
void Loader::CutBlocks(uint64_t bytes) {
    if (!stream_ || bytes >= stream_->taken) {
        return;
    }
    stream_->taken = bytes;
    if (stream_->start.at && !stream_->failure) {
        cursor_ = *stream_->start.at + bytes;
    }
}

// The end of a payload taken block by block: what Payload gives the whole, in the same order.
Outcome Loader::EndBlocks() {
    if (!stream_) {
        return {};
    }
    // The stream and the pending length are cleared before the checks, so the next message is a
    // command whatever the result. The length is checked first, as in Payload, and so outranks an
    // earlier write error.
    Stream s = std::move(*stream_);
    stream_.reset();
    payloadLength_.reset();
    previousOpcode_ = 0x4C;
    if (s.taken != s.expected) {
        return PayloadLengthRefused(s.taken, s.expected);
    }
    if (!s.start.at) {
        return Refuse(chip_, s.start.status, s.start.why);
    }
    if (s.failure) {
        return std::move(*s.failure);
    }
    if (s.verifyFailed) {
        return VerifyRefused(*s.start.at);
    }
    return Written(s.taken);
}

std::optional<Outcome> Loader::Store(uint64_t at, ByteView data) {
    // Taken before the write so that FollowCrc can tell whether something else changed the memory
    // since the previous block.
    const uint64_t before = memory_->Changes();
    std::optional<Outcome> failed = StoreBytes(at, data);
    if (failed) {
        followed_.reset();
        return failed;
    }
    if (crcArmed_) {
        const bool raw = RawView();
        if (!sent_ || sent_->memory != memory_ || sent_->raw != raw) {
            sent_ = Sent{memory_, raw, 0};
        }
        // Keeps the furthest end reached, so a block resent at a lower position does not shorten
        // it. A change of memory or view starts again from 0, because raw and plain positions
        // cannot be compared.
        sent_->end = std::max<uint64_t>(sent_->end, at + data.size());
    }
    FollowCrc(at, data.size(), before);
    return failed;
}

// Feeds the CRC with page bytes only and skips the spare bytes. at_ is kept between calls, so a
// piece may end anywhere in a page or its spare area. With pages of 512 and 16 spare bytes, bytes
// 0 to 511 count, 512 to 527 are passed over and 528 begins the next page. A page size of 0 counts
// everything.
void Loader::RangeCrc::Update(ByteView stored) {
    if (page_ == 0) {
        crc_.Update(stored);
        return;
    }
    const uint64_t unit = uint64_t{page_} + spare_;
    while (!stored.empty()) {
        const uint64_t inUnit = at_ % unit;
        const bool data = inUnit < page_;
        const auto n = static_cast<size_t>(std::min<uint64_t>(stored.size(), (data ? page_ : unit) - inUnit));
        if (data) {
            crc_.Update(stored.first(n));
        }
        stored = stored.subspan(n);
        at_ += n;
    }
}

// Gives the stored bytes that have to be read to meet `counted` page bytes. With 512 + 16, 1200
// counted bytes are two full pages and 176 more: 2 * 528 + 176 = 1232.
uint64_t Loader::RangeCrc::Span(uint64_t counted) const {
    if (page_ == 0) {
        return counted;
    }
    return counted / page_ * (uint64_t{page_} + spare_) + counted % page_;
}

// Decides which stored bytes the armed length means. The default is that many bytes in the view
// they were written in; the pages alone are taken only when a page size is known and the length
// fits a count without spare bytes.
Loader::CrcCount Loader::Counted(uint64_t start) const {
    const bool raw = RawView();
    const uint64_t from = raw ? RawPosition(start) : start;
    const CrcCount asSent{true, from, crcLength_, raw, {}};
    // Bytes from the start of the range to the furthest one written; 0 if the last writes went to
    // another memory or view.
    const uint64_t sent =
        sent_ && sent_->memory == memory_ && sent_->raw == raw && sent_->end > from ? sent_->end - from : 0;
    if (crcLength_ == sent) {
        return asSent;
    }
    // A page+spare image lies in the flash as its pages and their spare areas; a raw binary goes down as
    // plain data, the spare bytes of its pages (page/32 of them) among it, whose pages a page size for
    // raw CRCs from the host makes known.
    uint32_t page = 0;
    uint32_t spare = 0;
    if (raw) {
        page = memory_->PageSize();
        spare = memory_->SpareSize();
    } else if (!raw_ && partitionId_ == kRawBinaryId) {
        page = params_.CrcPageSize;
        spare = page / 32;
    }
    if (page == 0) {
        return asSent;
    }
    // Only a length that counts the pages of what was sent (whole pages, or with the last one cut short)
    // leaves the spare bytes out.
    const uint64_t unit = uint64_t{page} + spare;
    // With 2048 + 64 and 5224 bytes sent there are two whole units and 1000 bytes over, so 4096
    // and 4096 + 1000 = 5096 pass as page counts. Other lengths are taken as sent.
    const uint64_t whole = sent / unit * page;
    if (crcLength_ != whole && crcLength_ != whole + std::min<uint64_t>(sent % unit, page)) {
        return asSent;
    }
    if (raw) {
        return {false, start, crcLength_, false, {}}; // the standard view holds the pages alone
    }
    // The spare bytes of a raw binary lie among plain data, so no view leaves them out: the scan
    // covers them, hence the widened span, and RangeCrc skips them.
    const RangeCrc pages(page, spare);
    return {false, start, pages.Span(crcLength_), false, pages};
}

// Carries a CRC along while the armed range is written in order, which spares CheckCrc a second
// pass over the data. When a condition fails the running value is dropped and CheckCrc scans the
// range itself, so dropping it costs time but not correctness.
void Loader::FollowCrc(uint64_t at, uint64_t length, uint64_t changesBefore) {
    if (!crcArmed_ || !crcStart_) {
        followed_.reset();
        return;
    }
    const bool raw = RawView();
    const uint64_t start = raw ? RawPosition(*crcStart_) : *crcStart_;
    // A running CRC begins only with a write at the very start of the range. Its end and change
    // count are set so that this same block passes the test below.
    if (!followed_ && at == start) {
        followed_ = FollowedCrc{memory_, raw, at, at, changesBefore, Crc{}};
    }
    // Only the next bytes of the range, stored right after the last ones with nothing between.
    if (!followed_ || followed_->memory != memory_ || followed_->raw != raw || followed_->end != at ||
        followed_->changes != changesBefore || at + length > start + crcLength_) {
        followed_.reset();
        return;
    }
    FollowedCrc& f = *followed_;
    // Reads back what the memory holds and not what was sent, as the two can differ: programming
    // unerased NOR flash leaves old AND new.
    if (!memory_->Scan(at, length, raw, [&f](ByteView piece) { f.crc.Update(piece); }).ok()) {
        followed_.reset();
        return;
    }
    f.end = at + length;
    // The next block must find this same count before its write; an erase or another write in
    // between moves it and ends the following.
    f.changes = memory_->Changes();
}

// Writes the data, dealing with blocks that go bad on the way. An empty result means that all of
// it was stored; otherwise it holds the answer for the host.
std::optional<Outcome> Loader::StoreBytes(uint64_t at, ByteView data) {
    NandFlash* nand = memory_ == chip_.Nand() ? chip_.Nand() : nullptr;
    // With a RAM buffer the loader holds the whole image and places bad blocks itself; with its
    // internal buffers the host resends a block the loader reports bad.
    const uint32_t rx = chip_.Config().loader.rxBufferType;
    const bool loaderPlacesBlocks = rx == 3 || rx == 6;
    size_t done = 0;
    while (done < data.size()) {
        const MemResult r = memory_->Write(at + done, data.subspan(done), RawView());
        // A write can stop partway, so the bytes that went in are counted and a retry goes on
        // after them. The cursor follows, and after a reported bad block it rests at the first
        // byte not stored.
        done += r.done;
        cursor_ = at + done;
        switch (r.status) {
        case MemStatus::Ok:
            break;
        case MemStatus::OutOfRange:
            return Refuse(chip_, kWriteAddress, "loader: write at " + Hex(at + done) + " outside the memory");
        case MemStatus::PastEnd:
            return Refuse(chip_, kWriteLength,
                          "loader: write of " + std::to_string(data.size() - done) +
                              " bytes runs past the end");
        case MemStatus::BadBlockInfo:
            return Refuse(chip_, kBadBlockInfo,
                          "loader: write would clear the bad-block marker of block " +
                              std::to_string(r.block));
        case MemStatus::BadBlock: {
            if (nand == nullptr) {
                return Refuse(chip_, kBbmError, "loader: bad block on a memory without bad-block management");
            }
            // Tried in both modes: either this loop goes on writing into the replacement block, or
            // the host's resend lands there.
            const bool placed = nand->Replace(r.block);
            if (loaderPlacesBlocks) {
                if (!placed) {
                    return Refuse(chip_, kRcbFull,
                                  "loader: block " + std::to_string(r.block) +
                                      " went bad and the reservoir is full");
                }
                chip_.Log("loader: block " + std::to_string(r.block) +
                          " went bad, placed in reservoir block " +
                          std::to_string(nand->PhysicalBlock(r.block)));
                // Repeats the write from the first byte not stored, which now goes to the
                // replacement block.
                continue;
            }
            if (placed) {
                chip_.Log("loader: bad block " + std::to_string(r.block) +
                          ", its resend goes to reservoir block " +
                          std::to_string(nand->PhysicalBlock(r.block)));
            } else {
                // The host hears only of the bad block for now; SetAddress deals with the missing
                // replacement when the resend begins.
                unplaceable_.insert(r.block);
                chip_.Log("loader: bad block " + std::to_string(r.block) + " and the reservoir is full");
            }
            Outcome o;
            o.status = kBadBlock;
            return o;
        }
        }
        // The break in the Ok case leaves only the switch, so a finished write needs this one to
        // leave the loop.
        if (r.ok()) {
            break;
        }
    }
    return std::nullopt;
}

bool Loader::ReadsBack(uint64_t at, ByteView data) const {
    // Compared where it is stored, without a copy.
    bool same = true;
    size_t done = 0;
    const bool ok =
        memory_
            ->Scan(at, data.size(), RawView(),
                   [&](ByteView piece) {
                       // After the first difference no more bytes are compared, but done still
                       // advances with the pieces.
                       same = same && std::memcmp(piece.data(), data.data() + done, piece.size()) == 0;
                       done += piece.size();
                   })
            .ok();
    return ok && same;
}

Outcome Loader::Written(uint64_t length) const {
    Outcome o;
    o.busyMs = timing::ProgramMs(chip_.Config(), memory_->Kind(), length) +
               timing::TransferMs(chip_.Config(), length);
    return o;
}

Outcome Loader::ReadData(ByteView p) {
    // The parameter is the number of words less one: 0 reads 4 bytes and 8191 reads 32768, the
    // most allowed. The sum is made in 64 bits, as 0xFFFFFFFF + 1 would wrap to 0 in 32.
    const uint64_t length = (uint64_t{ReadU32Le(p, 0)} + 1) * 4;
    if (length > kMaxRead) {
        return Refuse(chip_, kReadRange,
                      "loader: read of " + std::to_string(length) + " bytes in one answer");
    }
    Outcome o;
    // Answered before a cursor is sought, so the protection word can be read with no memory
    // selected. Because no cursor is set, repeating the read gives the word again.
    if (length == 4 && AtSecureAddress()) {
        PutU32Le(o.answer, chip_.ProtectionWord());
        return o;
    }
    const auto cursor = Cursor();
    if (!cursor) {
        return Refuse(chip_, kReadAddress, "loader: read at " + Hex(address_) + " without a memory there");
    }
    const MemStatus range = memory_->Range(*cursor, length, RawView());
    if (range == MemStatus::OutOfRange) {
        return Refuse(chip_, kReadAddress, "loader: read at " + Hex(*cursor) + " outside the memory");
    }
    if (range != MemStatus::Ok) {
        return Refuse(chip_, kReadRange,
                      "loader: read of " + std::to_string(length) + " bytes at " + Hex(*cursor) +
                          " past the end");
    }
    // Names the range in the memory instead of copying its bytes into the answer.
    o.read = MemoryAnswer{memory_, *cursor, length, RawView()};
    cursor_ = *cursor + length;
    o.busyMs = timing::TransferMs(chip_.Config(), length);
    return o;
}

Outcome Loader::Version(ByteView) {
    // A version text in the configuration takes precedence over the one of the loader image.
    const std::string& text = chip_.Config().loader.version ? *chip_.Config().loader.version : image_.version;
    Outcome o;
    o.answer.assign(text.begin(), text.end());
    return o;
}

// Returns the next piece of the control block prepared in rcb_; `words` is the word count less
// one. Beyond the end of the block the answer is filled with 0xFF: a block of 1000 bytes read in
// chunks of 512 gives 488 bytes and 24 of filler in the second chunk.
Outcome Loader::ControlBlockChunk(uint32_t words, uint8_t refusal) {
    const uint64_t length = (uint64_t{words} + 1) * 4;
    if (length > kMaxRcbChunk) {
        return Refuse(chip_, refusal, "loader: control block chunk of " + std::to_string(length) + " bytes");
    }
    Outcome o;
    o.answer.assign(static_cast<size_t>(length), 0xFF);
    if (rcbAt_ < rcb_.size()) {
        const size_t n = std::min<size_t>(static_cast<size_t>(length), rcb_.size() - rcbAt_);
        std::copy_n(rcb_.begin() + static_cast<std::ptrdiff_t>(rcbAt_), n, o.answer.begin());
    }
    rcbAt_ += static_cast<size_t>(length);
    return o;
}

Outcome Loader::InitBbm(ByteView p) {
    const uint32_t words = ReadU32Le(p, 0);
    const uint32_t version = ReadU32Le(p, 4);
    // The first message only prepares the control block and answers nothing; the ones that follow
    // directly with the same opcode fetch its chunks. Another known command in between makes the
    // next one a first message again.
    if (previousOpcode_ == 0x49) {
        return ControlBlockChunk(words, kBbmOrCrc);
    }
    NandFlash* nand = chip_.Nand();
    if (nand == nullptr) {
        return Refuse(chip_, kBbmOrCrc, "loader: bad-block management asked of a memory without it");
    }
    if (nand->ControlBlockSize(version) == 0) {
        return Refuse(chip_, kBbmOrCrc, "loader: reservoir control block version " + std::to_string(version));
    }
    rcbVersion_ = version;
    rcb_ = nand->ControlBlock(version);
    rcbAt_ = 0;
    return {};
}

Outcome Loader::GetRcb(ByteView p) {
    const uint32_t words = ReadU32Le(p, 0);
    const uint32_t version = ReadU32Le(p, 4);
    // Unlike InitBbm, the first request prepares the block and returns its first chunk at once.
    // The version counts only in that request, and further chunks come from the block already
    // prepared.
    if (previousOpcode_ != 0x4E) {
        NandFlash* nand = chip_.Nand();
        if (nand == nullptr || nand->ControlBlockSize(version) == 0) {
            return Refuse(chip_, kStatusNotDone,
                          "loader: reservoir control block version " + std::to_string(version) +
                              " not available");
        }
        rcbVersion_ = version;
        rcb_ = nand->ControlBlock(version);
        rcbAt_ = 0;
    }
    return ControlBlockChunk(words, kStatusNotDone);
}

Outcome Loader::FormatBbm(ByteView) {
    NandFlash* nand = chip_.Nand();
    if (nand == nullptr) {
        return Refuse(chip_, kStatusNotDone, "loader: reservoir format asked of a memory without one");
    }
    nand->FormatReservoir();
    // The noted blocks belong to the reservoir's old state; kept, they would make SetAddress try
    // to place them again.
    unplaceable_.clear();
    chip_.Log("loader: reservoir formatted");
    return {};
}

Outcome Loader::PartitionNumber(ByteView p) {
    partitionNumber_ = ReadU32Le(p, 0);
    return {};
}

Outcome Loader::StartPartition(ByteView) {
    partitionStarted_ = true;
    return {};
}

Outcome Loader::PartitionMode(ByteView p) {
    raw_ = ReadU32Le(p, 0) != 0;
    partitionId_ = ReadU32Le(p, 4);
    // A position in the raw view counts spare bytes and one in the plain view does not, so the old
    // cursor means nothing after a change of mode.
    cursor_.reset();
    return {};
}

Outcome Loader::AesHeader(ByteView p) {
    aesHeader_ = ReadU32Le(p, 0) != 0;
    return {};
}

Outcome Loader::Verify(ByteView p) {
    verify_ = ReadU32Le(p, 0) != 0;
    return {};
}

Outcome Loader::RamConfig(ByteView p) {
    ramConfig_ = ReadU32Le(p, 0);
    return {};
}

// One command with two uses: a nonzero checksum or length arms the check, and two zeros ask for
// its verdict. Arming forgets the start, the extent and the running CRC of an earlier check, so it
// must come before the data it covers.
Outcome Loader::CheckCrc(ByteView p) {
    const uint32_t expected = ReadU32Le(p, 0);
    const uint32_t length = ReadU32Le(p, 4);
    if (expected != 0 || length != 0) {
        crcArmed_ = true;
        crcExpected_ = expected;
        crcLength_ = length;
        crcStart_.reset();
        sent_.reset();
        followed_.reset();
        return {};
    }
    if (!crcArmed_) {
        return Refuse(chip_, kBbmOrCrc, "loader: CRC verdict asked with no CRC armed");
    }
    // Disarmed before the comparison, so each arming gives one verdict, whether it passes or
    // fails.
    crcArmed_ = false;
    const auto start = crcStart_ ? crcStart_ : DeviceOffset(address_);
    if (!start) {
        return Refuse(chip_, kReadFailed, "loader: CRC over a range without a memory");
    }
    // Over the data as stored (read where it lies, not copied), remapped blocks followed: the bytes sent
    // for the partition as they were sent, or their pages alone when the armed length counts only those.
    // Taken as it was stored when nothing changed since.
    CrcCount count = Counted(*start);
    const bool followed = followed_ && count.asSent && followed_->memory == memory_ &&
                          followed_->raw == count.raw && followed_->start == count.from &&
                          followed_->end == count.from + count.span &&
                          followed_->changes == memory_->Changes();
    // A flag and a value: with an optional here g++ -O1 warns that its value may be unset.
    const bool taken = followed;
    const uint32_t takenCrc = followed ? followed_->crc.Register() : 0;
    followed_.reset();
    sent_.reset();
    // An empty range skips the scan and compares the CRC of no bytes; a range already followed
    // while it was stored needs no scan either.
    if (count.span != 0 && !taken &&
        !memory_
             ->Scan(count.from, count.span, count.raw, [&count](ByteView piece) { count.crc.Update(piece); })
             .ok()) {
        return Refuse(chip_, kReadFailed,
                      "loader: CRC range of " + std::to_string(count.span) + " bytes at " + Hex(count.from) +
                          " outside the memory");
    }
    const uint32_t reg = taken ? takenCrc : count.crc.Register();
    if (reg != crcExpected_) {
        char text[128];
        std::snprintf(text, sizeof text, "loader: CRC over %u bytes at 0x%llX is 0x%08X, 0x%08X expected",
                      crcLength_, static_cast<unsigned long long>(*start), reg, crcExpected_);
        return Refuse(chip_, kBbmOrCrc, text);
    }
    Outcome o;
    o.busyMs = timing::TransferMs(chip_.Config(), crcLength_);
    return o;
}

// The ECC statistics of the reads and writes: the phone's flash corrects and raises what the
// configuration says.
Outcome Loader::Status(ByteView) {
    Outcome o;
    PutU32Le(o.answer, chip_.Config().loader.eccCorrections);
    PutU32Le(o.answer, chip_.Config().loader.eccErrors);
    return o;
}

Outcome Loader::EmmcCid(ByteView) {
    if (memType_ != MemoryType::Emmc) {
        return Refuse(chip_, kStatusNotDone, "loader: card identification asked without an eMMC");
    }
    Outcome o;
    AppendRecord(o.answer, chip_.EmmcGeometry());
    return o;
}

// Carries out the word list that an earlier payload left in otpList_. Its first word selects the
// action: 1 burns registers, 2 burns lock bits. The answer has as many words as the list, with the
// status in the first.
Outcome Loader::BurnOtp(ByteView p) {
    const uint32_t bytes = ReadU32Le(p, 0);
    // Two words are the shortest valid list, that of a lock burn.
    if (bytes < 8 || bytes > kMaxOtpList || bytes % 4 != 0 || !Supports(kSupportOtp)) {
        return Refuse(chip_, kStatusNotDone,
                      "loader: OTP burn of " + std::to_string(bytes) + " bytes refused");
    }
    Otp& otp = chip_.OtpRegisters();
    const std::vector<uint32_t> list = WordsOf(otpList_);
    const size_t count = bytes / 4;
    // Cleared whether or not the list turns out to fit, so a repeated command finds no list and
    // burns nothing.
    otpList_.clear();
    std::vector<uint32_t> answer(count, 0);
    // Stays as the status when the list matches neither form below.
    answer[0] = kOtpUnknownCommand;
    const uint32_t n = otp.Registers();
    // Register records start after the command word, and on chips named by index after the OTP size.
    const size_t first = otp.ByAddress() ? 1 : 2;
    // The list must name all registers: with 32 of them it has 2 + 96 = 98 words on chips named by
    // index and 97 on chips named by address.
    if (list.size() == count && list[0] == 1 && count == first + 3 * size_t{n}) {
        uint32_t status = 0;
        if (!otp.ByAddress()) {
            answer[1] = list[1];
        }
        const bool locked = (otp.LockWord() & Otp::kOtpLockBit) != 0;
        for (uint32_t k = 0; k < n; ++k) {
            // A record is a burn flag, the register's name and the value to burn. The answer puts
            // an error code, the name and the register's present word in the same three places, so
            // records with flag 0 serve as a read.
            const size_t at = first + 3 * size_t{k};
            const uint32_t name = list[at + 1];
            const auto index = otp.IndexOf(name);
            uint32_t code = 0;
            if (list[at] != 0) {
                if (locked) {
                    status |= kOtpGeneralLock;
                } else if (!index) {
                    code = kOtpOtherError;
                } else {
                    switch (otp.Burn(*index, list[at + 2])) {
                    case Otp::BurnResult::Ok:
                        break;
                    case Otp::BurnResult::Locked:
                        status |= kOtpGeneralLock;
                        break;
                    case Otp::BurnResult::OutOfRange:
                        code = kOtpOtherError;
                        break;
                    }
                }
            }
            status |= code != 0 ? kOtpNotBurnt : 0;
            answer[at] = code;
            answer[at + 1] = name;
            answer[at + 2] = index ? otp.Word(*index) : 0;
        }
        answer[0] = status;
    } else if (list.size() == count && list[0] == 2 && count == 2) {
        // A lock burn without bits is flagged in the status, and the answer still carries the lock
        // word as it stands.
        answer[0] = list[1] == 0 ? kOtpNoLockBits : 0;
        otp.BurnLock(list[1]);
        answer[1] = otp.LockWord();
    } else {
        chip_.Log("loader: OTP burn list of " + std::to_string(list.size()) + " words does not fit " +
                  std::to_string(count));
    }
    Outcome o;
    o.answer = Words(answer);
    return o;
}

Outcome Loader::ReadOtp(ByteView p) {
    if (p.size() % 4 != 0) {
        return Refuse(chip_, kStatusNotDone,
                      "loader: OTP read list of " + std::to_string(p.size()) + " bytes, not whole words");
    }
    Otp& otp = chip_.OtpRegisters();
    const std::vector<uint32_t> list = WordsOf(p);
    const size_t count = list.size();
    // The request begins with the byte length of the rest, which the answer leaves out: it has one
    // word less and its records sit one index lower. The table's minimum of 8 bytes guarantees the
    // two words this code relies on.
    std::vector<uint32_t> answer(count - 1, 0);
    answer[0] = kOtpUnknownCommand;
    const uint32_t n = otp.Registers();
    // With 32 registers the request has 98 words and its first word is 97 * 4 = 388.
    if (list[0] == (count - 1) * 4 && list[1] == 1 && count == 2 + 3 * size_t{n}) {
        answer[0] = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t name = list[2 + 3 * size_t{k} + 1];
            const auto index = otp.IndexOf(name);
            answer[1 + 3 * size_t{k} + 1] = name;
            // A name the chip does not know reads as 0 and raises no error in the status.
            answer[1 + 3 * size_t{k} + 2] = index ? otp.Word(*index) : 0;
        }
    } else if (list[0] == 8 && list[1] == 2 && count == 3) {
        answer[0] = 0;
        answer[1] = otp.LockWord();
    } else {
        chip_.Log("loader: OTP read list of " + std::to_string(count) + " words not understood");
    }
    Outcome o;
    o.answer = Words(answer);
    return o;
}

Outcome Loader::ReadIds(ByteView) {
    const ChipIdentity& id = chip_.Identity();
    Outcome o;
    for (uint32_t w : id.deviceId) {
        PutU32Le(o.answer, w);
    }
    for (uint32_t w : id.chipId) {
        PutU32Le(o.answer, w);
    }
    return o;
}

Outcome Loader::Execute(ByteView p) {
    // The parameter byte counts in steps of 100, so 5 gives a delay of 500.
    const uint32_t delay = p[0] * 100u;
    Outcome o;
    // Tested first because the order of the cases matters: the window's address also passes
    // DeviceOffset, which would take it for an offset counted from 0.
    if (AtBootWindow()) {
        o.next = StartImage(chip_, *memory_, 0, delay, image_.linkTag);
    } else if (const auto flash = InFlashNotRunInPlace(address_)) {
        // The end of a download without Exec jumps to address 0, which names the flash's start here.
        // No code runs from NAND, Pellix or eMMC: only their interface window boots them. The loader
        // goes on and the phone stays in download mode, on the bus, until its board is reset.
        chip_.Log("loader: execute at offset " + Hex(*flash) +
                  " of a flash that is not run in place: the loader carries on");
    } else if (const auto offset = DeviceOffset(address_)) {
        o.next = StartImage(chip_, *memory_, *offset, delay, image_.linkTag);
    } else if (const auto spot = chip_.OnBus(address_, 1, true)) {
        o.next = StartImage(chip_, *spot->memory, spot->offset, delay, image_.linkTag);
    } else {
        chip_.Log("loader: execute at " + Hex(address_) + " outside memory: the chip runs away");
        // The jump is still accepted, and what follows it is a phone that no longer answers.
        o.next = Switch{PersonalityKind::Silent, std::nullopt, delay};
    }
    // Address 0 is the internal RAM of most chips, where the boot ROM put the first loader. A jump back
    // into a loader that already ran since the boot starts no stage again: the loader carries on.
    if (o.next && o.next->image && !o.next->refused &&
        (o.next->kind == PersonalityKind::MainLoader ||
         o.next->kind == PersonalityKind::LoaderOfMainLoader) &&
        chip_.StartedSinceBoot(o.next->image->resourceId)) {
        chip_.Log("loader: execute at " + Hex(address_) + ", where loader " +
                  std::to_string(o.next->image->resourceId) +
                  " lies, which ran already: the loader carries on");
        // Without a next personality this loader stays in charge and keeps its selected device,
        // address and parameters.
        o.next.reset();
    }
    return o;
}

// Goes back to the boot ROM whatever address_ holds; only the delay byte counts.
Outcome Loader::ExecuteBootRom(ByteView p) {
    Outcome o;
    o.next = Switch{PersonalityKind::BootRom, std::nullopt, p[0] * 100u};
    return o;
}

} // namespace phonesim
