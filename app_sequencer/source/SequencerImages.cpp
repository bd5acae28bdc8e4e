// The run's images: the loader images (LOADER resources or the target's external file) and the
// application file of the current memory location, read on the GUI thread before the run, once for
// all the slots of the run.

#include "app_sequencer/source/Sequencer.h"

#include "platform/file/RegularFileStream.h"
#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

namespace {

// The link tag lies at offset 64: an image that receives it must reach past it.
constexpr std::size_t kLinkTagOffset = 64;
constexpr std::size_t kLinkTagSize = 4;
constexpr std::size_t kTaggedImageMinSize = kLinkTagOffset + kLinkTagSize;

} // namespace

bool CSequencer::ReadWholeFile(const std::string& path, std::vector<uint8_t>& buffer) {
    buffer.clear();
    // Only a plain file, and one whose length the link commands can carry (an int). Whatever was looked
    // at before, the open itself refuses a FIFO or a device put at the name.
    platform::file::RegularFileStream file(path, static_cast<std::size_t>(std::numeric_limits<int>::max()));
    if (!file) {
        return false;
    }
    const uint64_t length = file.Size();
    try {
        buffer.resize(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        buffer.clear();
        return false;
    }
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(length));
    // A file that shrank or failed while it was read: nothing of it is used.
    if (static_cast<uint64_t>(file.gcount()) != length) {
        buffer.clear();
        return false;
    }
    return true;
}

bool CSequencer::LoadLoaderResource(int id, std::vector<uint8_t>& image) const {
    image.clear();
    const auto found = m_LoaderResources.find(id);
    if (found == m_LoaderResources.end() || found->second.data() == nullptr) {
        return false;
    }
    image.assign(found->second.begin(), found->second.end());
    return true;
}

bool CSequencer::ReadLoaderImages(RunImages& images) {
    const bool dunaroSerial = IsDunaroTarget() && !UsesUsb();
    const bool twoStage = NeedsLoaderOfMainLoader() != 0;
    // The images read from the program's LOADER resources, in this order.
    std::vector<LoaderImage> resources;
    if (m_pTarget->GetExtLoader() == 1) {
        const std::string path =
            platform::path::ResolveGiven(m_strWorkFolder, m_pTarget->GetLoaderFile()).string();
        if (m_pTarget->GetLoaderFile().empty() || !ReadWholeFile(path, images.mainLoader)) {
            SeqTraceLevel("Error in Read Loader file\n", "ERROR");
            return false;
        }
        images.loaderFileRead = true;
        if (twoStage) {
            resources.push_back(dunaroSerial ? LoaderImage::UartLoaderOfMain : LoaderImage::LoaderOfMain);
        }
    } else {
        resources.push_back(LoaderImage::Main);
        if (twoStage) {
            resources.push_back(dunaroSerial ? LoaderImage::Fb : LoaderImage::LoaderOfMain);
        }
    }
    // A missing resource, an empty boot image, or a tagged image too short for its tag: the error names
    // where the image came from, and the line after it which resource and why.
    auto fail = [&](LoaderImage kind, const std::string& why) {
        if (images.loaderFileRead && kind == LoaderImage::Main) {
            SeqTraceLevel("Error in Read Loader file\n", "ERROR");
            return false;
        }
        SeqTraceLevel("Error in Read Loader ressource\n", "ERROR");
        const auto [id, key] = ResourceOf(kind);
        if (id <= 0) {
            // No build lacks it: the target itself has none for this stage.
            SeqTraceLevel(
                platform::text::Format("  The target names no loader for this stage (%s=%d)\n", key, id),
                "ERROR");
            return false;
        }
        SeqTraceLevel(platform::text::Format("  Loader %d (%s=%d) %s\n", id, key, id, why.c_str()), "ERROR");
        return false;
    };
    for (const LoaderImage kind : resources) {
        if (!LoadLoaderResource(ResourceOf(kind).first, ImageIn(images, kind))) {
            return fail(kind, "is not in this build's LOADER table");
        }
    }
    if (ImageIn(images, BootImageKind()).empty()) {
        return fail(BootImageKind(), "is empty");
    }
    if (const std::size_t size = ImageIn(images, TaggedImageKind()).size(); size < kTaggedImageMinSize) {
        return fail(TaggedImageKind(),
                    platform::text::Format("holds %zu bytes, too few for the link tag at offset %zu", size,
                                           kLinkTagOffset));
    }
    return true;
}

bool CSequencer::InitSeq(SharedRunImages& shared) {
    SeqTraceLevel("CSequencer::InitSeq ()\n", "CALL");
    // Everything of the previous run goes: nothing below may mix images of two runs.
    DropImages();
    if (m_pTarget == nullptr) {
        SeqTraceLevel("Error in Read Loader ressource\n", "ERROR");
        return false;
    }
    m_nSignatureLength = m_pTarget->GetSignatureLength();
    m_nSignatureReturnLength = m_pTarget->GetSignatureReturn();

    const bool usb = UsesUsb();
    bool result = true;
    if (shared && shared->target == m_pTarget && shared->workFolder == m_strWorkFolder &&
        shared->usb == usb) {
        m_pImages = shared;
    } else {
        auto images = std::make_shared<RunImages>();
        images->target = m_pTarget;
        images->workFolder = m_strWorkFolder;
        images->usb = usb;
        if (!ReadLoaderImages(*images)) {
            return false;
        }
        const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
        if (location != nullptr && !location->GetAppFile().empty()) {
            const std::string path =
                platform::path::ResolveGiven(m_strWorkFolder, location->GetAppFile()).string();
            if (!ReadWholeFile(path, images->appFile)) {
                SeqTraceLevel("Error in Read Application file\n", "ERROR");
                result = false;
            }
        }
        m_pImages = std::move(images);
        // Only images read whole serve the other slots: after a failure each slot reads (and says) again.
        if (result) {
            shared = m_pImages;
        }
    }
    ViewImages();
    SeqTraceLevel("CSequencer::InitSeq ()\n", "END CALL");
    return result;
}

bool CSequencer::InitSeq() {
    SharedRunImages own;
    return InitSeq(own);
}

void CSequencer::DropImages() {
    m_pBootImage = nullptr;
    m_bLoaderFileRead = 0;
    for (std::span<const uint8_t>* view :
         {&m_FbLoader, &m_MainLoader, &m_LoaderOfMainLoader, &m_UartLoaderOfMainLoader, &m_AppFile}) {
        *view = {};
    }
    m_TaggedCopy = {};
    m_pImages.reset();
}

void CSequencer::ViewImages() {
    const RunImages& images = *m_pImages;
    m_FbLoader = images.fbLoader;
    m_MainLoader = images.mainLoader;
    m_LoaderOfMainLoader = images.loaderOfMainLoader;
    m_UartLoaderOfMainLoader = images.uartLoaderOfMainLoader;
    m_AppFile = images.appFile;
    m_bLoaderFileRead = images.loaderFileRead ? 1 : 0;
    // The link tag is the slot's own: the image that takes it is the one copied.
    std::span<const uint8_t>& tagged = ViewOf(TaggedImageKind());
    m_TaggedCopy.assign(tagged.begin(), tagged.end());
    tagged = m_TaggedCopy;
    m_pBootImage = &ViewOf(BootImageKind());
}

std::vector<uint8_t>& CSequencer::ImageIn(RunImages& images, LoaderImage kind) {
    switch (kind) {
    case LoaderImage::Fb:
        return images.fbLoader;
    case LoaderImage::LoaderOfMain:
        return images.loaderOfMainLoader;
    case LoaderImage::UartLoaderOfMain:
        return images.uartLoaderOfMainLoader;
    case LoaderImage::Main:
        break;
    }
    return images.mainLoader;
}

std::pair<int, const char*> CSequencer::ResourceOf(LoaderImage kind) const {
    switch (kind) {
    case LoaderImage::Fb:
        return {m_pTarget->GetFbLoaderId(), "fbloader_id"};
    case LoaderImage::LoaderOfMain:
        return {m_pTarget->GetLoaderOfMainLoaderId(), "loaderofmainloader_id"};
    case LoaderImage::UartLoaderOfMain:
        return {m_pTarget->GetUartLoaderOfMainLoaderId(), "plentryuartloaderofmainloader_id"};
    case LoaderImage::Main:
        break;
    }
    return {m_pTarget->GetMainLoaderId(), "mainloader_id"};
}

std::span<const uint8_t>& CSequencer::ViewOf(LoaderImage kind) {
    switch (kind) {
    case LoaderImage::Fb:
        return m_FbLoader;
    case LoaderImage::LoaderOfMain:
        return m_LoaderOfMainLoader;
    case LoaderImage::UartLoaderOfMain:
        return m_UartLoaderOfMainLoader;
    case LoaderImage::Main:
        break;
    }
    return m_MainLoader;
}

CSequencer::LoaderImage CSequencer::BootImageKind() const {
    if (NeedsLoaderOfMainLoader() == 0) {
        return LoaderImage::Main;
    }
    if (IsDunaroTarget() && !UsesUsb()) {
        // The external loader goes first on its own; the built-in one after the first-stage loader.
        return m_pTarget->GetExtLoader() == 1 ? LoaderImage::Main : LoaderImage::Fb;
    }
    return LoaderImage::LoaderOfMain;
}

CSequencer::LoaderImage CSequencer::TaggedImageKind() const {
    return IsDunaroTarget() && !UsesUsb() ? LoaderImage::Main : BootImageKind();
}

bool CSequencer::IsDunaroTarget() const {
    return m_pTarget != nullptr && m_pTarget->GetTargetType() == TARGET_TYPE_DUNARO;
}

int CSequencer::NeedsLoaderOfMainLoader() const {
    if (m_pTarget == nullptr || m_pTarget->GetTwoStepLoader() == 0) {
        return 0;
    }
    if (!IsDunaroTarget()) {
        return 1;
    }
    if (!UsesUsb()) {
        return 1;
    }
    return m_pTarget->GetExtLoader() == 1 && m_pTarget->GetLoaderMemory() != 0 ? 1 : 0;
}

std::vector<uint8_t>* CSequencer::TaggedImage() {
    return m_pBootImage != nullptr ? &m_TaggedCopy : nullptr;
}

void CSequencer::TagImage(std::vector<uint8_t>& image) const {
    // InitSeq refused images too short to hold the tag.
    if (image.size() >= kTaggedImageMinSize) {
        std::memcpy(image.data() + kLinkTagOffset, LinkTag(), kLinkTagSize);
    }
}

std::vector<uint8_t> CSequencer::MainLoaderForBootRom() const {
    std::vector<uint8_t> image(m_MainLoader.begin(), m_MainLoader.end());
    TagImage(image);
    return image;
}
