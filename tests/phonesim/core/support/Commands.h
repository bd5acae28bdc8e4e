/*
 * Gives the link library's command codes int constants in a namespace of their own, with Br and Ld
 * prefixes that keep alike commands of the two groups apart. Each value is taken from
 * LinkCommands.h, so no number is repeated here and a name that disappears there stops the build
 * at this list.
 */
#pragma once

#include "link/LinkCommands.h"

// Short names of the link commands the phone tests send.
namespace phonesim::test::cmd {
constexpr int SetTimeout = CMD_BR_SET_TIMEOUT;
// The source name has no BR part; the prefix added here separates it from LdSetAdd, which takes
// the address in the loader dialogue.
constexpr int BrSetAdd = SET_ADD;
constexpr int BrLoadData = CMD_BR_LOAD_DATA;
constexpr int BrGetData = CMD_BR_GET_DATA;
constexpr int BrExecute = CMD_BR_EXECUTE;
constexpr int BrExecuteDelayed = CMD_BR_EXECUTE_DELAYED;
constexpr int BrGetSignature = CMD_BR_GET_SIGNATURE;
constexpr int BrReadProductId = CMD_BR_READ_PRODUCT_ID;
constexpr int LdExecute = CMD_LD_EXECUTE;
constexpr int LdExecuteBootRom = CMD_LD_EXECUTE_BOOTROM;
constexpr int LdSetAdd = CMD_LD_SET_ADD;
constexpr int LdGetMemoryDevice = CMD_LD_GET_MEMORY_DEVICE;
constexpr int LdErase = CMD_LD_ERASE;
constexpr int LdLoadData = CMD_LD_LOAD_DATA;
constexpr int LdReadData = CMD_LD_READ_DATA;
constexpr int LdGetVersion = CMD_LD_GET_VERSION;
constexpr int LdInitBbm = CMD_LD_INIT_BBM;
constexpr int LdSetPartitionNumber = CMD_LD_SET_PARTITION_NUMBER;
// The order of this list is not the order of sending: WriteBlocks sends LdSetPartitionMode,
// LdSetPartitionNumber, LdStartPartition and LdSetAdd before its first LdLoadData.
constexpr int LdStartPartition = CMD_LD_START_PARTITION;
constexpr int LdGetEmmcCid = CMD_LD_GET_EMMC_CID;
constexpr int GetErrorCode = CMD_GET_ERROR_CODE;
constexpr int LdSetVerify = CMD_LD_SET_VERIFY;
constexpr int LdSetPartitionMode = CMD_LD_SET_PARTITION_MODE;
constexpr int BrBurnOtp = CMD_BR_BURN_OTP;
constexpr int BrReadVersion = CMD_BR_READ_VERSION;
constexpr int BrReadOtp = CMD_BR_READ_OTP;
constexpr int LdFormatBbm = CMD_LD_FORMAT_BBM;
constexpr int LdSetParameters = CMD_LD_SET_PARAMETERS;
constexpr int LdCheckCrc = CMD_LD_CHECK_CRC;
constexpr int LdGetStatus = CMD_LD_GET_STATUS;
constexpr int LdGetRcb = CMD_LD_GET_RCB;
constexpr int LdBurnOtp = CMD_LD_BURN_OTP;
constexpr int LdReadOtp = CMD_LD_READ_OTP;
constexpr int LdReadIds = CMD_LD_READ_IDS;
constexpr int LdSetAesHeader = CMD_LD_SET_AES_HEADER;
constexpr int LdLastData = CMD_LD_LAST_DATA;
constexpr int LdSetRamConfig = CMD_LD_SET_RAM_CONFIG;
constexpr int UnlockHcm = UNLOCK_HCM;
constexpr int BrGetMagicNumber = CMD_BR_GET_MAGIC_NUMBER;
constexpr int BrGetRandom = CMD_BR_GET_RANDOM;
constexpr int VerifDwlExec = VERIF_DWL_EXEC;
constexpr int BrSecureLoadData = CMD_BR_SECURE_LOAD_DATA;
constexpr int BrCheckSecureLoad = CMD_BR_CHECK_SECURE_LOAD;
} // namespace phonesim::test::cmd
