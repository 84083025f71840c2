#pragma once
// The one-line text form of a gateway message, as written to the log.
//
// A present message reads "&Name{Field:value,...}" with the fields in declaration
// order, each field name with its first letter capitalised and underscores removed
// (the letter after an underscore capitalised): an api.ID with thing id 5 and name
// temperature reads &ID{ThingId:5,Name:temperature,}.
//   - numbers in decimal, booleans as true/false, strings as they are (no quotes);
//   - enum values by name, or by number when the number has no name;
//   - bytes as their decimal byte values inside brackets: [10 2 8 1];
//   - repeated scalars (strings included) inside brackets, separated by blanks: [a b];
//   - repeated messages as []*Name{&Name{...},&Name{...},};
//   - a nested message by its own text form, an absent one as nil;
//   - a oneof as the field named after the oneof, whose value is
//     &Outer_Member{Member:<member's text>,} (nil when no member is set), e.g.
//     Data:&AgentCommand_Thing{Thing:&Thing{...},};
//   - a message type nested in another is named Outer_Inner; names never carry the
//     package;
//   - map fields as map[key:value ...] sorted by the key's text.
// The well-known types google.protobuf.Struct, Value and ListValue are written as
// compact JSON with object keys sorted: {"a":1,"b":[true,null,"x"]}. Numbers use the
// shortest form that reads back to the same double (1, 0.5, 1e+21); a NaN or an
// infinity, which JSON cannot carry, reads NaN, +Inf or -Inf; a Value with no kind
// set reads &Value{}. Unknown fields are not shown.
//
// Pure functions over reflection; safe to call from any thread on a message that
// no other thread is modifying.

#include <string>

#include <google/protobuf/message.h>

namespace tarnwell::protocol {

// The text form of m.
std::string String(const google::protobuf::Message& m);

// The text form of *m, or "nil" when m is null.
std::string String(const google::protobuf::Message* m);

// Appends the text form of m to out.
void AppendString(const google::protobuf::Message& m, std::string& out);

}  // namespace tarnwell::protocol
