#pragma once
// Conversions between protobuf Values and JSON documents for the simulators' output.
//
// ValueToJson writes numbers that hold a whole number (up to 2^53) as JSON integers, so
// a port reads 1883 and not 1883.0; NaN and infinities, which JSON cannot carry, become
// null. Object keys come out sorted, so equal values always print the same way.
// Pure functions; safe from any thread.

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>

namespace tarnwell::sim {

using Json = nlohmann::ordered_json;

Json ValueToJson(const google::protobuf::Value& v);
Json StructToJson(const google::protobuf::Struct& s);

// The reverse direction. Integers become number values (doubles), as in the JSON mapping.
google::protobuf::Value JsonToValue(const Json& j);

}  // namespace tarnwell::sim
