#pragma once
// JSON documents exchanged with a Tarnwell device.
//
// Incoming documents are JSON objects decoded into a Struct as the protobuf JSON mapping
// decodes them (strict JSON in one pass by a SAX reader, everything else by the mapping itself);
// outgoing request documents are written compact with the members of every object in
// ascending order of their keys. Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "base/error.h"

namespace tarnwell::device {

// Decodes a payload that must hold one JSON object into *out (replacing its content). The bare
// JSON null gives an empty Struct without error. Anything else that is not an object (empty
// text, an array, a string, number or bool, malformed text, too deep a nesting) fails with
// the decoder's error text and leaves *out empty.
Error DecodeJsonObject(std::string_view payload, google::protobuf::Struct* out);

// The one-pass route of DecodeJsonObject: reads a document of strict JSON (one object, UTF-8,
// no duplicate key, finite numbers, nested at most 32 deep, no NUL byte) straight into *out
// with a SAX reader, building what the protobuf JSON mapping would. False for anything else,
// also for what DecodeJsonObject still accepts through the mapping; *out is then unspecified.
bool ReadStrictJsonObject(std::string_view payload, google::protobuf::Struct* out);

// Writes the Struct as one compact JSON object, keys sorted at every level, numbers in the
// shortest form that reads back to the same double (exponent form below 1e-6 and from 1e21 on).
// Fails on what JSON cannot carry: a NaN or infinite number, a Value with no kind set, a string
// that is not valid UTF-8.
Result<std::string> EncodeSortedJson(const google::protobuf::Struct& doc);

}  // namespace tarnwell::device
