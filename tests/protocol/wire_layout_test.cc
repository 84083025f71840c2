// The hand-written wire layouts against the descriptors the schema files compile to.

#include "protocol/wire_layout.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wire_format.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/decode.h"

namespace tarnwell::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;

// Appends d first and then its nested types to any depth. Map entry types are nested types too, so
// the entry type behind Struct's fields map is in the list and needs a layout.
void AddWithNested(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) AddWithNested(d->nested_type(i), out);
}

// Every message type of the three schema files the agent reads.
std::vector<const Descriptor*> AllMessages() {
  // One message from each schema file leads to its file descriptor. That lists only top-level
  // types, which is why each goes through AddWithNested.
  std::vector<const Descriptor*> all;
  for (const auto* file :
       {api::Ack::descriptor()->file(), gateway::AgentCommand::descriptor()->file(),
        google::protobuf::Struct::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) AddWithNested(file->message_type(i), &all);
  }
  return all;
}

// Compares l with d field by field; returns what differs, empty when nothing does.
std::string Compare(const WireLayout& l, const Descriptor* d) {
  // Differences are collected instead of stopping at the first, so that one failing run shows
  // everything wrong with a layout.
  std::string diff;
  if (l.full_name != d->full_name()) diff += " name " + std::string(l.full_name) + ";";
  // The real count leaves out the synthetic oneofs protobuf makes for proto3 optional fields.
  if (l.oneof_count != d->real_oneof_decl_count()) diff += " oneof count;";
  // The loop over the descriptor below cannot notice a field that only the layout has; this count
  // does.
  if (static_cast<int>(l.fields.size()) != d->field_count()) diff += " field count;";
  // Numbers must rise strictly: with >=, a duplicate such as 1, 2, 2 is reported as well. Starting
  // at 1 keeps i - 1 valid and skips layouts with no field or just one.
  for (size_t i = 1; i < l.fields.size(); ++i) {
    if (l.fields[i - 1].number >= l.fields[i].number) diff += " fields out of order;";
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const WireField* w = l.Find(static_cast<uint32_t>(f->number()));
    const std::string at = " " + f->full_name() + ":";
    if (w == nullptr) {
      diff += at + " missing;";
      continue;
    }
    if (w->full_name != f->full_name()) diff += at + " name " + std::string(w->full_name) + ";";
    // The wire type expected here is that of a single unpacked element; whether the field may also
    // arrive packed is compared separately through packable.
    if (w->wire != WireFormat::WireTypeForFieldType(f->type())) diff += at + " wire type;";
    if (w->packable != f->is_packable()) diff += at + " packable;";
    // A field outside any real oneof must carry -1 in the layout; otherwise it carries the index
    // of its oneof within the message.
    const int oneof = f->real_containing_oneof() ? f->real_containing_oneof()->index() : -1;
    if (w->oneof != oneof) diff += at + " oneof;";
    const bool is_message = f->type() == FieldDescriptor::TYPE_MESSAGE;
    // Once both sides agree on being a message or not, the next branch can follow w->message
    // without a null check.
    if (is_message != (w->message != nullptr)) {
      diff += at + " message or not;";
    } else if (is_message && w->message->full_name != f->message_type()->full_name()) {
      diff += at + " message type " + std::string(w->message->full_name) + ";";
    }
  }
  return diff;
}

TEST(WireLayoutTest, EveryMessageOfTheSchemaMatchesItsDescriptor) {
  std::set<std::string_view> seen;
  for (const Descriptor* d : AllMessages()) {
    // LayoutOf takes a message, not a descriptor, so the factory's default instance of the type
    // stands for it. The factory owns that instance.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    const WireLayout* l = LayoutOf(*prototype);
    ASSERT_NE(l, nullptr) << d->full_name() << " has no layout";
    EXPECT_EQ(Compare(*l, d), "") << d->full_name();
    // The layouts a field points to are those of the field's own type.
    for (const WireField& f : l->fields) {
      if (f.message == nullptr) continue;
      const Descriptor* inner = d->FindFieldByNumber(static_cast<int>(f.number))->message_type();
      // The comparison of the outer message looked only at the inner layout's name; this one goes
      // through its fields.
      EXPECT_EQ(Compare(*f.message, inner), "") << f.full_name;
    }
    seen.insert(l->full_name);
  }
  // The set drops repeated names, so two descriptors that got the same layout leave it one short.
  EXPECT_EQ(seen.size(), AllMessages().size()) << "two types share a layout";
}

TEST(WireLayoutTest, FindsFieldsByNumberOnly) {
  const WireLayout* l = LayoutOf(gateway::Property());
  ASSERT_NE(l, nullptr);
  // 0 is no valid field number, 7 follows minimum's 6, and 536870911 is 2^29 - 1, the highest
  // number protobuf allows.
  for (uint32_t n : {0u, 7u, 1000u, 536870911u}) EXPECT_EQ(l->Find(n), nullptr) << n;
  ASSERT_NE(l->Find(6), nullptr);
  EXPECT_EQ(l->Find(6)->full_name, "gateway.Property.minimum");
}

TEST(WireLayoutTest, CommandKindsAreNamedAsInTheSchema) {
  gateway::AgentCommand none, thing, del, status;
  // Calling the mutable accessor selects the oneof member even though nothing is filled in. The
  // accessor for delete ends in an underscore because delete is a C++ keyword; the expected name
  // has none.
  thing.mutable_thing();
  del.mutable_delete_();
  status.mutable_communicationstatus();
  EXPECT_EQ(CommandKindName(none), "none");
  EXPECT_EQ(CommandKindName(thing), "thing");
  EXPECT_EQ(CommandKindName(del), "delete");
  EXPECT_EQ(CommandKindName(status), "communicationStatus");
}

TEST(WireLayoutTest, OtherMessagesHaveNoLayoutAndDoNotDecode) {
  google::protobuf::FieldDescriptorProto other;
  other.set_name("x");
  EXPECT_EQ(LayoutOf(other), nullptr);
  // Empty input is a valid encoding of a message without required fields, so the error here comes
  // from the type alone.
  Error err = Decode("", &other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "decode google.protobuf.FieldDescriptorProto: not a gateway message");
  // The name set above must be gone: a refused Decode still clears its target.
  EXPECT_FALSE(other.has_name());
}

}  // namespace
}  // namespace tarnwell::protocol
