/*
 * Creates a pager for this one call and returns its error unchanged.
 */
#include "main/show_user_docs.h"

#include "framework/pager/pager.h"
#include "main/docs/user_docs.h"

namespace tarnwell {

Error ShowUserDocs() {
  pager::Pager p;
  return p.Print(docs::UserDocs());
}

}  // namespace tarnwell
