#pragma once

#include "app_sequencer/source/Sequencer.h"
#include "run/SlotWorker.h"
#include "run/SlotWorkers.h"

#include <array>
#include <memory>
#include <string>

// Why the link library of that kind does not bind: "<file>: <loader's error>" or "<file>: missing
// <function>, ..." (the functions a binding cannot do without).
std::string DescribeBindFailure(bool serial);

// The window's hold on a slot's sequencer of class Seq (derived from CSequencer).
template <class Seq>
class CSlotWorkerOf : public ISlotWorker {
public:
    CSlotWorkerOf() : m_seq(std::make_unique<Seq>()) {}
    ~CSlotWorkerOf() override { m_seq->Shutdown(); }

    Seq& Sequencer() { return *m_seq; }

    bool Bind(bool usb) override {
        const bool bound = usb ? m_seq->Link().BindUsb() : m_seq->Link().BindUart();
        m_failure = bound ? std::string() : DescribeBindFailure(!usb);
        return bound;
    }
    LinkBinding Binding() const override {
        LinkBinding binding;
        const LinkFunctions& fn = m_seq->Link().Functions();
        if (fn.GetDllVersion != nullptr) {
            const char* text = fn.GetDllVersion();
            binding.version = std::string(text != nullptr ? text : "");
        }
        binding.failure = m_failure;
        return binding;
    }
    void SetLinkSelected(bool usb) override {
        m_seq->SetUsbSelected(usb ? 1 : 0);
        m_seq->SetUartSelected(usb ? 0 : 1);
    }
    void SetAbort(int flag) override {
        if (const auto f = m_seq->Link().Functions().ComSetAbort) {
            f(flag);
        }
    }
    void AbortDialog(int slot) override { m_seq->Link().Abort(slot); }

    void SetDevicePath(const std::string& path) override { m_seq->Link().SetDevicePath(path); }
    void SetPortNumber(const std::string& text) override { m_seq->Link().SetPortText(text); }

    bool TakeJob(int slot, const SlotJob& job) override {
        m_seq->SetSequencerId(slot);
        m_seq->TakeJob(job);
        if (m_seq->IsRunning()) {
            m_seq->InitInstance();
            return false;
        }
        m_seq->CreateThread();
        return true;
    }
    bool InitSeq(CTargetConfig* target, const std::string& workFolder, const std::string& logFile,
                 SharedRunImages& shared) override {
        return m_seq->SetTarget(target, workFolder, logFile) && m_seq->InitSeq(shared);
    }
    void DropLastRun() override { m_seq->DropLastRun(); }
    bool Post(uint32_t message, int slot) override {
        return m_seq->Post(message, static_cast<uintptr_t>(slot), 0);
    }
    WorkerState State() const override {
        return {m_seq->IsRunning(), m_seq->IsIdle(), m_seq->GetMemoryType(), m_seq->Link().PortNumber()};
    }
    void ReleaseMemory() override { m_seq->ReleaseMemory(); }
    // Stops the worker for good: the message in hand ends, the link is closed. Idempotent.
    void Shutdown() { m_seq->Shutdown(); }
    std::span<int> OtpBuffer() override { return m_seq->GetOtpBuffer(); }
    void ClearOtpBufferFilled() override { m_seq->ClearOtpBufferFilled(); }

private:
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
