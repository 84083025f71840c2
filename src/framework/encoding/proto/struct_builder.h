#pragma once
// StructBuilder: assembles a google.protobuf.Struct field by field through ToValue.
//
// Ownership: values are converted by ToValue, so a Value/Struct/ListValue passed as an rvalue is
// moved in, one passed as an lvalue is copied. Get() gives the builder's own Struct (not a copy);
// move out of it (std::move(builder.Get())) to take it without copying.
// Not thread-safe: one builder is filled by one thread.

#include <string>
#include <utility>

#include <google/protobuf/struct.pb.h>

#include "framework/encoding/proto/to_value.h"

namespace tarnwell::proto {

class StructBuilder {
 public:
  StructBuilder() = default;

  // Sets field `key` to ToValue(value), replacing a field of that name added before.
  template <class T>
  StructBuilder& AddKeyValue(const std::string& key, T&& value) {
    (*struct_.mutable_fields())[key] = ToValue(std::forward<T>(value));
    return *this;
  }

  google::protobuf::Struct& Get() { return struct_; }
  const google::protobuf::Struct& Get() const { return struct_; }

 private:
  google::protobuf::Struct struct_;
};

}  // namespace tarnwell::proto
