/*
 * Gives access to the generated loader array as a span, a map by id or a single entry, without
 * copying the images.
 */
#include "phonesim/loaders/LoaderResources.h"

#include <algorithm>

namespace phonesim {

namespace generated {
extern const LoaderResource kLoaderResources[];
extern const size_t kLoaderResourceCount;
} // namespace generated

std::span<const LoaderResource> LoaderResources() {
    return {generated::kLoaderResources, generated::kLoaderResourceCount};
}

std::map<int, std::span<const uint8_t>> LoaderTable() {
    std::map<int, std::span<const uint8_t>> table;
    for (const LoaderResource& r : LoaderResources()) {
        // If an id were listed twice, its last entry would stay here, while FindLoaderResource
        // returns the first.
        table[r.id] = std::span<const uint8_t>(r.data, r.size);
    }
    return table;
}

const LoaderResource* FindLoaderResource(int id) {
    const auto all = LoaderResources();
    const auto it =
        std::find_if(all.begin(), all.end(), [id](const LoaderResource& r) { return r.id == id; });
    return it == all.end() ? nullptr : &*it;
}

} // namespace phonesim
