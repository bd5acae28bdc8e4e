#pragma once

#include "platform/ui/Dialogs.h"
#include "platform/winsim/WinApi.h"
#include "uninstaller/Context.h"

#include <memory>
#include <string>
#include <string_view>

// Network services and protocols of the package, uninstalled through the network configuration.

// S_OK when removed; `reboot` is set when Windows needs a restart for it.
winsim::HRESULT RemoveNetworkComponent(std::string_view id, UninstallContext& ctx, bool* reboot);
// An initialised INetCfg holding the write lock; COM is initialised while it lives.
winsim::HRESULT OpenNetCfgForWrite(std::u16string_view client, std::unique_ptr<winsim::INetCfg>* netCfg,
                                   UninstallContext& ctx);
winsim::HRESULT CloseNetCfg(UninstallContext& ctx, std::unique_ptr<winsim::INetCfg> netCfg);
// Retry or Cancel, with the name of the program holding the lock.
platform::ui::BoxAnswer AskToCloseNetworkApplication(UninstallContext& ctx, std::u16string_view holder);
