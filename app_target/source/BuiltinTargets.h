#pragma once

#include "app_target/source/TargetType.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The sixteen targets the tool knows without a configuration file, as plain data: CTargetConfig fills a
// record from it, and the simulated phone reads it directly (no settings file involved).

struct BuiltinTarget {
    struct Loaders {
        int mainloader_id; // LOADER resource numbers; -1 none
        int two_step_loader;
        int loaderofmainloader_id;
        int fbloader_id;
        int plentryuartloaderofmainloader_id;
        int secondloader_memory; // MemoryDeviceIndex; -1 none
    };
    struct Links {
        int target_usb;
        int target_uart;
        int bootrom_uart_synchro_mode;
        int target_uartchangeconfig;
        int bootrom_uart_change_stop_parity;
        int bootrom_read_version;
        int bootrom_param_needed;
        uint32_t bootrom_loadmaxram; // bytes
    };
    struct Signature {
        int signature_length; // bytes
        int signature_return; // bytes the boot ROM returns; 77 is the encrypted form
        int target_aes_mode;
        int calcsig_available;
        int aes_supported;
        int pki_supported;
        int semi_protec;
    };
    struct Memory {
        int cur_memory; // MemoryDeviceIndex
        int partition_mode;
        int default_bbm_version;
        int ebi_available;
        int sdi_available;
        int nfi_available;
        int nor_available;
        int pellix_available;
        int target_linux;
        int target_morvik;
    };
    struct Otp {
        int otp_length; // bits
        uint32_t otp_address;
        int loader_read_otp;
        int loader_burn_otp;
        int bootrom_read_otp;
        int bootrom_burn_otp;
        int plentry_otp_lock;
    };

    int target_id;
    const char* target_name;
    int target_type; // TargetType
    Loaders loaders;
    Links links;
    Signature signature;
    Memory memory;
    Otp otp;
};

inline constexpr std::size_t kBuiltinTargetCount = 16;

// All sixteen, in the order of their ids 1..16 (the order of the target list).
std::span<const BuiltinTarget> BuiltinTargets();
// By id 1..16; nullptr for any other id.
const BuiltinTarget* FindBuiltinTarget(int targetId);
// By position 0..15 in the list; nullptr beyond.
const BuiltinTarget* BuiltinTargetAt(std::size_t position);

// The built-in memory location of a target id and location index (MemoryDeviceIndex).
struct BuiltinLocation {
    uint32_t base_address;      // kLocationAbsent (0xFFFFFFFF) where the target lacks the location
    int specific_location_type; // LocationType
    int page_size;              // PageSizeCode where the table sets one, -1 where it leaves it as it is
};
// nullptr for an id outside 1..16 or an index outside 0..9.
const BuiltinLocation* FindBuiltinLocation(int targetId, int index);

// Lengths of two boot-ROM answers, fixed by the chip family: the product id is 8 bytes on the first
// target type or with 1024 bits of OTP, else 5; the version read answers 2 bytes on the first target
// type, else 8. The sequencer asks for these lengths and the simulated phone answers with them.
constexpr int ProductIdLength(int targetType, int otpLength) {
    return targetType == TARGET_TYPE_DUNARO || otpLength == 1024 ? 8 : 5;
}
constexpr int BootRomVersionLength(int targetType) {
    return targetType == TARGET_TYPE_DUNARO ? 2 : 8;
}
