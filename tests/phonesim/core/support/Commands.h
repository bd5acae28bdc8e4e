#pragma once

// Link command numbers the phone tests send.
namespace phonesim::test::cmd {
constexpr int SetTimeout = 3;
constexpr int BrSetAdd = 4;
constexpr int BrLoadData = 6;
constexpr int BrGetData = 7;
constexpr int BrExecute = 9;
constexpr int BrExecuteDelayed = 10;
constexpr int BrGetSignature = 13;
constexpr int BrReadProductId = 14;
constexpr int LdExecute = 17;
constexpr int LdExecuteBootRom = 18;
constexpr int LdSetAdd = 19;
constexpr int LdGetMemoryDevice = 20;
constexpr int LdErase = 21;
constexpr int LdLoadData = 22;
constexpr int LdReadData = 23;
constexpr int LdGetVersion = 26;
constexpr int LdInitBbm = 28;
constexpr int LdSetPartitionNumber = 29;
constexpr int LdStartPartition = 30;
constexpr int LdGetEmmcCid = 31;
constexpr int GetErrorCode = 32;
constexpr int LdSetVerify = 34;
constexpr int LdSetPartitionMode = 35;
constexpr int BrBurnOtp = 36;
constexpr int BrReadVersion = 38;
constexpr int BrReadOtp = 39;
constexpr int LdFormatBbm = 40;
constexpr int LdSetParameters = 42;
constexpr int LdCheckCrc = 43;
constexpr int LdGetStatus = 44;
constexpr int LdGetRcb = 45;
constexpr int LdBurnOtp = 46;
constexpr int LdReadOtp = 47;
constexpr int LdReadIds = 48;
constexpr int UnlockHcm = 57;
constexpr int BrGetMagicNumber = 61;
constexpr int BrGetRandom = 62;
constexpr int VerifDwlExec = 64;
} // namespace phonesim::test::cmd
