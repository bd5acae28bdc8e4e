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
    const std::string where = part.empty() ? folder : platform::path::Resolve(folder, part).string();
    return platform::path::Join(where, base);
}

// Opens a file found under a table's folder as an image is opened; none found: Missing.
PartitionImage OpenFound(const std::optional<std::string>& path) {
    PartitionImage image;
    if (!path) {
        image.result.status = platform::file::ReadStatus::Missing;
        return image;
    }
    image.path = *path;
    image.fd = platform::file::OpenRegularFile(image.path, std::numeric_limits<std::size_t>::max(), image.st,
                                               image.result);
    return image;
}

} // namespace

std::optional<std::string> ResolveImagePath(const std::string& mainFolder, const std::string& tolvoFolder,
                                            const CPartition& partition) {
    const std::string& folder = partition.tolvo == 1 ? tolvoFolder : mainFolder;
    const std::optional<std::filesystem::path> path = TableFilePath(folder, partition.path);
    if (!path) {
        return std::nullopt;
    }
    return path->string();
}

PartitionImage OpenPartitionImage(const std::string& mainFolder, const std::string& tolvoFolder,
                                  const CPartition& partition) {
    return OpenFound(ResolveImagePath(mainFolder, tolvoFolder, partition));
}

PartitionImage OpenSwBootFile(const std::string& mainFolder, const std::string& bootFileName) {
    const std::optional<std::filesystem::path> path = TableFilePath(mainFolder, bootFileName);
    return OpenFound(path ? std::optional<std::string>(path->string()) : std::nullopt);
}

platform::file::FileIdentity IdentitySinceOpen(const struct stat& opened, const struct stat& now) {
    platform::file::FileIdentity seen = platform::file::FileIdentity::Of(now);
    if (now.st_nlink != opened.st_nlink) {
        seen.ctime = platform::file::FileIdentity::Of(opened).ctime;
    }
    return seen;
}

std::string ProductIdentityText(std::span<const uint8_t> productId, int length, int slot) {
    if ((length == 5 || length == 8) && productId.size() >= static_cast<std::size_t>(length) &&
        productId[0] != 0) {
        std::string text = "0x";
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
    const std::string tail = platform::text::Format("_%s_PART_%d_upload.bin", ident.c_str(), position);
    if (uploadName.empty()) {
        return mainFile + tail;
    }
    return platform::path::Join(mainFolder, uploadName + tail);
}

std::string CustomUploadName(const std::string& workFolder, const std::string& uploadName,
                             const std::string& ident) {
    const std::string name = platform::path::ToNative(uploadName + "_" + ident + ".bin");
    return platform::path::IsAbsoluteName(uploadName) ? name : platform::path::Join(workFolder, name);
}
