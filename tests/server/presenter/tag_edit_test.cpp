// Cloning and dragging of the tag list's tags on a real document, the drag payload that two
// processes exchange, and the frame's title and tag-total pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/frame_text.h"
#include "server/presenter/tag_clone.h"
#include "server/presenter/tag_drag.h"

namespace {

// Builds a data type with chosen maximums in which the sub-address and shift address can be shown
// or hidden; the address maximum defaults to the full 16-bit range.
DataTypeDef TypeShowing(bool sub, bool shift, WORD maxAddr = 65535, WORD maxSub = 15,
                        WORD maxShift = 7) {
    DataTypeDef type;
    type.Addr.MaxValue = maxAddr;
    type.SubAddr.Visible = sub;
    type.SubAddr.MaxValue = maxSub;
    type.ShiftAddr.Visible = shift;
    type.ShiftAddr.MaxValue = maxShift;
    return type;
}

}  // namespace

// The finest shown field counts: shift address first, then sub-address, then address. At its
// maximum the tag address stays unchanged and nothing carries over, so {10, 15, 2} does not become
// {11, 0, 2}.
TEST(NextCloneAddress, CountsOnTheFinestShownFieldUpToItsMaximum) {
    struct Case {
        const char* what;
        DataTypeDef type;
        bool bound;
        TagAddress from, to;
    };
    // The shift address also stops at 255 when the type allows 65535.
    const Case cases[] = {
        {"address only", TypeShowing(false, false), true, {10, 3, 2}, {11, 3, 2}},
        {"address at its maximum", TypeShowing(false, false, 100), true, {100, 0, 1}, {100, 0, 1}},
        {"sub-address shown", TypeShowing(true, false), true, {10, 3, 2}, {10, 4, 2}},
        {"sub-address at its maximum", TypeShowing(true, false), true, {10, 15, 2}, {10, 15, 2}},
        {"shift address wins", TypeShowing(true, true), true, {10, 3, 2}, {10, 3, 3}},
        {"shift address at its maximum", TypeShowing(true, true), true, {10, 3, 7}, {10, 3, 7}},
        {"shift maximum beyond a byte",
         TypeShowing(false, true, 65535, 15, 65535),
         true,
         {1, 0, 255},
         {1, 0, 255}},
        {"unbound", {}, false, {65534, 0, 1}, {65535, 0, 1}},
        {"unbound at the top", {}, false, {65535, 0, 1}, {65535, 0, 1}},
    };
    // A null type stands for an unbound tag, where the address alone counts, up to 65535.
    for (const Case& c : cases)
        EXPECT_EQ(NextCloneAddress(c.from, c.bound ? &c.type : nullptr), c.to) << c.what;
}

namespace {

// Handles start at 1, so a handle other than zero proves that the tag was published.
class CountingPublisher : public TagPublisher {
public:
    void Publish(OTag& tag) override { tag.TagHandle = ++published; }
    DWORD published = 0;
};

class TagEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        TagTotal.Reset();
        // The publisher is installed for the whole process, not for this document, so it must be
        // in place before tags are added and taken out again afterwards.
        model_services::SetPublisher(&publisher);
        doc = std::make_unique<CDoc>();
        boiler = AddDevice("Boiler");
        doc->Selection = boiler;
        inputs = doc->AddGroupByName("Inputs");
        // Selected again so that both groups are added from the same starting point, the device.
        doc->Selection = boiler;
        outputs = doc->AddGroupByName("Outputs");
    }
    void TearDown() override {
        // The document is destroyed while the publisher is still installed. The publisher is then
        // unset, because it is a member of the fixture and dies with it.
        doc.reset();
        model_services::SetPublisher(nullptr);
        TagTotal.Reset();
    }

    ODevice* AddDevice(const char* name) {
        auto device = std::make_unique<ODevice>();
        device->SetName(name);
        return doc->AppendDevice(std::move(device));
    }
    // The raw pointer is taken before the call because AddTag is handed the owning pointer itself.
    // EXPECT is used since a fatal assertion cannot stand in a function that returns a value.
    OTag* AddTag(OTagGroup& group, const char* name, WORD addr, const DataTypeDef* type) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(name);
        tag->Addr = addr;
        tag->DataTypeDefinition = type;
        OTag* raw = tag.get();
        EXPECT_TRUE(doc->AddTag(tag, group));
        return raw;
    }
    // Returns the encoded bytes for the target and fills in the payload, which the source needs
    // later to decide what to remove.
    std::vector<BYTE> Drag(const std::vector<OTag*>& tags, TagDragPayload* payload) {
        *payload = MakeTagDrag(tags);
        return EncodeTagDrag(*payload);
    }

    CountingPublisher publisher;
    std::unique_ptr<CDoc> doc;
    ODevice* boiler = nullptr;
    OTagGroup* inputs = nullptr;
    OTagGroup* outputs = nullptr;
};

}  // namespace

TEST_F(TagEditTest, CloneGivesUniqueNamesAndNextAddressesAndPublishes) {
    DataTypeDef word = TypeShowing(false, false, 20);
    AddTag(*inputs, "Pump7", 4, &word);
    AddTag(*inputs, "Pump8", 20, &word);
    OTag* top = inputs->FindTag("Pump8");
    LONG total = TagTotal.Get();

    // The clones are made in list order. Pump7 finds Pump8 taken and becomes Pump9 at address 5;
    // Pump8 then finds Pump9 taken by the first clone and becomes Pump10.
    EXPECT_EQ(CloneTags(*doc, *inputs, {inputs->FindTag("Pump7"), top}), 2);
    OTag* nine = inputs->FindTag("Pump9");
    OTag* ten = inputs->FindTag("Pump10");
    ASSERT_NE(nine, nullptr);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(nine->Addr, 5);
    EXPECT_EQ(ten->Addr, 20);  // capped at the data type's maximum
    EXPECT_NE(nine->TagHandle, 0u);
    EXPECT_NE(ten->TagHandle, 0u);
    EXPECT_EQ(TagTotal.Get(), total + 2);
    EXPECT_TRUE(doc->IsModified());
}

TEST_F(TagEditTest, CloneStopsAtTheTagLimit) {
    OTag* tag = AddTag(*inputs, "Level", 1, nullptr);
    // Adds just the difference, so the counter stands at the limit without creating that many
    // tags.
    TagTotal.Add(TagCounter::kLimit - TagTotal.Get());
    // Cleared after the setup, so the flag checked below can come only from CloneTags.
    doc->SetModifiedFlag(false);
    EXPECT_EQ(CloneTags(*doc, *inputs, {tag}), 0);
    EXPECT_EQ(inputs->Tags().size(), 1u);
    EXPECT_FALSE(doc->IsModified());
}

TEST_F(TagEditTest, PayloadRoundTripsAndRefusesCutData) {
    OTag* level = AddTag(*inputs, "Level", 8, nullptr);
    level->Description = "Water level";
    TagDragPayload sent;
    std::vector<BYTE> bytes = Drag({level}, &sent);
    // The process id lets the source tell its own drops from those of another process.
    EXPECT_EQ(sent.SourceProcess, static_cast<uint32_t>(getpid()));

    TagDragPayload got;
    std::vector<std::unique_ptr<OTag>> tags;
    ASSERT_TRUE(DecodeTagDrag(bytes, &got, &tags));
    EXPECT_EQ(got.ProtocolName, sent.ProtocolName);
    EXPECT_EQ(got.DragNumber, sent.DragNumber);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]->Name(), "Level");
    EXPECT_EQ(tags[0]->Description, "Water level");
    EXPECT_EQ(tags[0]->Addr, 8);

    // The cuts run from no data at all to a single missing byte at the end; each must be refused,
    // never decoded in part.
    for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(11), bytes.size() - 1}) {
        std::vector<BYTE> shorter(bytes.begin(), bytes.begin() + cut);
        EXPECT_FALSE(DecodeTagDrag(shorter, &got, &tags)) << cut;
    }
    // A protocol length beyond the data.
    std::vector<BYTE> lying = bytes;
    // Only the length is altered and the remaining bytes stay intact, so the refusal comes from
    // checking it against the data.
    lying[0] = 0xFF;
    EXPECT_FALSE(DecodeTagDrag(lying, &got, &tags));
}

TEST_F(TagEditTest, AMoveDeletesOnlyWhatTheTargetTook) {
    OTag* level = AddTag(*inputs, "Level", 8, nullptr);
    OTag* flow = AddTag(*inputs, "Flow", 10, nullptr);
    AddTag(*outputs, "Flow", 3, nullptr);  // the target has one of the names already
    std::vector<OTag*> dragged = {flow, level};

    // On its own group the drop takes nothing: the originals stay.
    TagDragPayload payload;
    std::vector<BYTE> bytes = Drag(dragged, &payload);
    // The drop is accepted because the protocol fits, yet no name is taken. The answer has to be
    // None even for a move, or the source would delete tags that exist nowhere else.
    TagDropResult own = DropTagPayload(*doc, bytes, *inputs);
    EXPECT_TRUE(own.Accepted);
    EXPECT_TRUE(own.TakenNames.empty());
    EXPECT_EQ(AnswerTagDrop(own, true), DropAnswer::None);
    RecordLocalDrop(payload, own, true);
    EXPECT_TRUE(TagsRemovedAfterDrag(payload, dragged, DropAnswer::None).empty());

    // Into the other group only Level is taken: a foreign source must keep both, this one
    // deletes Level only.
    bytes = Drag(dragged, &payload);
    // Flow is already in the target group, so one of two offered tags is taken. A move is answered
    // with Move only when everything was taken; here it becomes Copy.
    TagDropResult some = DropTagPayload(*doc, bytes, *outputs);
    EXPECT_EQ(some.Offered, 2u);
    EXPECT_EQ(some.TakenNames, std::vector<std::string>{"Level"});
    EXPECT_EQ(AnswerTagDrop(some, true), DropAnswer::Copy);
    RecordLocalDrop(payload, some, true);
    // The recorded report overrides the answer: Copy alone would remove nothing, but the report
    // says that this was a move and that Level was taken.
    EXPECT_EQ(TagsRemovedAfterDrag(payload, dragged, DropAnswer::Copy), std::vector<OTag*>{level});
    // The report is used once.
    EXPECT_TRUE(TagsRemovedAfterDrag(payload, dragged, DropAnswer::Copy).empty());
}

TEST_F(TagEditTest, ACopyKeepsTheOriginalsAndAForeignMoveRemovesAll) {
    OTag* level = AddTag(*inputs, "Level", 8, nullptr);
    TagDragPayload payload;
    std::vector<BYTE> bytes = Drag({level}, &payload);
    TagDropResult taken = DropTagPayload(*doc, bytes, *outputs);
    // The same complete result is answered by what was asked for: Copy for a copy, Move for a
    // move.
    EXPECT_EQ(AnswerTagDrop(taken, false), DropAnswer::Copy);
    EXPECT_EQ(AnswerTagDrop(taken, true), DropAnswer::Move);
    RecordLocalDrop(payload, taken, false);
    EXPECT_TRUE(TagsRemovedAfterDrag(payload, {level}, DropAnswer::Copy).empty());

    // Taken by another process (no report here): its answer decides.
    TagDragPayload foreign = MakeTagDrag({level});
    // Zero is not this process's id, so no local report applies, and only the answer Move removes
    // the originals.
    foreign.SourceProcess = 0;
    EXPECT_EQ(TagsRemovedAfterDrag(foreign, {level}, DropAnswer::Move), std::vector<OTag*>{level});
    EXPECT_TRUE(TagsRemovedAfterDrag(foreign, {level}, DropAnswer::Copy).empty());
    EXPECT_TRUE(TagsRemovedAfterDrag(foreign, {level}, DropAnswer::None).empty());
}

TEST_F(TagEditTest, ADropOfAnotherProtocolIsRefused) {
    OTag* level = AddTag(*inputs, "Level", 8, nullptr);
    TagDragPayload payload = MakeTagDrag({level});
    // Only the protocol name is changed before encoding. The Boiler device was given no driver, so
    // the name does not fit and the drop is refused before a tag is added.
    payload.ProtocolName = "Modbus RTU";
    TagDropResult result = DropTagPayload(*doc, EncodeTagDrag(payload), *outputs);
    EXPECT_FALSE(result.Accepted);
    EXPECT_EQ(AnswerTagDrop(result, true), DropAnswer::None);
    EXPECT_EQ(outputs->FindTag("Level"), nullptr);
}

TEST(FrameText, TitleAndTotalPane) {
    // The title is the last part of the path, or the given fallback when there is no path.
    EXPECT_EQ(DocumentTitleOf("/home/op/plant/demo.scd", "Untitled"), "demo.scd");
    EXPECT_EQ(DocumentTitleOf("", "Untitled"), "Untitled");
    EXPECT_EQ(FrameTitle("demo.scd *", "Tarvex"), "demo.scd * - Tarvex");
    // Without a document title the separator is left out too.
    EXPECT_EQ(FrameTitle("", "Tarvex"), "Tarvex");

    // Update tells whether the pane's text has to be written again. A new pane has no value yet,
    // so even 0 counts as a change; later only a different total does.
    TagTotalPane pane;
    EXPECT_TRUE(pane.Update(0));  // the first write is unconditional
    EXPECT_FALSE(pane.Update(0));
    EXPECT_TRUE(pane.Update(3));
    EXPECT_FALSE(pane.Update(3));
    EXPECT_TRUE(pane.Update(0));
}
