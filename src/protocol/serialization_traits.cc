#include "protocol/serialization_traits.h"

#include <string>
#include <vector>

#include "base/tsan_annotations.h"
#include "protocol/decode.h"

namespace tarnwell::protocol {

grpc::Status DecodeByteBuffer(grpc::ByteBuffer* buffer, google::protobuf::Message* m) {
  // Runs on a gRPC thread: the message was handed over by whoever asked for it to be read.
  tsan::Acquire(m);
  if (buffer == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
  Error err;
  grpc::Slice single;
  if (buffer->TrySingleSlice(&single).ok()) {
    err = Decode(std::string_view(reinterpret_cast<const char*>(single.begin()), single.size()), m);
  } else {
    std::vector<grpc::Slice> slices;
    grpc::Status st = buffer->Dump(&slices);
    if (!st.ok()) return st;
    std::string joined;
    joined.reserve(buffer->Length());
    for (const auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    err = Decode(joined, m);
  }
  buffer->Clear();
  if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
  return grpc::Status::OK;
}

}  // namespace tarnwell::protocol
