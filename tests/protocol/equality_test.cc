// Equality of gateway messages.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/equality.h"
#include "protocol/property_equality.h"
#include "protocol/text_form.h"
#include "protocol/message_cases.h"

namespace tarnwell::protocol {
namespace {

using google::protobuf::Message;
using google::protobuf::Value;
using test_cases::kNan;
using test_cases::Make;

Value Num(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}
Value Str(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}

// The id is set before fill runs, so each property starts from the same id and a case differs just
// in what its callback changes.
gateway::Property PropertyWith(std::function<void(gateway::Property&)> fill) {
  gateway::Property p;
  p.mutable_id()->set_thingid(1);
  p.mutable_id()->set_name("data");
  fill(p);
  return p;
}

struct EqualCase {
  const char* name;
  // Factories, not messages, so that each case builds its pair afresh and can hold any message
  // type behind the common base.
  std::function<std::unique_ptr<Message>()> a;
  std::function<std::unique_ptr<Message>()> b;
  bool equal;
};

// The answer of the written-out comparison when a and b are both of a type it covers.
std::optional<bool> WrittenOutEqual(const Message& a, const Message& b) {
  // Overloads are chosen by static type, so the casts are what reach the comparison written for
  // the concrete type; passing the Message references on would call the general one. Both sides
  // must match, otherwise control falls through to the next type.
  if (auto* va = dynamic_cast<const Value*>(&a)) {
    if (auto* vb = dynamic_cast<const Value*>(&b)) return Equal(*va, *vb);
  }
  if (auto* pa = dynamic_cast<const gateway::Property*>(&a)) {
    if (auto* pb = dynamic_cast<const gateway::Property*>(&b)) return Equal(*pa, *pb);
  }
  if (auto* ia = dynamic_cast<const api::ID*>(&a)) {
    if (auto* ib = dynamic_cast<const api::ID*>(&b)) return Equal(*ia, *ib);
  }
  // For a Config the comparison under test is the one for its Struct value. It can speak for the
  // whole message only if both values are present and the ids match, so other pairs fall through
  // to no answer.
  if (auto* ca = dynamic_cast<const gateway::Config*>(&a)) {
    if (auto* cb = dynamic_cast<const gateway::Config*>(&b)) {
      if (ca->has_value() && cb->has_value() && Equal(ca->id(), cb->id()))
        return Equal(ca->value(), cb->value());
    }
  }
  // Means "not covered", which the caller must keep apart from false.
  return std::nullopt;
}

TEST(EqualTest, FollowsProto3Equality) {
  // Presence decides many of these cases. Message fields and oneof members distinguish absent from
  // present but empty, so a bare mutable call already makes a difference, while a plain bytes
  // field left unset equals an empty one. Strings with a zero byte are built with an explicit
  // length, since the plain constructor would stop at the first zero and make both sides empty.
  const EqualCase cases[] = {
      {"two empty commands", Make<gateway::AgentCommand>([](auto&) {}),
       Make<gateway::AgentCommand>([](auto&) {}), true},
      {"no member vs empty member", Make<gateway::AgentCommand>([](auto&) {}),
       Make<gateway::AgentCommand>([](auto& c) { c.mutable_thing(); }), false},
      {"different members, both empty",
       Make<gateway::AgentCommand>([](auto& c) { c.mutable_thing(); }),
       Make<gateway::AgentCommand>([](auto& c) { c.mutable_delete_(); }), false},
      {"same member, equal content", Make<gateway::AgentCommand>([](auto& c) {
         c.mutable_delete_()->mutable_id()->set_thingid(3);
       }),
       Make<gateway::AgentCommand>(
           [](auto& c) { c.mutable_delete_()->mutable_id()->set_thingid(3); }),
       true},
      {"same member, different content", Make<gateway::AgentCommand>([](auto& c) {
         c.mutable_delete_()->mutable_id()->set_thingid(3);
       }),
       Make<gateway::AgentCommand>(
           [](auto& c) { c.mutable_delete_()->mutable_id()->set_thingid(4); }),
       false},
      {"absent id vs present empty id", Make<gateway::Delete>([](auto&) {}),
       Make<gateway::Delete>([](auto& d) { d.mutable_id(); }), false},
      {"property value absent vs present with no kind",
       Make<gateway::Property>([](auto& p) { p = PropertyWith([](auto&) {}); }),
       Make<gateway::Property>(
           [](auto& p) { p = PropertyWith([](auto& q) { q.mutable_value(); }); }),
       false},
      {"property values both present with no kind", Make<gateway::Property>([](auto& p) {
         p = PropertyWith([](auto& q) { q.mutable_value(); });
       }),
       Make<gateway::Property>(
           [](auto& p) { p = PropertyWith([](auto& q) { q.mutable_value(); }); }),
       true},
      {"property minimum differs", Make<gateway::Property>([](auto& p) {
         p = PropertyWith([](auto& q) { *q.mutable_minimum() = Num(0); });
       }),
       Make<gateway::Property>(
           [](auto& p) { p = PropertyWith([](auto& q) { *q.mutable_minimum() = Num(1); }); }),
       false},
      {"property type differs",
       Make<gateway::Property>([](auto& p) { p = PropertyWith([](auto& q) { q.set_type(1); }); }),
       Make<gateway::Property>([](auto& p) { p = PropertyWith([](auto& q) { q.set_type(2); }); }),
       false},
      {"id name compared byte by byte", Make<api::ID>([](auto& id) { id.set_name("Data"); }),
       Make<api::ID>([](auto& id) { id.set_name("data"); }), false},
      {"unset bytes equal empty bytes", Make<gateway::Trigger>([](auto&) {}),
       Make<gateway::Trigger>([](auto& t) { t.set_value(""); }), true},
      {"bytes by content",
       Make<gateway::Trigger>([](auto& t) { t.set_value(std::string("\0\1", 2)); }),
       Make<gateway::Trigger>([](auto& t) { t.set_value(std::string("\0\2", 2)); }), false},
      {"struct keys in different insertion order", Make<gateway::Config>([](auto& c) {
         // Maps have no order, so the comparison has to match entries by key; the nested empty
         // struct checks that a present but empty value matches its counterpart too.
         auto& f = *c.mutable_value()->mutable_fields();
         f["a"] = Num(1);
         f["b"] = Str("x");
         f["c"].mutable_struct_value();
       }),
       Make<gateway::Config>([](auto& c) {
         auto& f = *c.mutable_value()->mutable_fields();
         f["c"].mutable_struct_value();
         f["b"] = Str("x");
         f["a"] = Num(1);
       }),
       true},
      {"struct with an extra null key",
       Make<gateway::Config>([](auto& c) { (*c.mutable_value()->mutable_fields())["a"] = Num(1); }),
       Make<gateway::Config>([](auto& c) {
         (*c.mutable_value()->mutable_fields())["a"] = Num(1);
         (*c.mutable_value()->mutable_fields())["b"].set_null_value({});
       }),
       false},
      {"empty struct vs absent struct", Make<gateway::Config>([](auto& c) { c.mutable_value(); }),
       Make<gateway::Config>([](auto&) {}), false},
      {"NaN never equals NaN", Make<Value>([](auto& v) { v = Num(kNan); }),
       Make<Value>([](auto& v) { v = Num(kNan); }), false},
      {"zero equals negative zero", Make<Value>([](auto& v) { v = Num(0.0); }),
       Make<Value>([](auto& v) { v = Num(-0.0); }), true},
      {"number never equals a string spelling it", Make<Value>([](auto& v) { v = Num(1); }),
       Make<Value>([](auto& v) { v = Str("1"); }), false},
      {"null vs no kind", Make<Value>([](auto& v) { v.set_null_value({}); }),
       Make<Value>([](auto&) {}), false},
      {"false vs no kind", Make<Value>([](auto& v) { v.set_bool_value(false); }),
       Make<Value>([](auto&) {}), false},
      {"lists element by element in order", Make<Value>([](auto& v) {
         // Unlike map entries, list elements are matched by position: [1, 2] against [2, 1] fails
         // at the first one.
         auto* l = v.mutable_list_value();
         *l->add_values() = Num(1);
         *l->add_values() = Num(2);
       }),
       Make<Value>([](auto& v) {
         auto* l = v.mutable_list_value();
         *l->add_values() = Num(2);
         *l->add_values() = Num(1);
       }),
       false},
      {"lists of different lengths",
       Make<Value>([](auto& v) { *v.mutable_list_value()->add_values() = Num(1); }),
       Make<Value>([](auto& v) {
         *v.mutable_list_value()->add_values() = Num(1);
         *v.mutable_list_value()->add_values() = Num(1);
       }),
       false},
      {"repeated strings in another order", Make<gateway::Thing>([](auto& t) {
         t.add_type("a");
         t.add_type("b");
       }),
       Make<gateway::Thing>([](auto& t) {
         t.add_type("b");
         t.add_type("a");
       }),
       false},
      {"NaN deep inside a write",
       Make<gateway::Writes>([](auto& w) { *w.add_writes()->mutable_value() = Num(kNan); }),
       Make<gateway::Writes>([](auto& w) { *w.add_writes()->mutable_value() = Num(kNan); }), false},
      {"unknown enum numbers compare by value", Make<gateway::ComState>([](auto& s) {
         // 7 has no name in this enum, so the comparison must work on the stored number.
         s.set_status(static_cast<gateway::ComState::ComStatus>(7));
       }),
       Make<gateway::ComState>(
           [](auto& s) { s.set_status(static_cast<gateway::ComState::ComStatus>(7)); }),
       true},
      {"unknown fields take no part", Make<api::Ack>([](auto& a) {
         // Reflection is the way to plant a field the schema lacks: number 9 with value 1. The
         // other side has none, and the two still count as equal.
         a.GetReflection()->MutableUnknownFields(&a)->AddVarint(9, 1);
       }),
       Make<api::Ack>([](auto&) {}), true},
      {"messages of different types", Make<api::Ack>([](auto&) {}), Make<api::ID>([](auto&) {}),
       false},
  };
  for (const auto& c : cases) {
    auto a = c.a();
    auto b = c.b();
    // Both operands have the static type Message here, so this exercises the general comparison.
    EXPECT_EQ(Equal(*a, *b), c.equal) << c.name << ": " << String(*a) << " vs " << String(*b);
    // Swapping catches a comparison that walks the fields of one side alone, such as a key or
    // member that exists just in the other.
    EXPECT_EQ(Equal(*b, *a), c.equal) << c.name << " (swapped)";
    // The written-out comparisons of the types they cover give the same answers.
    if (auto written = WrittenOutEqual(*a, *b)) {
      EXPECT_EQ(*written, c.equal) << c.name;
    }
    if (auto written = WrittenOutEqual(*b, *a)) {
      EXPECT_EQ(*written, c.equal) << c.name;
    }
  }
}

// A property whose every field is set; `change` then alters one of them.
TEST(EqualTest, WrittenOutPropertyComparisonSeesEveryField) {
  // Together with the id from PropertyWith this must set each field of Property. A field left
  // unset would equal its cleared copy, and the loop below would fail for it. The minimum of 0
  // still counts as set, because its number kind is present.
  const gateway::Property full = PropertyWith([](auto& p) {
    p.set_type(3);
    *p.mutable_value() = Num(1);
    (*p.mutable_attributes()->mutable_fields())["unit"] = Str("m");
    *p.mutable_maximum() = Num(10);
    *p.mutable_minimum() = Num(0);
  });
  // Without this, a comparison that always returned false would pass the rest of the test.
  ASSERT_TRUE(Equal(full, gateway::Property(full)));
  const auto* d = gateway::Property::descriptor();
  // Reflection belongs to the message type, not to the object, so it can also change the copies
  // made below.
  const auto* r = full.GetReflection();
  // Walking the descriptor brings a newly added field into the test by itself, so forgetting it in
  // the written-out comparison is noticed.
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // The first pass removes the field. The second keeps a message field present but empties it,
    // and turns the type from 3 into 4, so both absence and content are tested.
    for (bool clear : {true, false}) {
      gateway::Property other = full;
      if (clear) {
        r->ClearField(&other, f);
      } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        // Present but different: a message field gains something the full one lacks.
        other.GetReflection()->MutableMessage(&other, f)->Clear();
      } else {
        // SetInt32 aborts on a field of another type, so a new scalar field that is not an int32
        // needs its own branch here.
        r->SetInt32(&other, f, 4);
      }
      EXPECT_FALSE(Equal(full, other)) << f->name() << (clear ? " cleared" : " changed");
      EXPECT_FALSE(Equal(other, full)) << f->name() << (clear ? " cleared" : " changed");
      // The cast selects the general comparison, which has to notice the same change.
      EXPECT_FALSE(Equal(static_cast<const Message&>(full), other)) << f->name();
    }
  }
}

TEST(EqualTest, NaNMakesAMessageUnequalToItself) {
  Value v = Num(kNan);
  // Both arguments are the same object, so a shortcut that compares addresses first would break
  // this.
  EXPECT_FALSE(Equal(v, v));
}

TEST(EqualTest, NullPointers) {
  api::Ack ack;
  // The cast gives the first argument a type, which selects the overload taking pointers.
  EXPECT_TRUE(Equal(static_cast<const Message*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&ack, nullptr));
  EXPECT_FALSE(Equal(nullptr, &ack));
  // Holds because the content is equal; as the NaN test shows, being the same object is not
  // enough.
  EXPECT_TRUE(Equal(&ack, &ack));
}

}  // namespace
}  // namespace tarnwell::protocol
