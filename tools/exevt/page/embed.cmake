# Writes OUTPUT, a C++ source defining one NUL-terminated char array per
# file: NAMES (C++ names in namespace exevt, separated by '|') for FILES
# (paths, separated by '|'), each file's bytes as they stand. Run as
#   cmake -DOUTPUT=... -DNAMES=a|b -DFILES=x|y -P embed.cmake
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Made from the page's files when the viewer is built: do not edit.\nnamespace exevt {\n")
foreach(name file IN ZIP_LISTS NAMES FILES)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "extern const char ${name}[];\nconst char ${name}[] = {\n${bytes}0};\n")
endforeach()
string(APPEND text "}  // namespace exevt\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
