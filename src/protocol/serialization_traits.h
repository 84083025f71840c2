#pragma once
// How gRPC reads and writes the messages of the gateway service.
//
// This header is included by the generated "gateway/gateway.grpc.pb.h", so every
// stub and service of gateway.Gateway (client and server) uses it. Messages are
// written by the standard encoder; they are read with protocol::Decode instead of
// the plain generated parser, so a message received from the network obeys the
// same rules as any other decoded one: unknown fields are dropped, a known field
// with the wrong wire type is an error, and the last oneof member wins whole. A
// message that fails to decode fails the read with INTERNAL and the decode error's
// text, which ends a stream like any other receive error.

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::protocol {

// Decodes the whole of *buffer into *m with Decode and clears the buffer.
grpc::Status DecodeByteBuffer(grpc::ByteBuffer* buffer, google::protobuf::Message* m);

}  // namespace tarnwell::protocol

#define TARNWELL_DECODING_SERIALIZATION_TRAITS(Type)                                              \
  template <>                                                                                     \
  class grpc::SerializationTraits<Type, void> {                                                   \
   public:                                                                                        \
    static grpc::Status Serialize(const grpc::protobuf::MessageLite& msg, grpc::ByteBuffer* bb,   \
                                  bool* own_buffer) {                                             \
      return grpc::GenericSerialize<grpc::ProtoBufferWriter, Type>(msg, bb, own_buffer);          \
    }                                                                                             \
    static grpc::Status Deserialize(grpc::ByteBuffer* buffer, grpc::protobuf::MessageLite* msg) { \
      return tarnwell::protocol::DecodeByteBuffer(buffer, static_cast<Type*>(msg));               \
    }                                                                                             \
  };

TARNWELL_DECODING_SERIALIZATION_TRAITS(::api::Ack)
TARNWELL_DECODING_SERIALIZATION_TRAITS(::gateway::AgentCommand)
TARNWELL_DECODING_SERIALIZATION_TRAITS(::gateway::Update)
TARNWELL_DECODING_SERIALIZATION_TRAITS(::gateway::ActionResponse)
TARNWELL_DECODING_SERIALIZATION_TRAITS(::gateway::Trigger)
TARNWELL_DECODING_SERIALIZATION_TRAITS(::gateway::CommandRequest)

#undef TARNWELL_DECODING_SERIALIZATION_TRAITS
