/*
 * Compares IDs and properties through their generated accessors, passing nested messages to the
 * typed Equal overloads.
 */
#include "protocol/property_equality.h"

namespace tarnwell::protocol {
namespace {

// Message fields: both absent, or both present and equal.
template <class M>
bool SameField(bool a_has, const M& a, bool b_has, const M& b) {
  // Absent against present but empty is already false at the first test; two absent fields are
  // equal without a look at a or b.
  return a_has == b_has && (!a_has || Equal(a, b));
}

}  // namespace

bool Equal(const api::ID& a, const api::ID& b) {
  return a.thingid() == b.thingid() && a.name() == b.name();
}

// A field added to Property must be added here too, or differences in it go unnoticed.
bool Equal(const gateway::Property& a, const gateway::Property& b) {
  return SameField(a.has_id(), a.id(), b.has_id(), b.id()) && a.type() == b.type() &&
         SameField(a.has_value(), a.value(), b.has_value(), b.value()) &&
         SameField(a.has_attributes(), a.attributes(), b.has_attributes(), b.attributes()) &&
         SameField(a.has_maximum(), a.maximum(), b.has_maximum(), b.maximum()) &&
         SameField(a.has_minimum(), a.minimum(), b.has_minimum(), b.minimum());
}

}  // namespace tarnwell::protocol
