#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTargetConfig;

// The loader images and the application file of a run, read once at START and shared by every slot of
// the run: one copy, however many phones take it. Nothing writes into them once read; the image that
// takes a slot's link tag is copied by that slot.
struct RunImages {
    std::vector<uint8_t> fbLoader;
    std::vector<uint8_t> mainLoader;
    std::vector<uint8_t> loaderOfMainLoader;
    std::vector<uint8_t> uartLoaderOfMainLoader;
    std::vector<uint8_t> appFile;
    bool loaderFileRead = false; // the main loader came from the target's external file
    // What they were read for: a slot with another target, folder or link reads its own.
    const CTargetConfig* target = nullptr;
    std::string workFolder;
    bool usb = false;
};

using SharedRunImages = std::shared_ptr<const RunImages>;
