/*
 * Builds the names under which read-back data is stored, as plain string work with no shared
 * state. The identity text made from a product id or a slot number is meant to be passed on as
 * `ident`, which keeps uploads of different phones apart. An empty upload name is a valid input to
 * the binary and partition builders: each then falls back to a name taken from the image or the
 * table file.
 */
#include "app_sequencer/source/PartitionFiles.h"

#include "app_target/source/TableFile.h"
#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <filesystem>
#include <limits>
#include <optional>

namespace {

// A stored name under a folder: its folder part found as stored (any letter case), then its base name.
std::string Under(const std::string& folder, const std::string& stored) {
    const std::string part = platform::path::Folder(stored);
    const std::string base = platform::path::BaseName(stored);
    // Only the folder part goes through Resolve; the base name is joined unchanged, so it keeps
    // the letter case it was given.
    const std::string where = part.empty() ? folder : platform::path::Resolve(folder, part).string();
    return platform::path::Join(where, base);
}

} // namespace

std::string ProductIdentityText(std::span<const uint8_t> productId, int length, int slot) {
    // `length` comes separately from the span, so the size test must precede the read of byte 0
    // and the loop.
    if ((length == 5 || length == 8) && productId.size() >= static_cast<std::size_t>(length) &&
        productId[0] != 0) {
        std::string text = "0x";
        // Bytes 11 22 33 44 55 (hex) with length 5 give "0x5544332211".
        for (int i = length - 1; i >= 0; --i) {
            text += platform::text::Format("%02x", productId[static_cast<std::size_t>(i)]);
        }
        return text;
    }
    return platform::text::Format("Thread%d", slot);
}

std::string PlainUploadName(const std::string& uploadName) {
    return uploadName.find_first_of("\\/") == std::string::npos ? uploadName : std::string();
}

std::string BinaryUploadName(const std::string& mainFolder, const std::string& uploadName,
                             const std::string& partitionPath, const std::string& ident) {
    // The upload name prefixes the image's own name, beside the image.
    const std::string prefix = uploadName.empty() ? std::string() : uploadName + "_";
    const std::string folder = platform::path::Folder(partitionPath);
    const std::string name = prefix + platform::path::BaseName(partitionPath) + "_" + ident + "_upload.bin";
    return Under(mainFolder, folder.empty() ? name : folder + "/" + name);
}

std::string PartitionUploadName(const std::string& mainFolder, const std::string& mainFile,
                                const std::string& uploadName, const std::string& ident, int position) {
    // With `mainFile` "/w/t.txt", ident "Thread2" and position 4, an empty upload name gives
    // "/w/t.txt_Thread2_PART_4_upload.bin".
    const std::string tail = platform::text::Format("_%s_PART_%d_upload.bin", ident.c_str(), position);
    if (uploadName.empty()) {
        return mainFile + tail;
    }
    return platform::path::Join(mainFolder, uploadName + tail);
}

std::string CustomUploadName(const std::string& workFolder, const std::string& uploadName,
                             const std::string& ident) {
    const std::string name = platform::path::ToNative(uploadName + "_" + ident + ".bin");
    // An absolute upload name must skip the join, which would put it under `workFolder`.
    return platform::path::IsAbsoluteName(uploadName) ? name : platform::path::Join(workFolder, name);
}
