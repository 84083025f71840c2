#include "main/show_user_docs.h"

namespace tarnwell {

// CONNECT-PAGER: the embedded documents (UserDocs) and the console pager are not part of
// this build yet. Once they are, this joins the documents and pages them:
//   return pager::New().Print(UserDocs());
// Until then the request fails visibly instead of pretending to have shown something.
Error ShowUserDocs() { return Error("the user documentation is not part of this build"); }

}  // namespace tarnwell
