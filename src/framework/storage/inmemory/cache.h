#pragma once
// The in-memory KeyValueStorage: a concurrent map from key to item.
//
// New(keys_model, items_model) creates an empty store and registers the two model types (an absent
// model, nullptr, leaves that type open). The device agent's store:
//   auto devices = inmemory::New(uint64_t{0}, device::Model());   // thing id -> TarnwellDevice
//   devices->Save(thingId, device);                               // shared_ptr<TarnwellDevice>
//   auto [dev, err] = devices->Get<device::TarnwellDevice>(thingId);
// Contract and thread safety: see KeyValueStorage. Type registration is guarded by the same lock
// as the map, so even a store shared while its types are still open stays consistent.

#include <memory>

#include "framework/storage/key_value_storage.h"

namespace tarnwell::storage::inmemory {

std::shared_ptr<KeyValueStorage> New(const Key& keys_model, const Item& items_model);

}  // namespace tarnwell::storage::inmemory
