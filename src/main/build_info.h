#pragma once
// Build values compiled into the program: the release, the source revision (eight
// lower-case hexadecimal digits; "00000000" when built outside a git checkout) and the build
// time as "dd.mm.yyyy hh:mm:ss" (UTC; SOURCE_DATE_EPOCH fixes it for reproducible builds).
// The definitions are generated at build time.

namespace tarnwell {

extern const char VVersion[];
extern const char VCommit[];
extern const char VDate[];

}  // namespace tarnwell
