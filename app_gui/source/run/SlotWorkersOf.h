#pragma once

#include "app_sequencer/source/Sequencer.h"
#include "run/SlotWorker.h"
#include "run/SlotWorkers.h"

#include <array>
#include <memory>
#include <string>

// Why the link library of that kind does not bind: "<file>: <loader's error>" or "<file>: missing
// <function>, ...".
std::string DescribeBindFailure(bool serial);

// The window's hold on a slot's sequencer of class Seq (derived from CSequencer). Setters that only
// the partition sequencer has are passed on when Seq has them.
template <class Seq>
class CSlotWorkerOf : public ISlotWorker {
public:
    CSlotWorkerOf() : m_seq(std::make_unique<Seq>()) {}
    ~CSlotWorkerOf() override { m_seq->Shutdown(); }

    Seq& Sequencer() { return *m_seq; }

    bool BindUartLink() override { return Bind(true); }
    bool BindUsbLink() override { return Bind(false); }
    std::optional<std::string> LinkVersion() const override {
        const LinkFunctions& fn = m_seq->GetLinkFunctions();
        if (fn.GetDllVersion == nullptr) {
            return std::nullopt;
        }
        const char* text = fn.GetDllVersion();
        return std::string(text != nullptr ? text : "");
    }
    std::string BindFailure() const override { return m_failure; }
    void SetLinkSelected(bool usb) override {
        m_seq->SetUsbSelected(usb ? 1 : 0);
        m_seq->SetUartSelected(usb ? 0 : 1);
    }
    void SetAbort(int flag) override {
        if (const auto f = m_seq->GetLinkFunctions().ComSetAbort) {
            f(flag);
        }
    }
    void AbortDialog(int slot) override {
        if (const auto f = m_seq->GetLinkFunctions().ComAbortDialog) {
            f(slot);
        }
    }

    void SetDevicePath(const std::string& path) override { m_seq->SetDevicePath(path); }
    void SetPortNumber(const std::string& text) override { m_seq->SetPortNumber(text); }
    int GetPortNumber() const override { return m_seq->GetPortNumber(); }

    void SetMainPartition(int index, const CPartition& partition) override {
        if constexpr (requires(Seq & s) { s.SetMainPartition(index, partition); }) {
            m_seq->SetMainPartition(index, partition);
        }
    }
    void SetBootFileName(const std::string& name) override {
        if constexpr (requires(Seq & s) { s.SetBootFileName(name); }) {
            m_seq->SetBootFileName(name);
        }
    }
    void SetMainFolder(const std::string& folder) override {
        if constexpr (requires(Seq & s) { s.SetMainFolder(folder); }) {
            m_seq->SetMainFolder(folder);
        }
    }
    void SetMainFile(const std::string& file) override {
        if constexpr (requires(Seq & s) { s.SetMainFile(file); }) {
            m_seq->SetMainFile(file);
        }
    }
    void SetBootMajorVersion(int version) override {
        if constexpr (requires(Seq & s) { s.SetBootMajorVersion(version); }) {
            m_seq->SetBootMajorVersion(version);
        }
    }
    void SetBootMinorVersion(int version) override {
        if constexpr (requires(Seq & s) { s.SetBootMinorVersion(version); }) {
            m_seq->SetBootMinorVersion(version);
        }
    }
    void SetTolvoPartition(int index, const CPartition& partition) override {
        m_seq->SetTolvoPartition(index, partition);
    }
    void SetTolvoFolder(const std::string& folder) override { m_seq->SetTolvoFolder(folder); }
    void SetTolvoFile(const std::string& file) override { m_seq->SetTolvoFile(file); }
    void SetTableSelection(int selection) override { m_seq->SetTableSelection(selection); }

    bool HasThread() const override { return m_seq->IsRunning(); }
    void CreateThread() override { m_seq->CreateThread(); }
    void InitInstance() override { m_seq->InitInstance(); }
    bool IsWorkerIdle() const override { return m_seq->IsIdle(); }
    void ReleaseMemory() override { m_seq->ReleaseMemory(); }
    void SetMainWindow(platform::WindowChannel* channel) override { m_seq->SetMainWindow(channel); }
    void SetSequencerId(int slot) override { m_seq->SetSequencerId(slot); }
    void SetAppVersion(const std::string& version) override { m_seq->SetAppVersion(version); }
    void SetStartTick(uint32_t tick) override { m_seq->SetStartTick(tick); }
    bool SetTarget(CTargetConfig* target, const std::string& workFolder,
                   const std::string& logFile) override {
        return m_seq->SetTarget(target, workFolder, logFile);
    }
    bool InitSeq() override { return m_seq->InitSeq(); }
    void SetFlashDatabase(KVRDB_GetFlashType_t getType, KVRDB_GetFlashName_t getName,
                          KVRDB_SetEmbeddedFlashParameter_t setParameter, void** database) override {
        m_seq->SetFlashTypeCallback(getType);
        m_seq->SetFlashNameCallback(getName);
        m_seq->SetFlashParameterCallback(setParameter);
        m_seq->SetFlashDatabase(database);
    }
    void SetPageSize(int bytes) override { m_seq->SetPageSize(bytes); }
    bool Post(uint32_t message, int slot) override {
        return m_seq->Post(message, static_cast<uintptr_t>(slot), 0);
    }
    int GetMemoryType() const override { return m_seq->GetMemoryType(); }
    void Shutdown() override { m_seq->Shutdown(); }
    std::span<int> OtpBuffer() override { return m_seq->GetOtpBuffer(); }
    void ClearOtpBufferFilled() override { m_seq->ClearOtpBufferFilled(); }

private:
    bool Bind(bool serial) {
        const bool bound = serial ? m_seq->BindUartLink() : m_seq->BindUsbLink();
        m_failure = bound ? std::string() : DescribeBindFailure(serial);
        return bound;
    }

    std::unique_ptr<Seq> m_seq;
    std::string m_failure;
};

// The eight slots over sequencers of class Seq, each handed the program's LOADER resources.
template <class Seq>
class CSlotWorkersOf : public ISlotWorkers {
public:
    explicit CSlotWorkersOf(const LoaderResourceTable& loaders) {
        for (auto& port : m_ports) {
            port.Sequencer().SetLoaderResources(loaders);
        }
    }
    ISlotWorker& Slot(int slot) override { return m_ports.at(static_cast<std::size_t>(slot)); }
    CSlotWorkerOf<Seq>& Port(int slot) { return m_ports.at(static_cast<std::size_t>(slot)); }
    void Shutdown() override {
        for (auto& port : m_ports) {
            port.Shutdown();
        }
    }

private:
    std::array<CSlotWorkerOf<Seq>, kSlots> m_ports;
};

// The library file names the sequencers bind from now on.
void UseLinkLibraryNames(const LinkLibraryNames& names);
