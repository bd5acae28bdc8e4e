/*
 * Checks which field values a flash record accepts, how errors are reported, and how records are
 * copied and compared. Most rules live in one table: every row tweaks a valid sample, builds a
 * record of the right kind, validates it and compares both the overall result and the full set of
 * field codes. The remaining tests cover what a single validation cannot show, such as the valid
 * flag across setter calls, derived sizes, copying between records and reserved defaults.
 */
#include "FlashTestRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <variant>

using namespace flashtest;

namespace {

using AnyField = std::variant<FlashBaseField, NorField, NandField, PellixField>;
using Marks = std::set<std::pair<AnyField, FlashFieldCode>>;

// The position in the code array is taken as the enum value, so the arrays have to follow the
// order of their enums. Marks are added to what the set already holds, which lets the codes of the
// base and of the kind be gathered in one set by two calls.
template <class FieldEnum, std::size_t N>
void Collect(Marks& marks, const std::array<FlashFieldCode, N>& codes) {
    for (std::size_t i = 0; i < N; ++i) {
        if (codes[i] != FlashFieldCode::Ok) {
            marks.insert({AnyField(static_cast<FieldEnum>(i)), codes[i]});
        }
    }
}

// Makes a failed comparison readable. The kind is the position in AnyField: 0 for base, 1 for NOR,
// 2 for NAND and 3 for Pellix; the field is the number within that enum, since the enums have no
// printable names here.
std::string Describe(const Marks& marks) {
    std::string s;
    for (const auto& [field, code] : marks) {
        s += "{kind " + std::to_string(field.index()) + " field " +
             std::to_string(std::visit([](auto f) { return static_cast<int>(f); }, field)) + " " +
             FlashFieldCodeName(code) + "} ";
    }
    return s;
}

// Wraps the enum value in the variant by its type, so fields of different enums stay distinct even
// when their numbers are equal.
constexpr auto C = [](auto field, FlashFieldCode code) {
    return std::pair<AnyField, FlashFieldCode>{field, code};
};
using FC = FlashFieldCode;
using B = FlashBaseField;

// One row of the rule table. The marks are the complete expected set, so an extra code on an
// untouched field fails the row just as a missing one does.
struct Case {
    const char* what;
    MemoryType kind;
    std::function<void(FlashValues&)> tweak;
    FlashFieldId result;
    Marks marks;
};

} // namespace

TEST(FlashValidation, DefaultRecordIsInvalid) {
    // A plain base record is enough here, because the rules under test belong to the base class
    // and need no kind.
    CFlash r;
    EXPECT_FALSE(r.IsValid());
    EXPECT_EQ(r.GetDbIndex(), -1);
    // Several stands for more than one error; a single error would be reported as the field
    // itself.
    EXPECT_EQ(r.Validate(), FlashFieldId::Several);
    EXPECT_FALSE(r.IsValid());
    Marks marks;
    Collect<B>(marks, r.BaseCodes());
    // DeviceId0 0xFFFF and ManufId 0xFFFF pass; every required value is missing.
    EXPECT_EQ(marks, (Marks{C(B::MemType, FC::WrongRange), C(B::FlashType, FC::WrongRange),
                            C(B::FlashName, FC::IsNull), C(B::DataWidth, FC::WrongRange),
                            C(B::NbBlock, FC::IsNull), C(B::BlockSize, FC::IsNull),
                            C(B::BufferSize, FC::IsNull), C(B::EraseBlockTime, FC::IsNull),
                            C(B::WriteBuffTime, FC::IsNull), C(B::ReadBusyTime, FC::IsNull)}))
        << Describe(marks);
    // The group counts add up to the ten marks above: three for identity (memory type, flash type,
    // name), four for capacity (width, block count, block size, buffer) and three for timings.
    EXPECT_EQ(r.GetIdentityErrors(), 3);
    EXPECT_EQ(r.GetCapacityErrors(), 4);
    EXPECT_EQ(r.GetTimingErrors(), 3);
}

// The unchanged samples come first. If a baseline row fails, the rows of that kind below it say
// little, because their errors may not come from the tweak.
TEST(FlashValidation, RulesAsATableOfTweaks) {
    using N = NorField;
    using D = NandField;
    using P = PellixField;
    const MemoryType nor = MemoryType::Nor;
    const MemoryType nand = MemoryType::Nand;
    const MemoryType pellix = MemoryType::Pellix;
    // Result and marks are separate views and need not agree in number. A rule that relates two
    // fields may mark both but count once: NAND spare 32 marks PageSize and SpareSize, yet the
    // result is SpareSize. The reverse occurs too: NOR width 4 leaves one mark, but two checks
    // reject it, so the result is Several. Timings without a named code are reached by a cast, as
    // with FirstEbiTiming + 1 for the read access time.
    const Case cases[] = {
        {"NOR baseline", nor, [](FlashValues&) {}, FlashFieldId::Valid, {}},
        {"NAND baseline", nand, [](FlashValues&) {}, FlashFieldId::Valid, {}},
        {"Pellix baseline", pellix, [](FlashValues&) {}, FlashFieldId::Valid, {}},
        // Identity.
        {"MemType 0", nor, [](FlashValues& v) { v.identity.MemType = 0; }, FlashFieldId::MemType,
         {C(B::MemType, FC::WrongRange)}},
        {"MemType 4", nand, [](FlashValues& v) { v.identity.MemType = 4; }, FlashFieldId::MemType,
         {C(B::MemType, FC::WrongRange)}},
        {"FlashType 7", nor, [](FlashValues& v) { v.identity.FlashType = 7; }, FlashFieldId::FlashType,
         {C(B::FlashType, FC::WrongRange)}},
        {"FlashType 5 on NOR", nor, [](FlashValues& v) { v.identity.FlashType = 5; }, FlashFieldId::FlashType,
         {C(B::FlashType, FC::Compatibility)}},
        {"FlashType 3 on NAND", nand, [](FlashValues& v) { v.identity.FlashType = 3; }, FlashFieldId::FlashType,
         {C(B::FlashType, FC::Compatibility)}},
        {"FlashType 4 on Pellix", pellix, [](FlashValues& v) { v.identity.FlashType = 4; },
         FlashFieldId::FlashType, {C(B::FlashType, FC::Compatibility)}},
        {"ManufId 0", nor, [](FlashValues& v) { v.identity.ManufId = 0; }, FlashFieldId::ManufId,
         {C(B::ManufId, FC::IsNull)}},
        {"DeviceId0 0", nor, [](FlashValues& v) { v.identity.DeviceId0 = 0; }, FlashFieldId::DeviceId0,
         {C(B::DeviceId0, FC::IsNull)}},
        {"DeviceId0 0x00FF", nor, [](FlashValues& v) { v.identity.DeviceId0 = 0x00FF; }, FlashFieldId::DeviceId0,
         {C(B::DeviceId0, FC::Is0xFF)}},
        {"DeviceId0 0xFFFF", nor, [](FlashValues& v) { v.identity.DeviceId0 = 0xFFFF; }, FlashFieldId::Valid, {}},
        {"FlashName empty", nand, [](FlashValues& v) { v.identity.FlashName.clear(); }, FlashFieldId::FlashName,
         {C(B::FlashName, FC::IsNull)}},
        {"FlashName of 20", nand, [](FlashValues& v) { v.identity.FlashName = std::string(20, 'N'); },
         FlashFieldId::Valid, {}},
        {"FlashName of 21", nand, [](FlashValues& v) { v.identity.FlashName = std::string(21, 'N'); },
         FlashFieldId::FlashName, {C(B::FlashName, FC::TooBig)}},
        {"FlashName with a blank", nand, [](FlashValues& v) { v.identity.FlashName = "ORV N08A"; },
         FlashFieldId::FlashName, {C(B::FlashName, FC::Compatibility)}},
        {"FlashName with a comma", nand, [](FlashValues& v) { v.identity.FlashName = "ORV,N08A"; },
         FlashFieldId::FlashName, {C(B::FlashName, FC::Compatibility)}},
        {"two identity errors", nor,
         [](FlashValues& v) {
             // Both faults lie in the identity group, which shows that Several does not require
             // errors in different groups.
             v.identity.ManufId = 0;
             v.identity.DeviceId0 = 0;
         },
         FlashFieldId::Several, {C(B::ManufId, FC::IsNull), C(B::DeviceId0, FC::IsNull)}},
        // Capacity (on NAND, whose array size has no further rule).
        {"BlockSize 48", nand, [](FlashValues& v) { v.capacity.BlockSize = 48; }, FlashFieldId::BlockSize,
         {C(B::BlockSize, FC::Compatibility)}},
        {"BlockSize 8192", nand, [](FlashValues& v) { v.capacity.BlockSize = 8192; }, FlashFieldId::Valid, {}},
        {"BlockSize 8193", nand, [](FlashValues& v) { v.capacity.BlockSize = 8193; }, FlashFieldId::BlockSize,
         {C(B::BlockSize, FC::TooBig)}},
        {"BlockSize 15", nand, [](FlashValues& v) { v.capacity.BlockSize = 15; }, FlashFieldId::BlockSize,
         {C(B::BlockSize, FC::TooSmall)}},
        {"NbBlock 16", nand, [](FlashValues& v) { v.capacity.NbBlock = 16; }, FlashFieldId::Valid, {}},
        {"NbBlock 8192", nand, [](FlashValues& v) { v.capacity.NbBlock = 8192; }, FlashFieldId::Valid, {}},
        {"NbBlock 15", nand, [](FlashValues& v) { v.capacity.NbBlock = 15; }, FlashFieldId::NbBlock,
         {C(B::NbBlock, FC::TooSmall)}},
        {"NbBlock 8193", nand, [](FlashValues& v) { v.capacity.NbBlock = 8193; }, FlashFieldId::NbBlock,
         {C(B::NbBlock, FC::TooBig)}},
        {"NbBlock 0", nand, [](FlashValues& v) { v.capacity.NbBlock = 0; }, FlashFieldId::NbBlock,
         {C(B::NbBlock, FC::IsNull)}},
        {"NAND NbBlock 1000", nand, [](FlashValues& v) { v.capacity.NbBlock = 1000; }, FlashFieldId::NbBlock,
         {C(B::NbBlock, FC::Compatibility)}},
        {"NOR NbBlock 1000", nor,
         [](FlashValues& v) {
             // NAND and Pellix refuse 1000 blocks because of the count itself, while NOR accepts
             // it. The parameter blocks are removed and the block size raised so that no array
             // size rule gets in the way of showing this.
             v.capacity.NbBlock = 1000;
             v.capacity.BlockSize = 1024;
             v.nor.NbTopParamBlock = 0;
             v.nor.ParamBlockSize = 0;
         },
         FlashFieldId::Valid, {}},
        {"Pellix NbBlock 1000", pellix, [](FlashValues& v) { v.capacity.NbBlock = 1000; }, FlashFieldId::NbBlock,
         {C(B::NbBlock, FC::Compatibility)}},
        {"CacheMode 3", nand, [](FlashValues& v) { v.capacity.CacheMode = 3; }, FlashFieldId::CacheMode,
         {C(B::CacheMode, FC::Compatibility)}},
        {"CacheMode 7", nand, [](FlashValues& v) { v.capacity.CacheMode = 7; }, FlashFieldId::CacheMode,
         {C(B::CacheMode, FC::TooBig)}},
        {"BufferSize 0", nand, [](FlashValues& v) { v.capacity.BufferSize = 0; }, FlashFieldId::BufferSize,
         {C(B::BufferSize, FC::IsNull)}},
        {"NAND DataWidth 3", nand, [](FlashValues& v) { v.capacity.DataWidth = 3; }, FlashFieldId::Several,
         {C(B::DataWidth, FC::NotSupported)}},
        // Timings.
        {"EraseBlockTime 0", nor, [](FlashValues& v) { v.timings.EraseBlockTime = 0; },
         FlashFieldId::EraseBlockTime, {C(B::EraseBlockTime, FC::IsNull)}},
        {"WriteBuffTime 0", nor, [](FlashValues& v) { v.timings.WriteBuffTime = 0; }, FlashFieldId::WriteBuffTime,
         {C(B::WriteBuffTime, FC::IsNull)}},
        {"ReadBusyTime 0", nor, [](FlashValues& v) { v.timings.ReadBusyTime = 0; }, FlashFieldId::ReadBusyTime,
         {C(B::ReadBusyTime, FC::IsNull)}},
        // NOR.
        {"NOR DataWidth 1", nor, [](FlashValues& v) { v.capacity.DataWidth = 1; }, FlashFieldId::DataWidth,
         {C(B::DataWidth, FC::NotSupported)}},
        {"NOR DataWidth 4 counts twice", nor, [](FlashValues& v) { v.capacity.DataWidth = 4; },
         FlashFieldId::Several, {C(B::DataWidth, FC::NotSupported)}},
        {"NOR 3 top blocks", nor, [](FlashValues& v) { v.nor.NbTopParamBlock = 3; }, FlashFieldId::Several,
         {C(B::NbBlock, FC::Compatibility), C(B::BlockSize, FC::Compatibility),
          C(N::NbTopParamBlock, FC::Compatibility), C(N::NbBottomParamBlock, FC::Compatibility),
          C(N::ParamBlockSize, FC::Compatibility)}},
        {"NOR 33 top blocks, consistent array", nor,
         [](FlashValues& v) {
             // The sizes are chosen to isolate the limit on the count: 31 * 16 K + 33 * 16 K =
             // 1024 K words, so the array remains consistent and the 33 is the sole complaint.
             // Changing the 3 top blocks row's figure to 33 alone would have marked five fields.
             v.capacity.NbBlock = 31;
             v.capacity.BlockSize = 16;
             v.nor.NbTopParamBlock = 33;
         },
         FlashFieldId::NbTopParamBlock, {C(N::NbTopParamBlock, FC::TooBig)}},
        {"NOR parameter block size 12", nor,
         [](FlashValues& v) {
             // Without top blocks the main array needs all 256 blocks to reach the size of the
             // baseline. The odd parameter block size still counts although no parameter block
             // uses it, and it brings a mark on NbBlock with it.
             v.capacity.NbBlock = 256;
             v.nor.NbTopParamBlock = 0;
             v.nor.ParamBlockSize = 12;
         },
         FlashFieldId::Several, {C(B::NbBlock, FC::Compatibility), C(N::ParamBlockSize, FC::Compatibility)}},
        {"NOR program offset 1 with AMD set", nor,
         [](FlashValues& v) {
             // Offset 1 is a known value that does not suit this command set, hence Compatibility.
             // The next row uses offset 2, which is refused as a value and gives NotSupported.
             v.identity.FlashType = 2;
             v.nor.CdeProgOffset = 1;
         },
         FlashFieldId::CdeProgOffset, {C(N::CdeProgOffset, FC::Compatibility)}},
        {"NOR program offset 2", nor, [](FlashValues& v) { v.nor.CdeProgOffset = 2; }, FlashFieldId::CdeProgOffset,
         {C(N::CdeProgOffset, FC::NotSupported)}},
        {"NOR MuxState 2", nor, [](FlashValues& v) { v.nor.MuxState = 2; }, FlashFieldId::MuxState,
         {C(N::MuxState, FC::NotSupported)}},
        {"NOR read setup 0", nor, [](FlashValues& v) { v.nor.Ebi.EbiReadSetupTime = 0; },
         FlashFieldId::EbiReadSetupTime, {C(N::FirstEbiTiming, FC::IsNull)}},
        {"NOR write-to-write 0", nor, [](FlashValues& v) { v.nor.Ebi.EbiWrite2WriteTurnATime = 0; },
         FlashFieldId::EbiWrite2WriteTurnATime, {C(static_cast<N>(14), FC::IsNull)}},
        {"NOR hold and write setup may be 0", nor,
         [](FlashValues& v) {
             // These three may be zero together, in contrast to the two rows above, where a zero
             // read setup or write-to-write time is an error.
             v.nor.Ebi.EbiReadHoldTime = 0;
             v.nor.Ebi.EbiWriteSetupTime = 0;
             v.nor.Ebi.EbiWriteHoldTime = 0;
         },
         FlashFieldId::Valid, {}},
        // NAND.
        {"NAND spare 32 for pages of 2048", nand, [](FlashValues& v) { v.nand.SpareSize = 32; },
         FlashFieldId::SpareSize, {C(D::PageSize, FC::Compatibility), C(D::SpareSize, FC::Compatibility)}},
        {"NAND pages of 4096 without ECC", nand,
         [](FlashValues& v) {
             // The spare area grows with the page, 128 for 4096 as 64 for 2048, so the size pair
             // is accepted and the absence of ECC is left as the one error. It marks both fields
             // it relates, and the result names EmbeddedEcc.
             v.nand.PageSize = 4096;
             v.nand.SpareSize = 128;
         },
         FlashFieldId::EmbeddedEcc, {C(D::PageSize, FC::Compatibility), C(D::EmbeddedEcc, FC::Compatibility)}},
        {"NAND pages of 4096 with ECC", nand,
         [](FlashValues& v) {
             v.nand.PageSize = 4096;
             v.nand.SpareSize = 128;
             // This flag is the one difference from the row before, so it alone turns the record
             // valid.
             v.nand.EmbeddedEcc = 1;
         },
         FlashFieldId::Valid, {}},
        {"NAND ECC 2", nand, [](FlashValues& v) { v.nand.EmbeddedEcc = 2; }, FlashFieldId::EmbeddedEcc,
         {C(D::EmbeddedEcc, FC::NotSupported)}},
        {"NAND page 1024", nand, [](FlashValues& v) { v.nand.PageSize = 1024; }, FlashFieldId::PageSize,
         {C(D::PageSize, FC::Compatibility)}},
        {"NAND page 256", nand, [](FlashValues& v) { v.nand.PageSize = 256; }, FlashFieldId::PageSize,
         {C(D::PageSize, FC::TooSmall)}},
        {"NAND page 8192", nand, [](FlashValues& v) { v.nand.PageSize = 8192; }, FlashFieldId::Several,
         {C(D::PageSize, FC::Compatibility), C(D::EmbeddedEcc, FC::Compatibility)}},
        {"NAND spare 0", nand, [](FlashValues& v) { v.nand.SpareSize = 0; }, FlashFieldId::SpareSize,
         {C(D::SpareSize, FC::IsNull)}},
        {"NAND second position 65", nand, [](FlashValues& v) { v.nand.PosBBI2 = 65; }, FlashFieldId::PosBBI2,
         {C(D::PosBBI2, FC::Compatibility)}},
        {"NAND second position 64", nand, [](FlashValues& v) { v.nand.PosBBI2 = 64; }, FlashFieldId::Valid, {}},
        {"NAND first position 255", nand, [](FlashValues& v) { v.nand.PosBBI1 = 255; }, FlashFieldId::PosBBI1,
         {C(D::PosBBI1, FC::Compatibility)}},
        // Pellix.
        {"Pellix DataWidth 1", pellix, [](FlashValues& v) { v.capacity.DataWidth = 1; }, FlashFieldId::DataWidth,
         {C(B::DataWidth, FC::NotSupported)}},
        {"Pellix MuxState 2", pellix, [](FlashValues& v) { v.pellix.MuxState = 2; }, FlashFieldId::MuxState,
         {C(P::MuxState, FC::NotSupported)}},
        {"Pellix spare 32", pellix, [](FlashValues& v) { v.pellix.SpareSize = 32; }, FlashFieldId::SpareSize,
         {C(P::PageSize, FC::Compatibility), C(P::SpareSize, FC::Compatibility)}},
        {"Pellix page 4097", pellix, [](FlashValues& v) { v.pellix.PageSize = 4097; }, FlashFieldId::PageSize,
         {C(P::PageSize, FC::TooBig)}},
        {"Pellix pages of 4096 need no ECC", pellix,
         [](FlashValues& v) {
             // The same sizes as in the NAND rows pass here with no ECC setting, so the ECC rule
             // must stay with the NAND kind.
             v.pellix.PageSize = 4096;
             v.pellix.SpareSize = 128;
         },
         FlashFieldId::Valid, {}},
        {"Pellix first position 65", pellix, [](FlashValues& v) { v.pellix.PosBBI1 = 65; }, FlashFieldId::PosBBI1,
         {C(P::PosBBI1, FC::Compatibility)}},
        {"Pellix read access 0", pellix, [](FlashValues& v) { v.pellix.Ebi.EbiReadAccessTime = 0; },
         FlashFieldId::EbiReadAccessTime, {C(static_cast<P>(static_cast<int>(P::FirstEbiTiming) + 1), FC::IsNull)}},
    };

    for (const Case& c : cases) {
        // Builds fresh values for every row, so a tweak cannot leak into the next one.
        FlashValues v = c.kind == MemoryType::Nor    ? NorValues()
                        : c.kind == MemoryType::Nand ? NandValues()
                                                     : PellixValues();
        c.tweak(v);
        Marks marks;
        FlashFieldId result{};
        // The branches repeat the same steps because each kind has its own class and its own field
        // enum for Codes, while BaseCodes is common to all three.
        if (c.kind == MemoryType::Nor) {
            auto r = MakeNor(v);
            // The setters have already validated while the record was being filled. Validate must
            // start its counts afresh, or a single error would add up over the runs and come back
            // as Several.
            result = r->Validate();
            // The flag and the returned result have to tell the same story after a full
            // validation.
            EXPECT_EQ(r->IsValid(), result == FlashFieldId::Valid) << c.what;
            Collect<B>(marks, r->BaseCodes());
            Collect<N>(marks, r->Codes());
        } else if (c.kind == MemoryType::Nand) {
            auto r = MakeNand(v);
            result = r->Validate();
            EXPECT_EQ(r->IsValid(), result == FlashFieldId::Valid) << c.what;
            Collect<B>(marks, r->BaseCodes());
            Collect<D>(marks, r->Codes());
        } else {
            auto r = MakePellix(v);
            result = r->Validate();
            EXPECT_EQ(r->IsValid(), result == FlashFieldId::Valid) << c.what;
            Collect<B>(marks, r->BaseCodes());
            Collect<P>(marks, r->Codes());
        }
        // These are EXPECT checks, so a failing row does not stop the loop; the row's text in the
        // message tells which one it was.
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(marks, c.marks) << c.what << ": " << Describe(marks);
    }
}

TEST(FlashValidation, GroupSettersValidateTheirGroupOnly) {
    auto r = MakeNor(NorValues());
    // Stops the test if the sample is already invalid, since the later checks of the flag falling
    // and rising would prove nothing.
    ASSERT_TRUE(r->IsValid());
    FlashTimings t = r->Timings();
    t.EraseBlockTime = 0;
    // The setter takes the faulty value and reports it in its return value instead of refusing the
    // call, and it clears the valid flag at once.
    EXPECT_EQ(r->SetTimings(t), FlashFieldId::EraseBlockTime);
    EXPECT_FALSE(r->IsValid());
    // Setting a correct group never makes the record valid again; a full validation does.
    t.EraseBlockTime = 800;
    // The result speaks for the timings group alone, so Valid here goes together with a record
    // that is still marked invalid. Callers that repair a group have to call Validate afterwards.
    EXPECT_EQ(r->SetTimings(t), FlashFieldId::Valid);
    EXPECT_FALSE(r->IsValid());
    EXPECT_EQ(r->Validate(), FlashFieldId::Valid);
    EXPECT_TRUE(r->IsValid());
}

TEST(FlashValidation, BlockSizeInBytesIsWorkedOutWithoutOverflow) {
    FlashValues v = NorValues();
    auto r = MakeNor(v);
    EXPECT_EQ(r->GetBlockSizeBytes(), 131072u); // 64 K words of 2 bytes

    // A faulty width and block size still give the low 32 bits of the true product.
    v.capacity.DataWidth = 255;
    v.capacity.BlockSize = 65535;
    r = MakeNor(v);
    // The first factor is widened to 64 bits so that the expected product is formed in full before
    // the cast cuts it down.
    EXPECT_EQ(r->GetBlockSizeBytes(), static_cast<uint32_t>(uint64_t{65535} * 255 * 1024));
    // The size is still worked out for a faulty record, so a value from GetBlockSizeBytes does not
    // imply that the record is valid.
    EXPECT_FALSE(r->IsValid());
}

// Follows one derived field through three parameter sets on the same record. The capacity does not
// change, so the block stays at 131072 bytes and the page size alone decides the outcome.
TEST(FlashValidation, PellixPagesPerBlockFollowEveryFullValidation) {
    FlashValues v = PellixValues();
    auto r = MakePellix(v);
    EXPECT_EQ(r->Pellix().PgsPerBlkForSLC, 64u); // 131072 / 2048

    // A value that differs from both right answers, 64 and 32, would be noticed if the setter
    // copied it.
    v.pellix.PgsPerBlkForSLC = 999; // the setter ignores it
    v.pellix.PageSize = 4096;
    v.pellix.SpareSize = 128;
    EXPECT_EQ(r->SetPellixParams(v.pellix), FlashFieldId::Valid);
    // The larger page halves the count: 131072 / 4096 = 32.
    EXPECT_EQ(r->Pellix().PgsPerBlkForSLC, 32u);

    v.pellix.PageSize = 1000; // faulty: left as it was
    EXPECT_EQ(r->SetPellixParams(v.pellix), FlashFieldId::PageSize);
    // 32 is the count from the last accepted page size, so after a failed call this field and
    // PageSize no longer belong together. Check the result before using it.
    EXPECT_EQ(r->Pellix().PgsPerBlkForSLC, 32u);
}

// Separates what belongs to the data of a record from what belongs to its place in the database,
// and shows which validation each way of copying runs.
TEST(FlashValidation, CopyAssignAndCompare) {
    auto held = MakeNand(NandValues());
    // Any index other than the default -1 will do; it makes visible whether the copy takes it
    // over.
    held->SetDbIndex(7);

    CNandFlash copy(*held);
    // The copy is not held by the database, so it starts without an index. Equality has to leave
    // the index out, or the next check would fail.
    EXPECT_EQ(copy.GetDbIndex(), -1);
    EXPECT_TRUE(copy == *held);
    EXPECT_TRUE(copy.IsValid()); // the copy ran the base validation

    FlashValues v = NandValues();
    // An error in the NAND part leaves the base fields equal, so the comparison below can differ
    // only if it looks at the parameters of the kind.
    v.nand.SpareSize = 32;
    auto other = MakeNand(v);
    EXPECT_FALSE(*other == *held);
    copy = *other; // assignment runs the full validation of the kind
    EXPECT_FALSE(copy.IsValid());
    // The code for the spare area is present in the target after the assignment, where the earlier
    // copy had been valid.
    EXPECT_EQ(copy.Code(NandField::SpareSize), FlashFieldCode::Compatibility);
    EXPECT_TRUE(copy == *other);

    // From a base record: the kind part at its defaults.
    CNandFlash fromBase(static_cast<const CFlash&>(*held));
    // The cast selects construction from the base type, which carries no NAND parameters even
    // though the object behind the reference has them.
    EXPECT_EQ(fromBase.Nand(), NandParams{});
    EXPECT_EQ(fromBase.Identity(), held->Identity());

    // The key ignores the memory type and DeviceId4.
    v = NandValues();
    // Both values differ from those of the held record, so a key that included either of them
    // would not match.
    v.identity.DeviceId4 = 0x1234;
    v.identity.MemType = 3;
    EXPECT_TRUE(MakeNand(v)->SameKey(*held));
    // The earlier two changes are still in place and did not break the match, so this field alone
    // makes the keys differ.
    v.identity.DeviceId2 = 0x16;
    EXPECT_FALSE(MakeNand(v)->SameKey(*held));
}

TEST(FlashValidation, PellixReservedFieldsKeepTheirDefaults) {
    auto r = MakePellix(PellixValues());
    // The reference points into the record, so r has to stay alive for as long as res is used.
    const PellixReserved& res = r->Reserved();
    EXPECT_EQ(res.Reserved29, 2);
    EXPECT_EQ(res.Reserved34, 8);
    // Compares the whole structure, which covers the reserved fields not named above. Filling the
    // ordinary parameters must leave them alone, since the values 2 and 8 also appear in the
    // embedded Pellix record.
    EXPECT_EQ(res, PellixReserved{});
    // The clone has to keep the concrete kind instead of being reduced to a base record.
    EXPECT_EQ(r->Clone()->Kind(), MemoryType::Pellix);
}
