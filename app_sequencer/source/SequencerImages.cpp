// The run's images: the loader images (LOADER resources or the target's external file) and the
// application file of the current memory location, read on the GUI thread before the run.

#include "app_sequencer/source/Sequencer.h"

#include "platform/path/Path.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

// The link tag lies at offset 64: an image that receives it must reach past it.
constexpr std::size_t kLinkTagOffset = 64;
constexpr std::size_t kLinkTagSize = 4;
constexpr std::size_t kTaggedImageMinSize = kLinkTagOffset + kLinkTagSize;

} // namespace

bool CSequencer::ReadWholeFile(const std::string& path, std::vector<uint8_t>& buffer) {
    buffer.clear();
    // Only a plain file, and one whose length the link commands can carry (an int).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    const uintmax_t length = std::filesystem::file_size(path, ec);
    if (ec || length > static_cast<uintmax_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    try {
        buffer.resize(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        buffer.clear();
        return false;
    }
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(length));
    // A file that shrank or failed while it was read: nothing of it is used.
    if (static_cast<uintmax_t>(file.gcount()) != length) {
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

bool CSequencer::InitSeq() {
    SeqTraceLevel("CSequencer::InitSeq ()\n", "CALL");
    bool result = true;
    // Everything of the previous run goes: nothing below may mix images of two runs.
    m_FbLoader.clear();
    m_MainLoader.clear();
    m_LoaderOfMainLoader.clear();
    m_UartLoaderOfMainLoader.clear();
    m_AppFile.clear();
    m_pBootImage = nullptr;
    m_bLoaderFileRead = 0;
    if (m_pTarget == nullptr) {
        SeqTraceLevel("Error in Read Loader ressource\n", "ERROR");
        return false;
    }
    m_nSignatureLength = m_pTarget->GetSignatureLength();
    m_nSignatureReturnLength = m_pTarget->GetSignatureReturn();

    const bool dunaroSerial = IsDunaroTarget() && m_bUsbSelected != 1;
    bool resourceRead = true;
    bool externalFile = false;
    if (m_pTarget->GetExtLoader() == 1) {
        externalFile = true;
        const std::string path =
            platform::path::Resolve(m_strWorkFolder, m_pTarget->GetLoaderFile()).string();
        if (m_pTarget->GetLoaderFile().empty() || !ReadWholeFile(path, m_MainLoader)) {
            SeqTraceLevel("Error in Read Loader file\n", "ERROR");
            return false;
        }
        m_pBootImage = &m_MainLoader;
        m_bLoaderFileRead = 1;
        if (NeedsLoaderOfMainLoader() != 0) {
            if (dunaroSerial) {
                resourceRead =
                    LoadLoaderResource(m_pTarget->GetUartLoaderOfMainLoaderId(), m_UartLoaderOfMainLoader);
            } else {
                resourceRead = LoadLoaderResource(m_pTarget->GetLoaderOfMainLoaderId(), m_LoaderOfMainLoader);
                m_pBootImage = &m_LoaderOfMainLoader;
            }
        }
    } else {
        resourceRead = LoadLoaderResource(m_pTarget->GetMainLoaderId(), m_MainLoader);
        m_pBootImage = &m_MainLoader;
        if (resourceRead && NeedsLoaderOfMainLoader() != 0) {
            if (dunaroSerial) {
                resourceRead = LoadLoaderResource(m_pTarget->GetFbLoaderId(), m_FbLoader);
                m_pBootImage = &m_FbLoader;
            } else {
                resourceRead = LoadLoaderResource(m_pTarget->GetLoaderOfMainLoaderId(), m_LoaderOfMainLoader);
                m_pBootImage = &m_LoaderOfMainLoader;
            }
        }
    }
    // A missing resource, an empty boot image, or a tagged image too short for its tag: the error names
    // where the image came from.
    auto fail = [&](const std::vector<uint8_t>* image) {
        const bool fromFile = externalFile && image == &m_MainLoader;
        SeqTraceLevel(fromFile ? "Error in Read Loader file\n" : "Error in Read Loader ressource\n", "ERROR");
        m_pBootImage = nullptr;
        return false;
    };
    if (!resourceRead) {
        return fail(nullptr);
    }
    if (m_pBootImage == nullptr || m_pBootImage->empty()) {
        return fail(m_pBootImage);
    }
    if (const std::vector<uint8_t>* tagged = TaggedImage();
        tagged == nullptr || tagged->size() < kTaggedImageMinSize) {
        return fail(tagged);
    }

    const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
    if (location != nullptr && !location->GetAppFile().empty()) {
        const std::string path = platform::path::Resolve(m_strWorkFolder, location->GetAppFile()).string();
        if (!ReadWholeFile(path, m_AppFile)) {
            SeqTraceLevel("Error in Read Application file\n", "ERROR");
            result = false;
        }
    }
    SeqTraceLevel("CSequencer::InitSeq ()\n", "END CALL");
    return result;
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
    if (m_bUsbSelected != 1) {
        return 1;
    }
    return m_pTarget->GetExtLoader() == 1 && m_pTarget->GetLoaderMemory() != 0 ? 1 : 0;
}

std::vector<uint8_t>* CSequencer::TaggedImage() {
    if (IsDunaroTarget() && m_bUsbSelected != 1) {
        return &m_MainLoader;
    }
    return m_pBootImage;
}

void CSequencer::TagImage(std::vector<uint8_t>& image) const {
    // InitSeq refused images too short to hold the tag.
    if (image.size() >= kTaggedImageMinSize) {
        std::memcpy(image.data() + kLinkTagOffset, LinkTag(), kLinkTagSize);
    }
}

std::vector<uint8_t> CSequencer::MainLoaderForBootRom() const {
    std::vector<uint8_t> image = m_MainLoader;
    TagImage(image);
    return image;
}
