# Writes the build values into OUTPUT (a C++ source), only when they changed.
# Called at every build with -DOUTPUT=... -DVERSION=... -DSOURCE_DIR=...
set(commit "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
if(commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 8 commit)
else()
  set(commit "00000000")
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set.
string(TIMESTAMP date "%d.%m.%Y %H:%M:%S" UTC)

set(text "// Generated at build time; do not edit.\n#include \"main/build_info.h\"\n\nnamespace tarnwell {\n\nconst char VVersion[] = \"${VERSION}\";\nconst char VCommit[] = \"${commit}\";\nconst char VDate[] = \"${date}\";\n\n}  // namespace tarnwell\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
