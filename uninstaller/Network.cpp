/*
 * Removes a network service or protocol through the INetCfg COM interfaces. RemoveNetworkComponent
 * opens a session with OpenNetCfgForWrite, deinstalls the component through its class's setup
 * object, applies the change and ends the session with CloseNetCfg. A session consists of COM, the
 * write lock and an initialised INetCfg, acquired in that order. Results are compared with S_OK
 * rather than tested with SUCCEEDED, because S_FALSE stands for a refusal here.
 */
#include "uninstaller/Network.h"

#include "platform/winsim/WinText.h"
#include "uninstaller/UninstallerUi.h"

using namespace winsim;

namespace {

constexpr DWORD kLockTimeoutMs = 5000;
constexpr std::u16string_view kClient = u"VantrellIR_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER";

} // namespace

platform::ui::BoxAnswer AskToCloseNetworkApplication(UninstallContext& ctx, std::u16string_view holder) {
    const DriverPackageProfile& p = *ctx.profile;
    // The holder's name is appended directly, so a profile text has to end with its own separator,
    // as the default does with a line break.
    const std::string text =
        std::string(p.network_lock_text != nullptr
                        ? p.network_lock_text
                        : "Please close the following application and click 'Retry' to uninstall or click "
                          "'Cancel' to skip uninstallation:\n") +
        ToAnsi(holder);
    const char* caption = p.network_lock_caption != nullptr ? p.network_lock_caption
                                                            : "Could not uninstall network service\\protocol";
    return ShowBox(ctx, caption, text, platform::ui::MessageIcon::None,
                   platform::ui::BoxButtons::RetryCancel);
}

HRESULT OpenNetCfgForWrite(std::u16string_view client, std::unique_ptr<INetCfg>* netCfg,
                           UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    HRESULT hr = m.CoInitialize();
    if (hr != S_OK) {
        if (SUCCEEDED(hr)) {
            m.CoUninitialize(); // S_FALSE still counts a CoInitialize
        }
        return hr;
    }
    std::unique_ptr<INetCfg> cfg;
    hr = m.CoCreateNetCfg(&cfg);
    if (hr == S_OK) {
        std::unique_ptr<INetCfgLock> lock;
        hr = cfg->QueryLock(&lock);
        if (hr == S_OK) {
            while (true) {
                std::u16string holder;
                // S_FALSE means another program kept the lock for the whole 5000 ms, and `holder`
                // names it. Each Retry waits again, without a limit on attempts; any other answer
                // makes S_FALSE the result.
                hr = lock->AcquireWriteLock(kLockTimeoutMs, client, &holder);
                if (hr != S_FALSE) {
                    break;
                }
                if (AskToCloseNetworkApplication(ctx, holder) != platform::ui::BoxAnswer::Retry) {
                    hr = S_FALSE;
                    break;
                }
            }
            if (hr == S_OK) {
                // The write lock has to be held before Initialize if the configuration is to be
                // changed.
                hr = cfg->Initialize();
                if (hr != S_OK) {
                    lock->ReleaseWriteLock();
                }
            }
        }
    }
    if (hr != S_OK) {
        // Interfaces must be released before COM shuts down; `lock` has already left its scope.
        cfg.reset();
        m.CoUninitialize();
        return hr;
    }
    *netCfg = std::move(cfg);
    return S_OK;
}

HRESULT CloseNetCfg(UninstallContext& ctx, std::unique_ptr<INetCfg> netCfg) {
    const HRESULT hr = netCfg->Uninitialize();
    // The lock interface is queried anew because opening kept only the INetCfg. Dropping the
    // earlier pointer did not give up the write lock.
    std::unique_ptr<INetCfgLock> lock;
    if (netCfg->QueryLock(&lock) == S_OK) {
        lock->ReleaseWriteLock();
    }
    lock.reset();
    netCfg.reset();
    ctx.machine->CoUninitialize();
    return hr;
}

HRESULT RemoveNetworkComponent(std::string_view id, UninstallContext& ctx, bool* reboot) {
    std::unique_ptr<INetCfg> cfg;
    HRESULT hr = OpenNetCfgForWrite(kClient, &cfg, ctx);
    if (hr != S_OK) {
        return hr;
    }
    {
        // A component that is not there (S_FALSE) ends its removal like any other failure.
        std::unique_ptr<INetCfgComponent> component;
        // The enclosing block ends before CloseNetCfg, so the component, class and setup objects
        // are released while COM is still running.
        hr = cfg->FindComponent(ToUtf16(id), &component);
        GUID cls;
        if (hr == S_OK) {
            hr = component->GetClassGuid(&cls);
        }
        std::unique_ptr<INetCfgClass> netClass;
        if (hr == S_OK) {
            hr = cfg->QueryNetCfgClass(cls, &netClass);
        }
        std::unique_ptr<INetCfgClassSetup> setup;
        if (hr == S_OK) {
            hr = netClass->QueryClassSetup(&setup);
        }
        if (hr == S_OK) {
            const OBO_TOKEN obo{OBO_USER};
            hr = setup->DeInstall(*component, &obo, nullptr);
        }
        if (hr == S_OK || hr == NETCFG_S_REBOOT) {
            // `reboot` is only ever set, so the caller has to start it at false. Apply puts the
            // removal into effect, and its result replaces that of DeInstall.
            if (hr == NETCFG_S_REBOOT) {
                *reboot = true;
            }
            hr = cfg->Apply();
            if (hr == NETCFG_S_REBOOT) {
                *reboot = true;
                hr = S_OK;
            }
        }
    }
    CloseNetCfg(ctx, std::move(cfg));
    return hr;
}
