/*
 * Checks StructBuilder, which collects named values into a protobuf Struct. AddKeyValue converts a
 * native value, stores it under its key and returns the builder, so calls can be chained. Get
 * gives access to the builder's own Struct, which can be changed in place or moved out.
 */
#include "framework/encoding/proto/struct_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwell::proto {
namespace {

TEST(StructBuilderTest, AddsConvertsAndReplaces) {
  StructBuilder b;
  EXPECT_EQ(b.Get().fields_size(), 0);
  b.AddKeyValue("id", "abc")
      .AddKeyValue("version", 2)
      .AddKeyValue("params", std::map<std::string, bool>{{"on", true}});
  b.AddKeyValue("version", "v3");  // replaces
  const auto& f = b.Get().fields();
  // Four calls leave three fields, since the second "version" took the place of the number 2 with
  // a text.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.at("id").string_value(), "abc");
  EXPECT_EQ(f.at("version").string_value(), "v3");
  EXPECT_TRUE(f.at("params").struct_value().fields().at("on").bool_value());
}

TEST(StructBuilderTest, GetIsTheBuildersOwnStruct) {
  StructBuilder b;
  b.Get().mutable_fields()->operator[]("direct").set_number_value(1);
  b.AddKeyValue("added", std::vector<int>{1});
  // The field written directly through Get and the one from AddKeyValue end up in the same Struct.
  EXPECT_EQ(b.Get().fields_size(), 2);
  // Moving out takes the fields without copying them.
  const google::protobuf::Value* node = &b.Get().fields().at("added");
  google::protobuf::Struct taken = std::move(b.Get());
  EXPECT_EQ(&taken.fields().at("added"), node);
}

TEST(StructBuilderTest, MovesValuesIn) {
  google::protobuf::Struct doc;
  (*doc.mutable_fields())["a"].set_bool_value(true);
  StructBuilder b;
  b.AddKeyValue("doc", std::move(doc));
  // An rvalue document is moved in and leaves its source empty, which a copy would not do.
  EXPECT_EQ(doc.fields_size(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.Get().fields().at("doc").struct_value().fields().at("a").bool_value());
}

}  // namespace
}  // namespace tarnwell::proto
