/*
 * Looks a flash part up by its exact name in the built-in database and gathers its identity and
 * parameter records into one FlashPart.
 */
#include "phonesim/core/FlashParts.h"

#include "dll_flashdb/source/BuiltinFlashTable.h"
#include "dll_flashdb/source/FlashDatabase.h"

namespace phonesim {

// The first entry with the name decides: if the database has no embedded parameters for it, the
// answer is none and no later entry is tried.
std::optional<FlashPart> FlashPartFromDatabase(std::string_view name) {
    const CFlashDatabase& db = BuiltinFlashDatabase();
    for (int i = 0; i < db.GetFlashCount(); ++i) {
        const CFlash* flash = db.GetFlash(i);
        if (flash == nullptr || flash->GetFlashName() != name) {
            continue;
        }
        const FlashIdentity& identity = flash->Identity();
        FlashPart part;
        part.name = identity.FlashName;
        // Must be set before GetEmbeddedParameters, which looks the records up by this id and not
        // by the entry found above.
        part.id = {identity.MemType,   0,
                   identity.ManufId,   identity.DeviceId0,
                   identity.DeviceId1, identity.DeviceId2,
                   identity.DeviceId3};
        FlashCommonParams common{};
        NorFlashParams nor{};
        NandFlashParams nand{};
        PellixFlashParams pellix{};
        if (!db.GetEmbeddedParameters(part.id, common, nor, nand, pellix)) {
            return std::nullopt;
        }
        part.dataWidth = common.DataWidth;
        part.nbBlock = common.NbBlock;
        part.blockKWords = common.BlockSize;
        part.blockSizeBytes = common.BlockSizeBytes;
        part.bufferSize = common.BufferSize;
        part.eraseBlockTimeMs = common.EraseBlockTime;
        part.writeBuffTimeUs = common.WriteBuffTime;
        // Only the record of the part's own type is copied, and the fields of the other types keep
        // their FlashPart defaults: a NAND part gets a page size but no parameter blocks, a NOR
        // part the reverse.
        switch (static_cast<MemoryType>(identity.MemType)) {
        case MemoryType::Nor:
            part.topParamBlocks = nor.NbTopParamBlock;
            part.bottomParamBlocks = nor.NbBottomParamBlock;
            part.paramBlockKWords = nor.ParamBlockSize;
            break;
        case MemoryType::Nand:
            part.pageSize = nand.PageSize;
            part.spareSize = nand.SpareSize;
            part.badBlockInfoPos = nand.PosBBI1;
            break;
        case MemoryType::Pellix:
            part.pageSize = pellix.PageSize;
            part.spareSize = pellix.SpareSize;
            part.badBlockInfoPos = pellix.PosBBI1;
            break;
        default:
            break;
        }
        return part;
    }
    return std::nullopt;
}

} // namespace phonesim
