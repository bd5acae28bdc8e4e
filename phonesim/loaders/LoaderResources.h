#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

// The built-in loader stand-ins, looked up by LOADER resource id. The images are generated when the
// project builds; only the simulated phone recognises and runs them.
namespace phonesim {

enum class LoaderFormat {
    Binary,   // link tag placeholder at offset 64
    IntelHex, // serial first stage, text
};

struct LoaderResource {
    int id;
    const uint8_t* data;
    size_t size;
    LoaderFormat format;
};

// The resource of that id, or null when there is none.
const LoaderResource* FindLoaderResource(int id);
std::span<const LoaderResource> LoaderResources();
// The same by id, as a program hands its LOADER resources to its sequencers.
std::map<int, std::span<const uint8_t>> LoaderTable();

} // namespace phonesim
